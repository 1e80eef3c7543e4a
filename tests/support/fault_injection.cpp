// Preloaded into the program by the fault tests (LD_PRELOAD). It sits in front
// of every call through which the program reaches a file (listed at the end
// of this comment) and, driven by the environment,
// - makes a call fail as it does on file systems that lack a feature:
//     HAND_HISTORY_FAULT_NO_TMPFILE=1   open(O_TMPFILE) fails with EOPNOTSUPP
//     HAND_HISTORY_FAULT_NO_EXCHANGE=1  renameat2(RENAME_EXCHANGE) fails with EINVAL
//     HAND_HISTORY_FAULT_NO_LEASE=1     fcntl(F_SETLEASE) fails with EINVAL
//     HAND_HISTORY_FAULT_NO_HARD_LINK=1 linkat fails with EPERM (FAT, exFAT)
// - makes every read that asks only for what is in memory (preadv2 with
//   RWF_NOWAIT) fail with EAGAIN, as on a disk whose files are not cached:
//     HAND_HISTORY_FAULT_NOT_CACHED=1
// - makes the first unlinkat fail with EIO:
//     HAND_HISTORY_FAULT_UNLINK_FAILS_ONCE=1
// - makes every rename or link to a name that ends in ".kept" (a file kept
//   for another program that has it open) fail with EIO, as a full or failing
//   disk may:
//     HAND_HISTORY_FAULT_KEEP_FAILS=1
// - writes one line per call, in the order of the calls, to FILE (appended):
//     HAND_HISTORY_FAULT_LOG=FILE
//   A line is the call's name and number, what it was given, and what it
//   gave back, e.g.
//     openat#2 fd 3 "/home/me/hands" (folder), "today.txt", O_RDONLY|O_CLOEXEC => 4
//     fcntl(F_SETLEASE)#1 fd 5 "/home/me/hands/#2049 (deleted)", F_WRLCK => 0
//     renameat2#1 ... => -1 EINVAL (injected)
//   A descriptor is shown with what it leads to; a folder's with "(folder)".
// - holds the program right before or right after a call, until the test lets
//   it go on, so that the test can act in that very moment:
//     HAND_HISTORY_FAULT_HOLD=before:CALL#N or after:CALL#N
//     HAND_HISTORY_FAULT_HANDSHAKE=FOLDER
//   The library creates FOLDER/held, then waits until FOLDER/go_on exists.
//   HAND_HISTORY_FAULT_HOLD_2 and HAND_HISTORY_FAULT_HANDSHAKE_2 name a
//   second such moment, for a test that acts twice in one run.
// - sends the program a signal right before or right after a call:
//     HAND_HISTORY_FAULT_SIGNAL=before:CALL#N:NUMBER or after:CALL#N:NUMBER
//
// CALL#N names the Nth call of CALL in the whole run (#1 when #N is left out):
// CALL is the function's name, for fcntl with its command, as in
// fcntl(F_SETLEASE). It is the one name of a moment, in the log and in the
// tests alike, so a test can take its points from a logged run.
//
// The calls: open, openat, read, pread, preadv2, write, pwrite, close,
// posix_fadvise, stat, lstat, fstat, fstatat (each also as its ...64 twin),
// statx, access, faccessat, realpath, ioctl, fcntl (and fcntl64), flock,
// fchown, fchmod, fgetxattr, fsetxattr, flistxattr, fremovexattr, fsync,
// fdatasync, linkat, renameat, renameat2 and unlinkat. Calls inside the C library (realpath's own
// look at each folder, say) and calls that reach no file (getrandom, geteuid, usleep) pass unseen.
// The program runs in one thread; the library relies on that.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

// ---- The library's own work -------------------------------------------------

// True while the library makes calls of its own (its log, the handshake,
// describing a descriptor): those pass straight through, uncounted.
bool own_work_in_progress = false;

// Marks the library's own work for as long as it lives, and gives the
// program back the errno it had when the work began.
class own_work {
  public:
    own_work() : outer_(own_work_in_progress), saved_errno_(errno) { own_work_in_progress = true; }
    ~own_work() {
        own_work_in_progress = outer_;
        errno = saved_errno_;
    }
    own_work(const own_work&) = delete;
    own_work& operator=(const own_work&) = delete;

