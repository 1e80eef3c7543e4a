#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {

const std::string_view native_line_end = "\n";
const bool file_names_ignore_letter_case = false;

namespace {

class file_descriptor {
  public:
    explicit file_descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    ~file_descriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    // Closes now, reporting whether the close succeeded.
    bool close() {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return ::close(descriptor) == 0;
    }

  private:
    int descriptor_;
};

file_snapshot snapshot_of(const struct stat& status) {
    file_snapshot snapshot;
    snapshot.size = static_cast<std::uint64_t>(status.st_size);
    snapshot.modification_time =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    snapshot.volume = static_cast<std::uint64_t>(status.st_dev);
    snapshot.file_identity = static_cast<std::uint64_t>(status.st_ino);
    return snapshot;
}

bool write_all(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string parent_directory_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Swaps two names in one step where the file system can (so the old file can
// be checked once more after the swap and swapped back); otherwise false with
// errno set.
bool exchange_names(const std::string& first, const std::string& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

// A write lease on a file is granted only while no other program has the file
// open; while it is held, anyone who opens the file is held back and the lease
// shows as broken. Where leases are not to be had (a file system without them,
// or a file of another owner), the checks of size and time remain.
class write_lease {
  public:
    explicit write_lease(int descriptor) : descriptor_(descriptor) {
        // Breaking a lease signals its holder, which must not end the program.
        static const bool signal_ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
        (void)signal_ignored;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (::fcntl(descriptor_, F_SETLEASE, F_WRLCK) == 0) {
                state_ = state::held;
                return;
            }
            if (errno != EAGAIN && errno != EBUSY) {
                return;
            }
            state_ = state::file_in_use;
            ::usleep(20'000);
        }
    }
    write_lease(const write_lease&) = delete;
    write_lease& operator=(const write_lease&) = delete;
    ~write_lease() {
        if (state_ == state::held) {
            ::fcntl(descriptor_, F_SETLEASE, F_UNLCK);
        }
    }

    bool file_in_use() const { return state_ == state::file_in_use; }
    bool broken() const {
        return state_ == state::held && ::fcntl(descriptor_, F_GETLEASE) != F_WRLCK;
    }

  private:
    enum class state { unavailable, held, file_in_use };
    int descriptor_;
    state state_ = state::unavailable;
};

}  // namespace

std::optional<whole_file> read_whole_file(const std::filesystem::path& name_of_file) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer.
    file_descriptor file(
        ::open(name_of_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        return std::nullopt;
    }
    struct stat before {};
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
        return std::nullopt;
    }
    whole_file result;
    std::size_t capacity = static_cast<std::size_t>(before.st_size);
    // One byte more than expected, so that a file that grew is noticed.
    result.bytes = std::make_unique_for_overwrite<char[]>(capacity + 1);
    while (true) {
        if (result.size == capacity + 1) {
            return std::nullopt;  // grew while being read
        }
        const ssize_t got =
            ::read(file.get(), result.bytes.get() + result.size, capacity + 1 - result.size);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        result.size += static_cast<std::size_t>(got);
    }
    struct stat after {};
    if (::fstat(file.get(), &after) != 0 ||
        static_cast<std::size_t>(after.st_size) != result.size ||
        snapshot_of(after) != snapshot_of(before)) {
        return std::nullopt;  // changed while being read
    }
    result.snapshot = snapshot_of(after);
    return result;
}

bool replace_file_contents(const std::filesystem::path& name_of_file, const file_snapshot& expected,
                           const content_producer& write_content) {
    // A symbolic link stays; the file it leads to is the one replaced.
    char* resolved = ::realpath(name_of_file.c_str(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    const std::string target = resolved;
    std::free(resolved);

    struct stat status {};
    if (::stat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        snapshot_of(status) != expected) {
        return false;
    }
    // No write permission bit at all: read-only, even for the superuser.
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
    }

    std::string temporary = parent_directory_of(target) + "/.hand_history_repair-XXXXXX";
    file_descriptor output(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!output.valid()) {
        return false;
    }
    bool replaced = false;
    bool temporary_holds_old_file = false;
    do {
        const chunk_sink sink = [&](std::string_view chunk) {
            return write_all(output.get(), chunk);
        };
        if (!write_content(sink)) {
            break;
        }
        // Owner first: changing it clears set-user-ID bits that the mode restores.
        if (::fchown(output.get(), status.st_uid, status.st_gid) != 0 && ::geteuid() == 0) {
            break;
        }
        if (::fchmod(output.get(), status.st_mode & 07777) != 0 || ::fsync(output.get()) != 0 ||
            !output.close()) {
            break;
        }
        // The last look before the swap: the file must still be the one that
        // was read, and nobody else may have it open.
        file_descriptor old_file(
            ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!old_file.valid()) {
            break;
        }
        const write_lease lease(old_file.get());
        struct stat old_status {};
        if (lease.file_in_use() || ::fstat(old_file.get(), &old_status) != 0 ||
            snapshot_of(old_status) != expected) {
            break;
        }
        if (exchange_names(temporary, target)) {
            temporary_holds_old_file = true;
            // A program that opened or wrote the old file meanwhile (a client
            // appending a hand) gets it back under its name, with what it wrote.
            if (lease.broken() || ::fstat(old_file.get(), &old_status) != 0 ||
                snapshot_of(old_status) != expected) {
                if (exchange_names(temporary, target)) {
                    temporary_holds_old_file = false;
                }
                break;
            }
            // The old file, now under the temporary name, goes while the lease
            // still holds back anyone who would open it.
            ::unlink(temporary.c_str());
            temporary_holds_old_file = false;
        } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
            if (lease.broken() || ::rename(temporary.c_str(), target.c_str()) != 0) {
                break;
            }
        } else {
            break;
        }
        replaced = true;
    } while (false);

    if (!replaced && !temporary_holds_old_file) {
        ::unlink(temporary.c_str());
    }
    if (replaced) {
        file_descriptor directory(
            ::open(parent_directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.valid()) {
            ::fsync(directory.get());
        }
    }
    return replaced;
}

std::string display_name(const std::filesystem::path& name_of_file) {
    return name_of_file.native();
}

namespace {

class console_output {
  public:
    console_output() : terminal_(::isatty(STDOUT_FILENO) == 1) {
        // Output that nobody reads any more (a pipe closed early) must not end
        // the run: the remaining files still get repaired.
        std::signal(SIGPIPE, SIG_IGN);
    }
    ~console_output() { flush(); }

    void add(std::string_view text) {
        pending_.append(text);
        if (pending_.size() >= 64 * 1024) {
            flush();
        }
    }
    void flush() {
        write_all(STDOUT_FILENO, pending_);
        pending_.clear();
    }
    bool terminal() const { return terminal_; }

  private:
    bool terminal_;
    std::string pending_;
};

console_output& output() {
    static console_output instance;
    return instance;
}

// On a terminal, control characters from file names must not reach it as
// commands; they are shown as '?'.
std::string without_control_characters(std::string_view text) {
    std::string shown(text);
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return shown;
}

}  // namespace

void print_status(status_colours colours, std::string_view text) {
    console_output& out = output();
    if (!out.terminal()) {
        out.add(text);
        out.add("\n");
        return;
    }
    // Bright white on green or red; reset before the line end so that nothing
    // else takes the colour.
    out.add(colours == status_colours::white_on_green ? "\x1b[97;42m" : "\x1b[97;41m");
    out.add(without_control_characters(text));
    out.add("\x1b[0m\n");
    out.flush();
}

void show_prompt_and_wait_for_enter(std::string_view prompt) {
    console_output& out = output();
    out.add(prompt);
    out.flush();
    char byte = 0;
    while (true) {
        const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || byte == '\n') {
            return;
        }
    }
}

}  // namespace platform
