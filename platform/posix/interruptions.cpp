// Interruptions on Linux: SIGINT, SIGTERM and SIGHUP.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <tuple>

#include "platform/interruptions.h"

namespace platform {
namespace {

constexpr std::array<int, 3> interrupting_signals = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t interruption_signal = 0;

extern "C" void remember_interruption(int signal_number) {
    interruption_signal = signal_number;
}

// Ends the program by the signal that asked for it, with its default action.
[[noreturn]] void end_as_interrupted() {
    const int signal_number = interruption_signal;
    // Refused only for an invalid signal number or action; the exit below
    // ends the program as interrupted either way.
    std::ignore = ::signal(signal_number, SIG_DFL);
    sigset_t just_this_one;
    sigemptyset(&just_this_one);
    sigaddset(&just_this_one, signal_number);
    ::sigprocmask(SIG_UNBLOCK, &just_this_one, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

}  // namespace

void defer_interruptions() {
    for (const int signal_number : interrupting_signals) {
        struct sigaction current {};
        // A signal that the program was started to ignore (nohup) stays ignored.
        if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction deferred {};
        deferred.sa_handler = remember_interruption;
        sigemptyset(&deferred.sa_mask);
        // No SA_RESTART: a call that waits returns, so the run looks at the flag.
        deferred.sa_flags = 0;
        // Refused only for an invalid signal number or action.
        std::ignore = ::sigaction(signal_number, &deferred, nullptr);
    }
}

bool interruption_requested() {
    return interruption_signal != 0;
}

void end_at_once_on_interruption() {
    for (const int signal_number : interrupting_signals) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 &&
            current.sa_handler == remember_interruption) {
            // Refused only for an invalid signal number or action.
            std::ignore = ::signal(signal_number, SIG_DFL);
        }
    }
    if (interruption_requested()) {
        end_as_interrupted();
    }
}

}  // namespace platform
