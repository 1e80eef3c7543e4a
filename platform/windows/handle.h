// An open Windows handle that is closed when it goes.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace platform::windows {

class handle {
  public:
    handle() = default;
    explicit handle(HANDLE value) : value_(value) {}
    handle(handle&& other) noexcept : value_(other.release()) {}
    handle& operator=(handle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { reset(INVALID_HANDLE_VALUE); }

    HANDLE get() const { return value_; }
    bool valid() const { return value_ != INVALID_HANDLE_VALUE && value_ != nullptr; }
    // The handle is the caller's from now on.
    HANDLE release() { return std::exchange(value_, INVALID_HANDLE_VALUE); }

  private:
    void reset(HANDLE value) {
        if (valid()) {
            CloseHandle(value_);
        }
        value_ = value;
    }

    HANDLE value_ = INVALID_HANDLE_VALUE;
};

constexpr DWORD share_everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes all of `bytes`.
inline bool write_all(HANDLE file, std::string_view bytes) {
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
