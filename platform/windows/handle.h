// An open Windows handle that is closed when it goes.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/owned.h"

namespace platform::windows {

struct handle_traits {
    using value_type = HANDLE;
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    // Some calls give a null handle on failure, others INVALID_HANDLE_VALUE.
    static bool valid(HANDLE value) { return value != INVALID_HANDLE_VALUE && value != nullptr; }
    static void close(HANDLE value) { CloseHandle(value); }
};

using handle = owned<handle_traits>;

constexpr DWORD share_everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes all of `bytes`.
[[nodiscard]] inline bool write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (WriteFile(file, bytes.data(), piece, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace platform::windows