  private:
    bool outer_;
    int saved_errno_;
};

template <typename function>
function next_definition(const char* name) {
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

// ---- The environment ----------------------------------------------------------

// A moment of the run: right before or right after the Nth call of a kind.
struct point {
    std::string when;
    std::string call;
    int occurrence = 1;
};

// "before:CALL#N" or "after:CALL" (the first call).
std::optional<point> point_from(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    point result;
    result.when = text.substr(0, colon);
    std::string_view call = text.substr(colon + 1);
    const std::size_t number_sign = call.rfind('#');
    if (number_sign != std::string_view::npos) {
        result.occurrence = atoi(std::string(call.substr(number_sign + 1)).c_str());
        call = call.substr(0, number_sign);
    }
    result.call = call;
    return result;
}

struct settings {
    bool no_tmpfile = false;
    bool no_exchange = false;
    bool no_lease = false;
    bool no_hard_link = false;
    bool unlink_fails_once = false;
    bool keep_fails = false;
    bool not_cached = false;
    std::string log;
    // Up to two moments to stop at, each with its own handshake folder.
    std::optional<point> hold[2];
    std::string handshake[2];
    std::optional<point> signal_at;
    int signal_number = 0;
};

bool is_set(const char* variable) {
    const char* value = getenv(variable);
    return value != nullptr && value[0] == '1';
}

std::string text_of(const char* variable) {
    const char* value = getenv(variable);
    return value == nullptr ? "" : value;
}

const settings& the_settings() {
    static const settings read = [] {
        settings result;
        result.no_tmpfile = is_set("HAND_HISTORY_FAULT_NO_TMPFILE");
        result.no_exchange = is_set("HAND_HISTORY_FAULT_NO_EXCHANGE");
        result.no_lease = is_set("HAND_HISTORY_FAULT_NO_LEASE");
        result.no_hard_link = is_set("HAND_HISTORY_FAULT_NO_HARD_LINK");
        result.unlink_fails_once = is_set("HAND_HISTORY_FAULT_UNLINK_FAILS_ONCE");
        result.keep_fails = is_set("HAND_HISTORY_FAULT_KEEP_FAILS");
        result.not_cached = is_set("HAND_HISTORY_FAULT_NOT_CACHED");
        result.log = text_of("HAND_HISTORY_FAULT_LOG");
        result.hold[0] = point_from(text_of("HAND_HISTORY_FAULT_HOLD"));
        result.handshake[0] = text_of("HAND_HISTORY_FAULT_HANDSHAKE");
        result.hold[1] = point_from(text_of("HAND_HISTORY_FAULT_HOLD_2"));
        result.handshake[1] = text_of("HAND_HISTORY_FAULT_HANDSHAKE_2");
        // The signal's number follows the point's last colon.
        const std::string signal_setting = text_of("HAND_HISTORY_FAULT_SIGNAL");
        const std::size_t last_colon = signal_setting.rfind(':');
        if (last_colon != std::string::npos) {
            result.signal_at = point_from(std::string_view(signal_setting).substr(0, last_colon));
            result.signal_number = atoi(signal_setting.c_str() + last_colon + 1);
        }
        return result;
    }();
    return read;
}

// ---- Holding and signalling ---------------------------------------------------

bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

void hold_until_let_go_on(const std::string& folder) {
    if (folder.empty()) {
        return;
    }
    const int held = open((folder + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (held >= 0) {
        close(held);
    }
    // At most a minute, so that a test that failed never leaves it waiting.
    for (int waited = 0; waited < 60'000 && !file_exists(folder + "/go_on"); ++waited) {
        const timespec millisecond{0, 1'000'000};
        nanosleep(&millisecond, nullptr);
    }
}

// The name of one call and its number in the run.
struct call_names {
    std::string name;
    int number = 0;
};

bool is_at(const point& at, const char* when, const call_names& call) {
    return at.when == when && at.call == call.name && at.occurrence == call.number;
}

// Acts when the program reaches `when` ("before" or "after") of `call`.
void reached(const char* when, const call_names& call) {
    const settings& setting = the_settings();
    for (int which = 0; which < 2; ++which) {
        if (setting.hold[which] && is_at(*setting.hold[which], when, call)) {
            hold_until_let_go_on(setting.handshake[which]);
        }
    }
    if (setting.signal_at && is_at(*setting.signal_at, when, call)) {
        raise(setting.signal_number);
    }
}

// ---- The log -----------------------------------------------------------------------

bool logging() {
    return !the_settings().log.empty();
}

void log_line(const std::string& line) {
    static const int log =
        open(the_settings().log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        return;
    }
    const std::string whole = line + "\n";
    // One write: the lines stay whole even when the file is shared.
    (void)!write(log, whole.data(), whole.size());
}

std::string quoted(std::string_view text) {
    std::string result = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            result += '\\';
            result += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            result += escaped;
        } else {
            result += c;
        }
    }
    return result + "\"";
}

std::string quoted(const char* text) {
    return text == nullptr ? "NULL" : quoted(std::string_view(text));
}

std::string hexadecimal(unsigned long value) {
    char text[32];
    snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

std::string octal(unsigned long value) {
    char text[32];
    snprintf(text, sizeof text, "0%lo", value);
    return text;
}

// What the descriptor leads to: "fd 4 "/folder/file"", with "(folder)" for a
// folder.
std::string described_descriptor(int descriptor) {
    if (descriptor == AT_FDCWD) {
        return "the working folder";
    }
    std::string text = "fd " + std::to_string(descriptor);
    char target[4096];
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), target, sizeof target);
    if (length > 0) {
        text += " " + quoted(std::string_view(target, static_cast<std::size_t>(length)));
    }
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        text += " (folder)";
    }
    return text;
}

