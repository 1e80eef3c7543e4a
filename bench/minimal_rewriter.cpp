// The floor of any program doing this job safely: reads every "*.txt" file of
// the working directory whole, once, in listing order, and searches it for the
// cash-out marker, as the minimal reader does; each file named in LIST_FILE
// (one name a line) is rewritten as soon as it is read: a new file beside it,
// flushed to disk and renamed over it. The folder is flushed once at the end.
// What is written is what was read: the size is what counts, not the content.
// Prints how many files hold the marker and how many were rewritten.
//
// Usage: minimal_rewriter LIST_FILE

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/whole_file.h"

namespace {

bool write_all(int file, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(file, bytes, size);
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// A new file beside `name` with `bytes` in it, flushed and renamed over `name`.
bool rewrite(const std::string& name, const std::vector<char>& bytes, std::size_t size,
             mode_t permissions) {
    const std::string temporary = "." + name + ".new";
    const int file =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (file < 0) {
        return false;
    }
    const bool flushed = write_all(file, bytes.data(), size) && ::fsync(file) == 0;
    if (::close(file) != 0 || !flushed || ::rename(temporary.c_str(), name.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: minimal_rewriter LIST_FILE\n";
        return 2;
    }
    std::set<std::string> to_rewrite;
    std::ifstream list(argv[1]);
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) {
            to_rewrite.insert(line);
        }
    }
    if (!list.eof()) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }

    // The whole listing first: a renamed file must not show up a second time.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        std::string name = entry.path().filename().string();
        if (is_hand_history_name(name)) {
            names.push_back(std::move(name));
        }
    }

    constexpr std::string_view marker = "cashed out the hand";
    std::vector<char> buffer;
    long with_marker = 0;
    std::size_t rewritten = 0;
    for (const std::string& name : names) {
        std::size_t size = 0;
        mode_t permissions = 0;
        if (!read_whole_file(name, buffer, size, permissions)) {
            continue;
        }
        with_marker += ::memmem(buffer.data(), size, marker.data(), marker.size()) != nullptr;
        if (to_rewrite.contains(name)) {
            if (!rewrite(name, buffer, size, permissions)) {
                std::cerr << "cannot rewrite " << name << "\n";
                return 1;
            }
            ++rewritten;
        }
    }
    if (rewritten > 0) {
        const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::fsync(folder) != 0) {
            std::cerr << "cannot flush the folder\n";
            return 1;
        }
        ::close(folder);
    }
    std::cout << with_marker << " " << rewritten << "\n";
    // Every listed file must have been found: a shorter run would be no floor.
    if (rewritten != to_rewrite.size()) {
        std::cerr << "rewrote " << rewritten << " of " << to_rewrite.size() << " listed files\n";
        return 1;
    }
    return 0;
}
