// An open file descriptor that is closed when it goes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/owned.h"

namespace platform::posix {

struct file_descriptor_traits {
    using value_type = int;
    static int invalid() { return -1; }
    static bool valid(int descriptor) { return descriptor >= 0; }
    static void close(int descriptor) { ::close(descriptor); }
};

using file_descriptor = owned<file_descriptor_traits>;

// Calls `system_call` again for as long as a signal interrupts it (EINTR);
// what it gave the last time.
template <typename call>
auto retried_on_interruption(const call& system_call) {
    auto result = system_call();
    while (result < 0 && errno == EINTR) {
        result = system_call();
    }
    return result;
}

// Writes all of `bytes`, going on after an interrupted write.
[[nodiscard]] inline bool write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = retried_on_interruption(
            [&] { return ::write(descriptor, bytes.data(), bytes.size()); });
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace platform::posix
