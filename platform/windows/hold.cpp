/*
 * Opens the old file so that writers are kept out, and turns the error of a failed open into the
 * state that taken() reports.
 */
#include "platform/windows/hold.h"

#include <tuple>

#include "platform/hold_retry_policy.h"

namespace platform::windows {
namespace {

hold_state state_after_failure(DWORD error) {
    switch (error) {
        case ERROR_SHARING_VIOLATION:
            return hold_state::in_use;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return hold_state::gone;
        default:
            return hold_state::refused;
    }
}

}  // namespace

hold_against_writers::hold_against_writers(const std::wstring& path, bool share_deletion) {
    // The state says how the last try went.
    std::ignore = retry_while_in_use([&] {
        file_ = handle(CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | (share_deletion ? FILE_SHARE_DELETE : 0),
                                   nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        state_ = file_.valid() ? hold_state::held : state_after_failure(GetLastError());
        // A sharing violation is the one result worth another try; held, gone and refused end the
        // tries at once, and the last try's state and handle remain.
        return state_ != hold_state::in_use;
    });
}

}  // namespace platform::windows
