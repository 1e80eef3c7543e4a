// Interruptions on Windows: Ctrl+C, Ctrl+Break, closing the console window,
// logging off and shutting down.

#include <windows.h>

#include <atomic>
#include <tuple>

#include "platform/interruptions.h"

namespace platform {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> ending_at_once{false};

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    interrupted = true;
    if (ending_at_once) {
        ExitProcess(STATUS_CONTROL_C_EXIT);  // all output is out by then
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        return TRUE;  // the run stops at its next step
    }
    // The window is closing (or the user logs off): the process ends as soon
    // as this returns, so this waits while the run finishes or abandons the
    // file in work and ends the process itself. The system allows a few
    // seconds for it.
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void defer_interruptions() {
    // Where it cannot be set, an interruption ends the program as a kill
    // does, which leaves every name with its old file or its new one, whole.
    std::ignore = SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interruption_requested() {
    return interrupted;
}

void end_at_once_on_interruption() {
    // The flag first: an event that comes between the two is seen by one of
    // them at least.
    ending_at_once = true;
    if (interruption_requested()) {
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
}

}  // namespace platform
