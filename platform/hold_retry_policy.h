// How long the program waits for another program to let go of a file before
// it leaves the file alone: for a Linux write lease, a Windows hold, and on
// Windows the removal of a temporary file that a killed run left behind (on
// Linux a leftover's lease is tried once, and one in use is left to a later
// run); and how long a Linux run waits for another run to let go of a folder.
#pragma once

#include <chrono>
#include <thread>

#include "platform/interruptions.h"

namespace platform {

// Five tries 20 ms apart: about 100 ms for a file in use. A poker client that
// keeps today's file open never lets go, so a longer wait would buy nothing
// there and cost every run a pause for that file; a program that opens a file
// only for a moment (a tracker importing it, a backup, an antivirus scan) is
// done within that time as a rule.
struct hold_retry_policy {
    static constexpr int tries = 5;
    static constexpr std::chrono::milliseconds pause{20};
};

// Calls `try_once` until it gives true, as the policy allows; stops early on
// an interruption. Whether it gave true.
template <typename attempt>
[[nodiscard]] bool retry_while_in_use(const attempt& try_once) {
    for (int tried = 0;; ++tried) {
        if (try_once()) {
            return true;
        }
        if (tried + 1 == hold_retry_policy::tries || interruption_requested()) {
            return false;
        }
        std::this_thread::sleep_for(hold_retry_policy::pause);
    }
}

}  // namespace platform