// A name looked up from a folder's descriptor (or from the working folder).
std::string described_name_at(int folder, const char* name) {
    return folder == AT_FDCWD ? quoted(name) : described_descriptor(folder) + ", " + quoted(name);
}

struct flag_name {
    unsigned long flag;
    const char* name;
};

// `flags` as "A|B|0x40" from the names of its bits.
template <std::size_t count>
std::string described_flags(unsigned long flags, const flag_name (&names)[count]) {
    std::string text;
    for (const flag_name& known : names) {
        if (known.flag != 0 && (flags & known.flag) == known.flag) {
            text += (text.empty() ? "" : "|") + std::string(known.name);
            flags &= ~known.flag;
        }
    }
    if (flags != 0) {
        text += (text.empty() ? "" : "|") + hexadecimal(flags);
    }
    return text.empty() ? "0" : text;
}

std::string described_open_flags(int flags, mode_t mode) {
    static const flag_name names[] = {
        // O_TMPFILE includes O_DIRECTORY, so it comes first.
        {O_TMPFILE, "O_TMPFILE"},   {O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},
        {O_NOCTTY, "O_NOCTTY"},     {O_TRUNC, "O_TRUNC"},         {O_APPEND, "O_APPEND"},
        {O_NONBLOCK, "O_NONBLOCK"}, {O_SYNC, "O_SYNC"},           {O_DSYNC, "O_DSYNC"},
        {O_DIRECT, "O_DIRECT"},     {O_DIRECTORY, "O_DIRECTORY"}, {O_NOFOLLOW, "O_NOFOLLOW"},
        {O_NOATIME, "O_NOATIME"},   {O_CLOEXEC, "O_CLOEXEC"},     {O_PATH, "O_PATH"},
    };
    const int access_mode = flags & O_ACCMODE;
    std::string text = access_mode == O_WRONLY ? "O_WRONLY"
                       : access_mode == O_RDWR ? "O_RDWR"
                                               : "O_RDONLY";
    const unsigned long others = static_cast<unsigned long>(flags & ~O_ACCMODE);
    if (others != 0) {
        text += "|" + described_flags(others, names);
    }
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        text += ", mode " + octal(mode);
    }
    return text;
}

