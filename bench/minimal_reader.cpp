// The floor of any program doing this job: reads every "*.txt" file of the
// working directory whole, once, and searches it for the cash-out marker.
// Prints how many files hold it.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

int main() {
    constexpr std::string_view marker = "cashed out the hand";
    std::vector<char> buffer;
    long with_marker = 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= 4 || name[0] == '.' || !name.ends_with(".txt")) {
            continue;
        }
        const int file = ::open(name.c_str(), O_RDONLY);
        struct stat status {};
        if (file < 0 || ::fstat(file, &status) != 0) {
            continue;
        }
        buffer.resize(static_cast<std::size_t>(status.st_size));
        std::size_t size = 0;
        while (size < buffer.size()) {
            const ssize_t got = ::read(file, buffer.data() + size, buffer.size() - size);
            if (got <= 0) {
                break;
            }
            size += static_cast<std::size_t>(got);
        }
        ::close(file);
        with_marker += ::memmem(buffer.data(), size, marker.data(), marker.size()) != nullptr;
    }
    std::cout << with_marker << "\n";
    return 0;
}
