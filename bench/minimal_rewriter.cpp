// The floor of any program doing this job safely: reads every "*.txt" file of
// the working directory whole, once, in listing order, and searches it for the
// cash-out marker, as the minimal reader does; each file named in LIST_FILE
// (one name a line) is rewritten as soon as it is read: a new file beside it,
// flushed to disk and renamed over it. The folder is flushed once at the end.
// What is written is what was read: the size is what counts, not the content;
// with --line-feeds, every line end (CRLF, CR or LF) is written as a line
// feed, the platform's, through pieces of 1 MiB, as a repair must.
// Prints how many files hold the marker and how many were rewritten.
//
// Usage: minimal_rewriter [--line-feeds] LIST_FILE

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

// Writes `bytes` with every line end as a line feed, in pieces of 1 MiB.
bool write_with_line_feeds(int file, const char* bytes, std::size_t size) {
    static std::vector<char> piece(1 << 20);
    std::size_t used = 0;
    const auto add = [&](const char* from, std::size_t count) {
        while (count > 0) {
            const std::size_t taken = std::min(count, piece.size() - used);
            std::memcpy(piece.data() + used, from, taken);
            used += taken;
            from += taken;
            count -= taken;
            if (used == piece.size()) {
                if (!write_all(file, piece.data(), used)) {
                    return false;
                }
                used = 0;
            }
        }
        return true;
    };
    const char* const end = bytes + size;
    const char* position = bytes;
    while (position < end) {
        const auto* found = static_cast<const char*>(
            std::memchr(position, '\r', static_cast<std::size_t>(end - position)));
        const char* run_end = found == nullptr ? end : found;
        if (!add(position, static_cast<std::size_t>(run_end - position))) {
            return false;
        }
        if (found == nullptr) {
            break;
        }
        // A carriage return before a line feed goes; a lone one becomes one.
        if (found + 1 == end || found[1] != '\n') {
            if (!add("\n", 1)) {
                return false;
            }
        }
        position = found + 1;
    }
    return write_all(file, piece.data(), used);
}

bool line_feeds = false;

// A new file beside `name` with `bytes` in it, flushed and renamed over `name`.
bool rewrite(const std::string& name, const std::vector<char>& bytes, std::size_t size,
             mode_t permissions) {
    const std::string temporary = "." + name + ".new";
    const int file =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (file < 0) {
        return false;
    }
    const bool written = line_feeds ? write_with_line_feeds(file, bytes.data(), size)
                                    : write_all(file, bytes.data(), size);
    const bool flushed = written && ::fsync(file) == 0;
    if (::close(file) != 0 || !flushed || ::rename(temporary.c_str(), name.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    line_feeds = argc == 3 && std::string_view(argv[1]) == "--line-feeds";
    if (argc != 2 && !line_feeds) {
        std::cerr << "usage: minimal_rewriter [--line-feeds] LIST_FILE\n";
        return 2;
    }
    const char* const list_file = argv[argc - 1];
    std::set<std::string> to_rewrite;
    std::ifstream list(list_file);
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) {
            to_rewrite.insert(line);
        }
    }
    if (!list.eof()) {
        std::cerr << "cannot read " << list_file << "\n";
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