// AT_EACCESS and AT_REMOVEDIR share a bit: `shared_bit` names it for the call.
std::string described_at_flags(int flags, const char* shared_bit = "AT_EACCESS") {
    const flag_name names[] = {{AT_SYMLINK_NOFOLLOW, "AT_SYMLINK_NOFOLLOW"},
                               {AT_SYMLINK_FOLLOW, "AT_SYMLINK_FOLLOW"},
                               {AT_EMPTY_PATH, "AT_EMPTY_PATH"},
                               {AT_NO_AUTOMOUNT, "AT_NO_AUTOMOUNT"},
                               {AT_EACCESS, shared_bit}};
    return described_flags(static_cast<unsigned long>(flags), names);
}

std::string described_access_mode(int mode) {
    static const flag_name names[] = {{R_OK, "R_OK"}, {W_OK, "W_OK"}, {X_OK, "X_OK"}};
    return mode == F_OK ? "F_OK" : described_flags(static_cast<unsigned long>(mode), names);
}

std::string described_rename_flags(unsigned int flags) {
    static const flag_name names[] = {{RENAME_NOREPLACE, "RENAME_NOREPLACE"},
                                      {RENAME_EXCHANGE, "RENAME_EXCHANGE"},
                                      {RENAME_WHITEOUT, "RENAME_WHITEOUT"}};
    return described_flags(flags, names);
}

std::string described_lock_operation(int operation) {
    static const flag_name names[] = {
        {LOCK_SH, "LOCK_SH"}, {LOCK_EX, "LOCK_EX"}, {LOCK_UN, "LOCK_UN"}, {LOCK_NB, "LOCK_NB"}};
    return described_flags(static_cast<unsigned long>(operation), names);
}

std::string described_ioctl_request(unsigned long request) {
    switch (request) {
        case FS_IOC_GETFLAGS:
            return "FS_IOC_GETFLAGS";
        case FS_IOC_SETFLAGS:
            return "FS_IOC_SETFLAGS";
        case FS_IOC_FSGETXATTR:
            return "FS_IOC_FSGETXATTR";
        case FS_IOC_FSSETXATTR:
            return "FS_IOC_FSSETXATTR";
        default:
            return hexadecimal(request);
    }
}

std::string fcntl_command_name(int command) {
    switch (command) {
        case F_SETLEASE:
            return "F_SETLEASE";
        case F_GETLEASE:
            return "F_GETLEASE";
        case F_GETFD:
            return "F_GETFD";
        case F_SETFD:
            return "F_SETFD";
        case F_GETFL:
            return "F_GETFL";
        case F_SETFL:
            return "F_SETFL";
        case F_DUPFD:
            return "F_DUPFD";
        case F_DUPFD_CLOEXEC:
            return "F_DUPFD_CLOEXEC";
        case F_SETLK:
            return "F_SETLK";
        case F_SETLKW:
            return "F_SETLKW";
        case F_GETLK:
            return "F_GETLK";
        default:
            return std::to_string(command);
    }
}

std::string lease_type_name(long type) {
    switch (type) {
        case F_RDLCK:
            return "F_RDLCK";
        case F_WRLCK:
            return "F_WRLCK";
        case F_UNLCK:
            return "F_UNLCK";
        default:
            return std::to_string(type);
    }
}

