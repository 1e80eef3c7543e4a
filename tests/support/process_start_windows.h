// Starting a process from the Windows tests and their call stopper.
#pragma once

#include <windows.h>

namespace test_support {

// CreateProcessW with handles inherited, tried again where it fails with
// ERROR_INTERNAL_ERROR: Wine now and then fails so to start a process on a
// busy machine. A few tries, a moment apart; GetLastError tells the last
// failure.
inline bool start_process(wchar_t* command_line, DWORD flags, const wchar_t* folder,
                          STARTUPINFOW& startup, PROCESS_INFORMATION& started) {
    for (int tries = 0; tries < 5; ++tries) {
        if (tries > 0) {
            Sleep(50);
        }
        if (CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, flags, nullptr, folder,
                           &startup, &started) != 0) {
            return true;
        }
        if (GetLastError() != ERROR_INTERNAL_ERROR) {
            return false;
        }
    }
    return false;
}

}  // namespace test_support
