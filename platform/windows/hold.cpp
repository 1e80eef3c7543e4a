#include "platform/windows/hold.h"

#include "platform/hold_retry_policy.h"

namespace platform::windows {

hold_against_writers::hold_against_writers(const std::wstring& path, bool share_deletion) {
    retry_while_in_use([&] {
        file_ = handle(CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | (share_deletion ? FILE_SHARE_DELETE : 0),
                                   nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        state_ = file_.valid()                               ? state::held
                 : GetLastError() == ERROR_SHARING_VIOLATION ? state::in_use
                                                             : state::refused;
        return state_ != state::in_use;
    });
}

}  // namespace platform::windows