std::string shown_error(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

// ---- One call ----------------------------------------------------------------------

// Set by a call that the library failed on purpose, for the log.
bool fault_injected = false;

template <typename result_type>
std::string shown_result(result_type result, int error) {
    if constexpr (std::is_pointer_v<result_type>) {
        return result == nullptr ? "NULL " + shown_error(error) : quoted(result);
    } else {
        return result < 0 ? std::to_string(result) + " " + shown_error(error)
                          : std::to_string(result);
    }
}

// Makes the program's call `call` (named `name`): counts it, acts before and
// after it as the environment says, and
// logs it with `described` (taken before the call, while a descriptor that
// the call closes still leads somewhere).
template <typename result_type>
result_type intercepted(const std::string& name, const std::function<std::string()>& described,
                        const std::function<result_type()>& call) {
    if (own_work_in_progress) {
        return call();
    }
    call_names names;
    std::string description;
    {
        const own_work work;
        static std::map<std::string, int> counts;
        names.name = name;
        names.number = ++counts[name];
        if (logging()) {
            description = described();
        }
        reached("before", names);
    }
    fault_injected = false;
    const result_type result = call();
    const int error = errno;
    {
        const own_work work;
        if (logging()) {
            log_line(names.name + "#" + std::to_string(names.number) + " " + description + " => " +
                     shown_result(result, error) + (fault_injected ? " (injected)" : ""));
        }
        reached("after", names);
    }
    return result;
}

// Fails the call as the environment asks, for the log's sake marked so.
template <typename result_type>
result_type injected_failure(int error) {
    fault_injected = true;
    errno = error;
    return static_cast<result_type>(-1);
}

// ---- The calls, shared by each pair of twins ----------------------------------------

template <typename function>
int opened(const char* name_of_call, function next, int folder, const char* name, int flags,
           mode_t mode) {
    return intercepted<int>(
        name_of_call,
        [&] { return described_name_at(folder, name) + ", " + described_open_flags(flags, mode); },
        [&] {
            if ((flags & O_TMPFILE) == O_TMPFILE && the_settings().no_tmpfile) {
                return injected_failure<int>(EOPNOTSUPP);
            }
            return next();
        });
}

// The mode argument, which only a call that may create a file has.
mode_t mode_argument(int flags, va_list arguments) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        return static_cast<mode_t>(va_arg(arguments, int));
    }
    return 0;
}

template <typename function>
ssize_t transferred(const char* name_of_call, int descriptor, std::size_t size,
                    std::optional<off64_t> offset, function next) {
    return intercepted<ssize_t>(
        name_of_call,
        [&] {
            return described_descriptor(descriptor) + ", " + std::to_string(size) + " bytes" +
                   (offset ? " at " + std::to_string(*offset) : "");
        },
        next);
}

template <typename function>
int looked_at(const char* name_of_call, int folder, const char* name, int flags, function next) {
    return intercepted<int>(
        name_of_call,
        [&] {
            return described_name_at(folder, name) +
                   (flags != 0 ? ", " + described_at_flags(flags) : "");
        },
        next);
}

template <typename function>
int descriptor_looked_at(const char* name_of_call, int descriptor, function next) {
    return intercepted<int>(
        name_of_call, [&] { return described_descriptor(descriptor); }, next);
}

using fcntl_function = int (*)(int, int, ...);

int controlled(const char* name_of_call, fcntl_function next, int descriptor, int command,
               void* argument) {
    const bool setting_lease = command == F_SETLEASE;
    const long lease_type = reinterpret_cast<long>(argument);
    return intercepted<int>(
        std::string(name_of_call) + "(" + fcntl_command_name(command) + ")",
        [&] {
            std::string text = described_descriptor(descriptor);
            if (setting_lease) {
                text += ", " + lease_type_name(lease_type);
            } else if (command != F_GETLEASE && command != F_GETFD && command != F_GETFL) {
                text += ", " + hexadecimal(static_cast<unsigned long>(lease_type));
            }
            return text;
        },
        [&] {
            if (setting_lease && the_settings().no_lease) {
                return injected_failure<int>(EINVAL);
            }
            return next(descriptor, command, argument);
        });
}

// Whether a rename or link to `name` is to fail, as a keep for an opener.
bool keep_fails_for(const char* name) {
    return the_settings().keep_fails && name != nullptr &&
           std::string_view(name).ends_with(".kept");
}

}  // namespace

