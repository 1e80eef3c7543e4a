// The entries of an open folder, read straight from the system in large
// pieces, without a DIR stream of the C library.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/posix/file_descriptor.h"

namespace platform::posix {

// Calls `each` with the name of every entry of an open folder but . and ..;
// false when the folder could not be read to its end.
template <typename action>
[[nodiscard]] bool for_each_entry(int folder, const action& each) {
    alignas(dirent64) char buffer[32768];
    while (true) {
        const ssize_t got =
            retried_on_interruption([&] { return ::getdents64(folder, buffer, sizeof buffer); });
        if (got <= 0) {
            return got == 0;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                each(name, entry->d_type);
            }
        }
    }
}

}  // namespace platform::posix
