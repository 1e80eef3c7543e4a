// What the benchmark's reference programs share: a "*.txt" name test and the
// reading of a file whole, once, into a reused buffer.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

inline bool is_hand_history_name(const std::string& name) {
    return name.size() > 4 && name[0] != '.' && name.ends_with(".txt");
}

// Reads the file whole into `buffer`; gives how many bytes it read and its
// permission bits, or false when it cannot be opened.
inline bool read_whole_file(const std::string& name, std::vector<char>& buffer, std::size_t& size,
                            mode_t& permissions) {
    const int file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0) {
        if (file >= 0) {
            ::close(file);
        }
        return false;
    }
    buffer.resize(static_cast<std::size_t>(status.st_size));
    size = 0;
    while (size < buffer.size()) {
        const ssize_t got = ::read(file, buffer.data() + size, buffer.size() - size);
        if (got <= 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    ::close(file);
    permissions = status.st_mode & 07777;
    return true;
}