extern "C" {

// ---- Opening, reading, writing, closing ------------------------------------------

int open(const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    static const auto next = next_definition<int (*)(const char*, int, ...)>("open");
    return opened(
        "open", [&] { return next(name, flags, mode); }, AT_FDCWD, name, flags, mode);
}

int open64(const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    static const auto next = next_definition<int (*)(const char*, int, ...)>("open64");
    return opened(
        "open64", [&] { return next(name, flags, mode); }, AT_FDCWD, name, flags, mode);
}

int openat(int folder, const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    static const auto next = next_definition<int (*)(int, const char*, int, ...)>("openat");
    return opened(
        "openat", [&] { return next(folder, name, flags, mode); }, folder, name, flags, mode);
}

int openat64(int folder, const char* name, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    static const auto next = next_definition<int (*)(int, const char*, int, ...)>("openat64");
    return opened(
        "openat64", [&] { return next(folder, name, flags, mode); }, folder, name, flags, mode);
}

ssize_t read(int descriptor, void* buffer, size_t size) {
    static const auto next = next_definition<ssize_t (*)(int, void*, size_t)>("read");
    return transferred("read", descriptor, size, std::nullopt,
                       [&] { return next(descriptor, buffer, size); });
}

ssize_t pread(int descriptor, void* buffer, size_t size, off_t offset) {
    static const auto next = next_definition<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    return transferred("pread", descriptor, size, offset,
                       [&] { return next(descriptor, buffer, size, offset); });
}

ssize_t pread64(int descriptor, void* buffer, size_t size, off64_t offset) {
    static const auto next = next_definition<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    return transferred("pread64", descriptor, size, offset,
                       [&] { return next(descriptor, buffer, size, offset); });
}

ssize_t preadv2(int descriptor, const struct iovec* pieces, int count, off_t offset, int flags) {
    static const auto next =
        next_definition<ssize_t (*)(int, const struct iovec*, int, off_t, int)>("preadv2");
    std::size_t size = 0;
    for (int piece = 0; piece < count; ++piece) {
        size += pieces[piece].iov_len;
    }
    return transferred("preadv2", descriptor, size, offset, [&] {
        if ((flags & RWF_NOWAIT) != 0 && the_settings().not_cached) {
            return injected_failure<ssize_t>(EAGAIN);
        }
        return next(descriptor, pieces, count, offset, flags);
    });
}

// Gives an error number, as posix_fadvise does, rather than setting errno.
int posix_fadvise(int descriptor, off_t offset, off_t length, int advice) {
    static const auto next = next_definition<int (*)(int, off_t, off_t, int)>("posix_fadvise");
    return intercepted<int>(
        "posix_fadvise",
        [&] {
            return described_descriptor(descriptor) + ", " + std::to_string(length) + " bytes at " +
                   std::to_string(offset) + ", advice " + std::to_string(advice);
        },
        [&] { return next(descriptor, offset, length, advice); });
}

ssize_t write(int descriptor, const void* buffer, size_t size) {
    static const auto next = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
    return transferred("write", descriptor, size, std::nullopt,
                       [&] { return next(descriptor, buffer, size); });
}

ssize_t pwrite(int descriptor, const void* buffer, size_t size, off_t offset) {
    static const auto next =
        next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return transferred("pwrite", descriptor, size, offset,
                       [&] { return next(descriptor, buffer, size, offset); });
}

ssize_t pwrite64(int descriptor, const void* buffer, size_t size, off64_t offset) {
    static const auto next =
        next_definition<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return transferred("pwrite64", descriptor, size, offset,
                       [&] { return next(descriptor, buffer, size, offset); });
}

int close(int descriptor) {
    static const auto next = next_definition<int (*)(int)>("close");
    return descriptor_looked_at("close", descriptor, [&] { return next(descriptor); });
}

int fsync(int descriptor) {
    static const auto next = next_definition<int (*)(int)>("fsync");
    return descriptor_looked_at("fsync", descriptor, [&] { return next(descriptor); });
}

int fdatasync(int descriptor) {
    static const auto next = next_definition<int (*)(int)>("fdatasync");
    return descriptor_looked_at("fdatasync", descriptor, [&] { return next(descriptor); });
}

// ---- Looking at files -------------------------------------------------------------------

int stat(const char* name, struct stat* status) {
    static const auto next = next_definition<int (*)(const char*, struct stat*)>("stat");
    return looked_at("stat", AT_FDCWD, name, 0, [&] { return next(name, status); });
}

int stat64(const char* name, struct stat64* status) {
    static const auto next = next_definition<int (*)(const char*, struct stat64*)>("stat64");
    return looked_at("stat64", AT_FDCWD, name, 0, [&] { return next(name, status); });
}

int lstat(const char* name, struct stat* status) {
    static const auto next = next_definition<int (*)(const char*, struct stat*)>("lstat");
    return looked_at("lstat", AT_FDCWD, name, 0, [&] { return next(name, status); });
}

int lstat64(const char* name, struct stat64* status) {
    static const auto next = next_definition<int (*)(const char*, struct stat64*)>("lstat64");
    return looked_at("lstat64", AT_FDCWD, name, 0, [&] { return next(name, status); });
}

int fstat(int descriptor, struct stat* status) {
    static const auto next = next_definition<int (*)(int, struct stat*)>("fstat");
    return descriptor_looked_at("fstat", descriptor, [&] { return next(descriptor, status); });
}

int fstat64(int descriptor, struct stat64* status) {
    static const auto next = next_definition<int (*)(int, struct stat64*)>("fstat64");
    return descriptor_looked_at("fstat64", descriptor, [&] { return next(descriptor, status); });
}

int fstatat(int folder, const char* name, struct stat* status, int flags) {
    static const auto next =
        next_definition<int (*)(int, const char*, struct stat*, int)>("fstatat");
    return looked_at("fstatat", folder, name, flags,
                     [&] { return next(folder, name, status, flags); });
}

int fstatat64(int folder, const char* name, struct stat64* status, int flags) {
    static const auto next =
        next_definition<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    return looked_at("fstatat64", folder, name, flags,
                     [&] { return next(folder, name, status, flags); });
}

int statx(int folder, const char* name, int flags, unsigned int mask, struct statx* status) {
    static const auto next =
        next_definition<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    return looked_at("statx", folder, name, flags,
                     [&] { return next(folder, name, flags, mask, status); });
}

int access(const char* name, int mode) {
    static const auto next = next_definition<int (*)(const char*, int)>("access");
    return intercepted<int>(
        "access", [&] { return quoted(name) + ", " + described_access_mode(mode); },
        [&] { return next(name, mode); });
}

int faccessat(int folder, const char* name, int mode, int flags) {
    static const auto next = next_definition<int (*)(int, const char*, int, int)>("faccessat");
    return intercepted<int>(
        "faccessat",
        [&] {
            return described_name_at(folder, name) + ", " + described_access_mode(mode) +
                   (flags != 0 ? ", " + described_at_flags(flags) : "");
        },
        [&] { return next(folder, name, mode, flags); });
}

char* realpath(const char* name, char* resolved) {
    static const auto next = next_definition<char* (*)(const char*, char*)>("realpath");
    return intercepted<char*>(
        "realpath", [&] { return quoted(name); }, [&] { return next(name, resolved); });
}

// ---- What a file carries -------------------------------------------------------------

int ioctl(int descriptor, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    static const auto next = next_definition<int (*)(int, unsigned long, ...)>("ioctl");
    return intercepted<int>(
        "ioctl",
        [&] { return described_descriptor(descriptor) + ", " + described_ioctl_request(request); },
        [&] { return next(descriptor, request, argument); });
}

int fchown(int descriptor, uid_t owner, gid_t group) {
    static const auto next = next_definition<int (*)(int, uid_t, gid_t)>("fchown");
    return intercepted<int>(
        "fchown",
        [&] {
            return described_descriptor(descriptor) + ", owner " + std::to_string(owner) +
                   ", group " + std::to_string(group);
        },
        [&] { return next(descriptor, owner, group); });
}

int fchmod(int descriptor, mode_t mode) {
    static const auto next = next_definition<int (*)(int, mode_t)>("fchmod");
    return intercepted<int>(
        "fchmod", [&] { return described_descriptor(descriptor) + ", mode " + octal(mode); },
        [&] { return next(descriptor, mode); });
}

ssize_t fgetxattr(int descriptor, const char* name, void* value, size_t size) {
    static const auto next =
        next_definition<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr");
    return intercepted<ssize_t>(
        "fgetxattr",
        [&] {
            return described_descriptor(descriptor) + ", " + quoted(name) + ", " +
                   std::to_string(size) + " bytes";
        },
        [&] { return next(descriptor, name, value, size); });
}

int fsetxattr(int descriptor, const char* name, const void* value, size_t size, int flags) {
    static const auto next =
        next_definition<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    return intercepted<int>(
        "fsetxattr",
        [&] {
            return described_descriptor(descriptor) + ", " + quoted(name) + ", " +
                   std::to_string(size) + " bytes" +
                   (flags == XATTR_CREATE    ? ", XATTR_CREATE"
                    : flags == XATTR_REPLACE ? ", XATTR_REPLACE"
                                             : "");
        },
        [&] { return next(descriptor, name, value, size, flags); });
}

ssize_t flistxattr(int descriptor, char* names, size_t size) {
    static const auto next = next_definition<ssize_t (*)(int, char*, size_t)>("flistxattr");
    return intercepted<ssize_t>(
        "flistxattr",
        [&] { return described_descriptor(descriptor) + ", " + std::to_string(size) + " bytes"; },
        [&] { return next(descriptor, names, size); });
}

int fremovexattr(int descriptor, const char* name) {
    static const auto next = next_definition<int (*)(int, const char*)>("fremovexattr");
    return intercepted<int>(
        "fremovexattr", [&] { return described_descriptor(descriptor) + ", " + quoted(name); },
        [&] { return next(descriptor, name); });
}

// The argument is read as a pointer whatever the command: on this machine an
// int argument arrives in the same register.
int fcntl(int descriptor, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    static const auto next = next_definition<fcntl_function>("fcntl");
    return controlled("fcntl", next, descriptor, command, argument);
}

int fcntl64(int descriptor, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    static const auto next = next_definition<fcntl_function>("fcntl64");
    return controlled("fcntl64", next, descriptor, command, argument);
}

int flock(int descriptor, int operation) {
    static const auto next = next_definition<int (*)(int, int)>("flock");
    return intercepted<int>(
        "flock",
        [&] {
            return described_descriptor(descriptor) + ", " + described_lock_operation(operation);
        },
        [&] { return next(descriptor, operation); });
}

// ---- Names -------------------------------------------------------------------------------

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*, int)>("linkat");
    return intercepted<int>(
        "linkat",
        [&] {
            return described_name_at(from_folder, from) + " to " +
                   described_name_at(to_folder, to) +
                   (flags != 0 ? ", " + described_at_flags(flags) : "");
        },
        [&] {
            if (the_settings().no_hard_link) {
                return injected_failure<int>(EPERM);
            }
            if (keep_fails_for(to)) {
                return injected_failure<int>(EIO);
            }
            return next(from_folder, from, to_folder, to, flags);
        });
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*)>("renameat");
    return intercepted<int>(
        "renameat",
        [&] {
            return described_name_at(from_folder, from) + " to " + described_name_at(to_folder, to);
        },
        [&] {
            if (keep_fails_for(to)) {
                return injected_failure<int>(EIO);
            }
            return next(from_folder, from, to_folder, to);
        });
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to,
              unsigned int flags) {
    static const auto next =
        next_definition<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return intercepted<int>(
        "renameat2",
        [&] {
            return described_name_at(from_folder, from) + " to " +
                   described_name_at(to_folder, to) + ", " + described_rename_flags(flags);
        },
        [&] {
            if ((flags & RENAME_EXCHANGE) != 0 && the_settings().no_exchange) {
                return injected_failure<int>(EINVAL);
            }
            if (keep_fails_for(to)) {
                return injected_failure<int>(EIO);
            }
            return next(from_folder, from, to_folder, to, flags);
        });
}

int unlinkat(int folder, const char* name, int flags) {
    static const auto next = next_definition<int (*)(int, const char*, int)>("unlinkat");
    return intercepted<int>(
        "unlinkat",
        [&] {
            return described_name_at(folder, name) +
                   (flags != 0 ? ", " + described_at_flags(flags, "AT_REMOVEDIR") : "");
        },
        [&] {
            static bool failed_once = false;
            if (!failed_once && the_settings().unlink_fails_once) {
                failed_once = true;
                return injected_failure<int>(EIO);
            }
            return next(folder, name, flags);
        });
}

}  // extern "C"
