// Preloaded into the program by the fault tests (LD_PRELOAD). Driven by the
// environment, it
// - makes a call fail as it does on file systems that lack a feature:
//     HAND_HISTORY_FAULT_NO_TMPFILE=1   open(O_TMPFILE) fails with EOPNOTSUPP
//     HAND_HISTORY_FAULT_NO_EXCHANGE=1  renameat2(RENAME_EXCHANGE) fails with EINVAL
//     HAND_HISTORY_FAULT_NO_LEASE=1     fcntl(F_SETLEASE) fails with EINVAL
// - makes the first unlinkat fail with EIO:
//     HAND_HISTORY_FAULT_UNLINK_FAILS_ONCE=1
// - stops the program at the first time it makes a call (or its Nth time,
//   with #N after the call's name), until the test lets it go on, so that the
//   test can act in that very moment:
//     HAND_HISTORY_FAULT_PAUSE=before:CALL or after:CALL, or before:CALL#N
//     HAND_HISTORY_FAULT_HANDSHAKE=FOLDER
//   The library creates FOLDER/paused, then waits until FOLDER/resume exists.
// - sends the program a signal the first time it makes a call:
//     HAND_HISTORY_FAULT_SIGNAL=before:CALL:NUMBER or after:CALL:NUMBER
// CALL is one of fsync, lease (fcntl F_SETLEASE F_WRLCK), linkat, renameat2,
// renameat, unlinkat.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

bool is_set(const char* variable) {
    const char* value = getenv(variable);
    return value != nullptr && value[0] == '1';
}

template <typename function>
function real(const char* name) {
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

void pause_until_resumed() {
    const char* handshake = getenv("HAND_HISTORY_FAULT_HANDSHAKE");
    if (handshake == nullptr) {
        return;
    }
    const std::string folder = handshake;
    const int paused = open((folder + "/paused").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (paused >= 0) {
        close(paused);
    }
    // At most a minute, so that a test that failed never leaves it waiting.
    for (int waited = 0; waited < 60'000 && !file_exists(folder + "/resume"); ++waited) {
        const timespec millisecond{0, 1'000'000};
        nanosleep(&millisecond, nullptr);
    }
}

bool pause_done = false;
bool signal_done = false;
int pause_point_reached = 0;

// Acts when the program reaches `when` ("before" or "after") of `call`.
void reached(const char* when, const char* call) {
    const std::string point = std::string(when) + ":" + call;
    const char* pause = getenv("HAND_HISTORY_FAULT_PAUSE");
    if (!pause_done && pause != nullptr) {
        const std::string setting = pause;
        const std::size_t number_sign = setting.find('#');
        const int occurrence =
            number_sign == std::string::npos ? 1 : atoi(setting.c_str() + number_sign + 1);
        if (setting.substr(0, number_sign) == point && ++pause_point_reached == occurrence) {
            pause_done = true;
            pause_until_resumed();
        }
    }
    const char* signal_setting = getenv("HAND_HISTORY_FAULT_SIGNAL");
    if (!signal_done && signal_setting != nullptr &&
        std::string(signal_setting).starts_with(point + ":")) {
        signal_done = true;
        raise(atoi(signal_setting + point.size() + 1));
    }
}

}  // namespace

extern "C" {

int fsync(int descriptor) {
    reached("before", "fsync");
    const int result = real<int (*)(int)>("fsync")(descriptor);
    reached("after", "fsync");
    return result;
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    reached("before", "linkat");
    const int result = real<int (*)(int, const char*, int, const char*, int)>("linkat")(
        from_folder, from, to_folder, to, flags);
    reached("after", "linkat");
    return result;
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to,
              unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) != 0 && is_set("HAND_HISTORY_FAULT_NO_EXCHANGE")) {
        errno = EINVAL;
        return -1;
    }
    reached("before", "renameat2");
    const int result = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(
        from_folder, from, to_folder, to, flags);
    reached("after", "renameat2");
    return result;
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    reached("before", "renameat");
    const int result = real<int (*)(int, const char*, int, const char*)>("renameat")(
        from_folder, from, to_folder, to);
    reached("after", "renameat");
    return result;
}

int unlinkat(int folder, const char* name, int flags) {
    static bool failed_once = false;
    if (!failed_once && is_set("HAND_HISTORY_FAULT_UNLINK_FAILS_ONCE")) {
        failed_once = true;
        errno = EIO;
        return -1;
    }
    reached("before", "unlinkat");
    const int result = real<int (*)(int, const char*, int)>("unlinkat")(folder, name, flags);
    reached("after", "unlinkat");
    return result;
}

int openat(int folder, const char* name, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && is_set("HAND_HISTORY_FAULT_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real<int (*)(int, const char*, int, ...)>("openat")(folder, name, flags, mode);
}

int fcntl(int descriptor, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const bool taking_write_lease =
        command == F_SETLEASE && reinterpret_cast<long>(argument) == F_WRLCK;
    if (taking_write_lease) {
        reached("before", "lease");
    }
    if (command == F_SETLEASE && is_set("HAND_HISTORY_FAULT_NO_LEASE")) {
        errno = EINVAL;
        return -1;
    }
    const int result = real<int (*)(int, int, ...)>("fcntl")(descriptor, command, argument);
    if (taking_write_lease) {
        reached("after", "lease");
    }
    return result;
}

}  // extern "C"
