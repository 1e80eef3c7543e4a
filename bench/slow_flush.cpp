// Preloaded (LD_PRELOAD) into a program to make every flush to disk slower, as
// on a slow or busy disk: fsync, fdatasync and syncfs wait first, then do the
// real call. The wait is SLOW_FLUSH_MILLISECONDS milliseconds, 10 when unset
// or not a whole number.

#include <dlfcn.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using flush_function = int (*)(int);

long delay_in_milliseconds() {
    constexpr long default_delay = 10;
    const char* text = std::getenv("SLOW_FLUSH_MILLISECONDS");
    if (text == nullptr || *text == '\0') {
        return default_delay;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 0 ? value : default_delay;
}

void wait_before_flush() {
    static const long milliseconds = delay_in_milliseconds();
    timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    // The errno of the real call is what the caller sees, not the wait's.
    const int saved_errno = errno;
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

flush_function next_definition_of(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        // Better no measurement than one without the delay.
        constexpr char message[] = "slow_flush: no next definition of a flush call\n";
        [[maybe_unused]] const ssize_t written =
            ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(125);
    }
    return reinterpret_cast<flush_function>(found);
}

}  // namespace

extern "C" {

int fsync(int descriptor) {
    static const flush_function real_fsync = next_definition_of("fsync");
    wait_before_flush();
    return real_fsync(descriptor);
}

int fdatasync(int descriptor) {
    static const flush_function real_fdatasync = next_definition_of("fdatasync");
    wait_before_flush();
    return real_fdatasync(descriptor);
}

// Declared noexcept by the C library's header, like other calls that are no
// cancellation points.
int syncfs(int descriptor) noexcept {
    static const flush_function real_syncfs = next_definition_of("syncfs");
    wait_before_flush();
    return real_syncfs(descriptor);
}

}  // extern "C"
