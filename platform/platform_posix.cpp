#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/console_text.h"
#include "platform/content_comparison.h"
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

// ---- Interruptions ----------------------------------------------------------

constexpr std::array<int, 3> interrupting_signals = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t interruption_signal = 0;

extern "C" void remember_interruption(int signal_number) {
    interruption_signal = signal_number;
}

// ---- Files ------------------------------------------------------------------

file_snapshot snapshot_of(const struct stat& status) {
    file_snapshot snapshot;
    snapshot.size = static_cast<std::uint64_t>(status.st_size);
    snapshot.modification_time =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    snapshot.volume = static_cast<std::uint64_t>(status.st_dev);
    snapshot.file_identity = static_cast<std::uint64_t>(status.st_ino);
    return snapshot;
}

bool same_file(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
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

std::string leaf_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name that no run takes for a hand history (it starts with a dot and does
// not end in ".txt") and that nobody can guess in advance.
std::string random_temporary_name() {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        static std::uint64_t counter = 0;
        random = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
                 static_cast<std::uint64_t>(now.tv_sec) ^
                 (static_cast<std::uint64_t>(::getpid()) << 40) ^ ++counter;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return std::string(".hand_history_repair-") + hex + ".tmp";
}

std::string path_of_descriptor(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// ---- What a file carries besides its bytes -----------------------------------

// Inode flags (chattr) that make a name impossible to remove or replace, or
// a file that could not be replaced by another (fs-verity).
constexpr int unreplaceable_flags = FS_APPEND_FL | FS_IMMUTABLE_FL | FS_VERITY_FL;
// Inode flags that a file carries and that can be set on a new one.
constexpr int carried_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                              FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                              FS_NOCOW_FL | FS_DAX_FL;
// Flags and hints of the extended form (XFS first) that have no inode flag.
constexpr unsigned carried_extended_flags = FS_XFLAG_REALTIME | FS_XFLAG_EXTSIZE |
                                            FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM |
                                            FS_XFLAG_COWEXTSIZE;

// The inode flags, or 0 where the file system has none.
int inode_flags_of(int descriptor) {
    int flags = 0;
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) != 0) {
        return 0;
    }
    return flags;
}

std::optional<fsxattr> extended_flags_of(int descriptor) {
    fsxattr attributes{};
    if (::ioctl(descriptor, FS_IOC_FSGETXATTR, &attributes) != 0) {
        return std::nullopt;
    }
    return attributes;
}

std::vector<std::string> extended_attribute_names_of(int descriptor) {
    std::vector<char> names;
    while (true) {
        const ssize_t size = ::flistxattr(descriptor, nullptr, 0);
        if (size <= 0) {
            return {};
        }
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(descriptor, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) {
            return {};
        }
    }
    // The names follow each other, each ended by a NUL byte.
    std::vector<std::string> result;
    const std::string_view all(names.data(), names.size());
    for (std::size_t begin = 0; begin < all.size();) {
        std::size_t end = all.find('\0', begin);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        if (end > begin) {
            result.emplace_back(all.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return result;
}

std::optional<std::string> extended_attribute_of(int descriptor, const std::string& name) {
    std::string value;
    while (true) {
        const ssize_t size = ::fgetxattr(descriptor, name.c_str(), nullptr, 0);
        if (size < 0) {
            return std::nullopt;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(descriptor, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) {
            return std::nullopt;
        }
    }
}

// Attributes that every owner can set and that must come over exactly: the
// user's own and the access ACL. Others (trusted.*, security.*) come over
// where the system lets this program set them.
bool must_be_carried(const std::string& name) {
    return name.starts_with("user.") || name == "system.posix_acl_access";
}

bool carry_extended_attributes(int old_file, int new_file) {
    const std::vector<std::string> old_names = extended_attribute_names_of(old_file);
    for (const std::string& name : old_names) {
        const std::optional<std::string> value = extended_attribute_of(old_file, name);
        if (!value) {
            if (must_be_carried(name)) {
                return false;
            }
            continue;
        }
        if (::fsetxattr(new_file, name.c_str(), value->data(), value->size(), 0) != 0 &&
            must_be_carried(name)) {
            return false;
        }
    }
    // Nothing the old file lacks: a folder's default ACL, given to every new
    // file in it, never replaces the file's own permissions.
    for (const std::string& name : extended_attribute_names_of(new_file)) {
        if (must_be_carried(name) &&
            std::find(old_names.begin(), old_names.end(), name) == old_names.end() &&
            ::fremovexattr(new_file, name.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

// Flags first, on the empty new file: some (no copy-on-write, the realtime
// device, extent size hints) take effect only on a file without data.
bool carry_inode_flags(int old_flags, int old_file, int new_file) {
    const int wanted = old_flags & carried_flags;
    const int present = inode_flags_of(new_file);
    if ((present & carried_flags) != wanted) {
        int flags = (present & ~carried_flags) | wanted;
        if (::ioctl(new_file, FS_IOC_SETFLAGS, &flags) != 0 ||
            (inode_flags_of(new_file) & carried_flags) != wanted) {
            return false;
        }
    }
    // The project (for project quotas) and what the extended form adds.
    const std::optional<fsxattr> old_attributes = extended_flags_of(old_file);
    if (!old_attributes) {
        return true;
    }
    const auto carried = [](const fsxattr& attributes) {
        return std::tuple(attributes.fsx_xflags & carried_extended_flags, attributes.fsx_projid,
                          attributes.fsx_extsize, attributes.fsx_cowextsize);
    };
    std::optional<fsxattr> attributes = extended_flags_of(new_file);
    if (!attributes || carried(*attributes) == carried(*old_attributes)) {
        return attributes.has_value();
    }
    attributes->fsx_xflags = (attributes->fsx_xflags & ~carried_extended_flags) |
                             (old_attributes->fsx_xflags & carried_extended_flags);
    attributes->fsx_projid = old_attributes->fsx_projid;
    attributes->fsx_extsize = old_attributes->fsx_extsize;
    attributes->fsx_cowextsize = old_attributes->fsx_cowextsize;
    if (::ioctl(new_file, FS_IOC_FSSETXATTR, &*attributes) != 0) {
        return false;
    }
    attributes = extended_flags_of(new_file);
    return attributes && carried(*attributes) == carried(*old_attributes);
}

// Gives the written new file the owner, group, extended attributes and
// permissions of the old one, exactly, or reports that it cannot. After the
// content: a write clears the set-ID bits and file capabilities.
bool carry_owner_attributes_and_permissions(int old_file, const struct stat& old_status,
                                            int new_file) {
    struct stat new_status {};
    if (::fstat(new_file, &new_status) != 0) {
        return false;
    }
    if ((new_status.st_uid != old_status.st_uid || new_status.st_gid != old_status.st_gid) &&
        ::fchown(new_file, old_status.st_uid, old_status.st_gid) != 0) {
        return false;
    }
    if (!carry_extended_attributes(old_file, new_file)) {
        return false;
    }
    // Permission bits last: a change of owner clears the set-ID bits. The
    // system may refuse some bits silently, hence the look afterwards.
    if (::fchmod(new_file, old_status.st_mode & 07777) != 0 ||
        ::fstat(new_file, &new_status) != 0) {
        return false;
    }
    return new_status.st_uid == old_status.st_uid && new_status.st_gid == old_status.st_gid &&
           (new_status.st_mode & 07777) == (old_status.st_mode & 07777);
}

// ---- The checks right before the swap ---------------------------------------

// A write lease on a file is granted only while no other program has the file
// open; while it is held, anyone who opens the file is held back and the lease
// shows as broken.
class write_lease {
  public:
    enum class state { held, file_in_use, refused, not_supported };

    explicit write_lease(int descriptor) : descriptor_(descriptor) {
        // Breaking a lease signals its holder, which must not end the program.
        static const bool signal_ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
        (void)signal_ignored;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (::fcntl(descriptor_, F_SETLEASE, F_WRLCK) == 0) {
                state_ = state::held;
                return;
            }
            if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
                // A file system without leases (some network and FUSE ones).
                state_ = state::not_supported;
                return;
            }
            if (errno != EAGAIN && errno != EBUSY) {
                state_ = state::refused;  // not this program's file to lease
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

    // Whether the swap may go ahead: nobody else has the file open, or the
    // file system cannot say.
    bool allows_the_swap() const { return state_ == state::held || state_ == state::not_supported; }
    // Whether somebody opened the file since the lease was granted.
    bool broken() const {
        return state_ == state::held && ::fcntl(descriptor_, F_GETLEASE) != F_WRLCK;
    }

  private:
    int descriptor_;
    state state_ = state::refused;
};

// Whether the open file still holds exactly `content_as_read` and looks as it
// did when it was read.
bool holds_what_was_read(int file, const file_snapshot& expected,
                         std::string_view content_as_read) {
    struct stat status {};
    if (::fstat(file, &status) != 0 || status.st_nlink == 0 || snapshot_of(status) != expected) {
        return false;
    }
    off_t position = 0;
    const auto read_next = [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
        ssize_t got = 0;
        do {
            got = ::pread(file, buffer, size, position);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return std::nullopt;
        }
        position += got;
        return static_cast<std::size_t>(got);
    };
    return holds_exactly(content_as_read, read_next);
}

// Whether `leaf` in the folder is (still) the file `status` describes.
bool name_leads_to(int folder, const std::string& leaf, const struct stat& status) {
    struct stat now {};
    return ::fstatat(folder, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(now, status);
}

// Removes `leaf` from the folder only while it is the file `status` describes.
void remove_if_it_is(int folder, const std::string& leaf, const struct stat& status) {
    if (name_leads_to(folder, leaf, status)) {
        ::unlinkat(folder, leaf.c_str(), 0);
    }
}

// ---- The new file -------------------------------------------------------------

// Whether this program may link a file by its descriptor alone (the
// capability CAP_DAC_READ_SEARCH), which needs no /proc.
bool may_link_descriptors() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[CAP_TO_INDEX(CAP_DAC_READ_SEARCH)].effective & CAP_TO_MASK(CAP_DAC_READ_SEARCH)) !=
           0;
}

// Gives the open file `descriptor` the name `name` in the folder: through
// /proc, or by the descriptor itself where /proc is missing.
bool link_descriptor(int descriptor, int folder, const std::string& name) {
    if (::linkat(AT_FDCWD, path_of_descriptor(descriptor).c_str(), folder, name.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != ENOENT || !may_link_descriptors()) {
        return false;
    }
    return ::linkat(descriptor, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Links the open file under a new random name in the folder; the name, or
// nothing.
std::optional<std::string> link_under_random_name(int descriptor, int folder) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = random_temporary_name();
        if (link_descriptor(descriptor, folder, name)) {
            return name;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The file that takes the old one's place. Where the file system allows it,
// it has no name while it is written: if the program dies, nothing is left.
// Elsewhere it has a random hidden name, removed when it is abandoned.
class new_file {
  public:
    explicit new_file(int folder) : folder_(folder) {
        if (unnamed_files_can_be_linked()) {
            descriptor_ = ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        }
        for (int attempt = 0; descriptor_ < 0 && attempt < 16; ++attempt) {
            std::string name = random_temporary_name();
            descriptor_ = ::openat(folder_, name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (descriptor_ >= 0) {
                name_ = std::move(name);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (descriptor_ >= 0 && ::fstat(descriptor_, &status_) != 0) {
            abandon();
        }
    }
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file() {
        abandon();
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }

    bool valid() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    const struct stat& status() const { return status_; }

    // Gives an unnamed file a random name in the folder, for the swap.
    bool give_name() {
        if (name_.empty()) {
            name_ = link_under_random_name(descriptor_, folder_).value_or("");
        }
        return !name_.empty();
    }
    const std::string& name() const { return name_; }

    // The file stays where it is now (under the target's name, or where
    // somebody else found it).
    void keep() { name_.clear(); }

    // Removes any name the file got; with its descriptor closed, the system
    // removes the file.
    void abandon() {
        if (!name_.empty()) {
            remove_if_it_is(folder_, name_, status_);
            name_.clear();
        }
    }

  private:
    // Linking an unnamed file needs /proc, which a bare container may lack,
    // or the capability to link by descriptor.
    static bool unnamed_files_can_be_linked() {
        static const bool possible = ::access("/proc/self/fd", X_OK) == 0 || may_link_descriptors();
        return possible;
    }

    int folder_;
    int descriptor_ = -1;
    std::string name_;
    struct stat status_ {};
};

// ---- The swap -------------------------------------------------------------------

bool exchange_names(int folder, const std::string& first, const std::string& second) {
    return ::renameat2(folder, first.c_str(), folder, second.c_str(), RENAME_EXCHANGE) == 0;
}

// The program's hold on the two files during the swap: a write lease on the
// old file and one on the new, each broken when somebody opens its file.
struct leases_on_both {
    const write_lease& old_file;
    const write_lease& new_file;
};

// Puts the new file (named `replacement`) in the place of `target`, whose old
// file `old_file` is held open. Past the checks, the old file goes back to its
// name when somebody opened or changed it meanwhile. When somebody has opened
// the new file under the target's name too, nothing is put back and the old
// file stays under the temporary name, where its opener finds it: nobody's
// writes are thrown away.
bool swap_into_place(int folder, const std::string& target, new_file& replacement, int old_file,
                     const struct stat& old_status, const file_snapshot& expected,
                     const leases_on_both& leases) {
    const std::string temporary = replacement.name();
    const struct stat& new_status = replacement.status();
    const auto untouched_since_the_check = [&] {
        struct stat now {};
        return !leases.old_file.broken() && ::fstat(old_file, &now) == 0 &&
               snapshot_of(now) == expected;
    };
    // Exchanging again only swaps the two names back; it never overwrites
    // anything.
    const auto undo_the_exchange = [&] {
        if (exchange_names(folder, temporary, target)) {
            replacement.abandon();
        }
        return false;
    };
    if (exchange_names(folder, temporary, target)) {
        // The old file is now under the temporary name, unless another file
        // took the target's name just before the exchange.
        if (!name_leads_to(folder, temporary, old_status)) {
            return undo_the_exchange();
        }
        if (untouched_since_the_check()) {
            // The old file goes while the lease still holds back anyone who
            // would open it. Where it cannot go, the swap is undone.
            if (::unlinkat(folder, temporary.c_str(), 0) != 0) {
                return undo_the_exchange();
            }
            replacement.keep();
            return true;
        }
        if (leases.new_file.broken()) {
            replacement.keep();  // both files are in use: each stays
            return true;
        }
        return undo_the_exchange();
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return false;
    }
    // No exchange on this file system: the old file keeps a second name until
    // the check after the rename, so that it can be put back.
    const std::optional<std::string> backup = link_under_random_name(old_file, folder);
    // Without hard links either, the checks before are the guard.
    if (!untouched_since_the_check() || !name_leads_to(folder, target, old_status) ||
        ::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0) {
        if (backup) {
            remove_if_it_is(folder, *backup, old_status);
        }
        return false;
    }
    replacement.keep();
    if (!backup) {
        return true;
    }
    if (untouched_since_the_check()) {
        remove_if_it_is(folder, *backup, old_status);
        return true;
    }
    if (leases.new_file.broken()) {
        return true;  // both files are in use: each stays
    }
    // The put-back replaces only the new file that was just put there.
    if (name_leads_to(folder, target, new_status)) {
        ::renameat(folder, backup->c_str(), folder, target.c_str());
    }
    return false;
}

std::set<std::string>& folders_of_replaced_files() {
    static std::set<std::string> folders;
    return folders;
}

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
                           std::string_view content_as_read,
                           const content_producer& write_content) {
    if (interruption_requested()) {
        return false;
    }
    // A symbolic link stays; the file it leads to is the one replaced, in its
    // own folder.
    char* resolved = ::realpath(name_of_file.c_str(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    const std::string resolved_path = resolved;
    std::free(resolved);
    const std::string folder_path = parent_directory_of(resolved_path);
    const std::string target = leaf_of(resolved_path);

    const file_descriptor folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The old file, held open until the swap is done.
    const file_descriptor old_file(::openat(
        folder.get(), target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat old_status {};
    if (!folder.valid() || !old_file.valid() || ::fstat(old_file.get(), &old_status) != 0 ||
        !S_ISREG(old_status.st_mode) || snapshot_of(old_status) != expected) {
        return false;
    }
    // Read-only (no write permission bit at all, even for the superuser), or
    // not writable for this user.
    if ((old_status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        ::faccessat(folder.get(), target.c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
    }
    // Only the owner (or the superuser) can keep the owner and group and learn
    // whether another program has the file open.
    if (::geteuid() != 0 && ::geteuid() != old_status.st_uid) {
        return false;
    }
    // In an append-only or immutable folder, or for such a file, no name could
    // be removed again: nothing is created there.
    const int old_flags = inode_flags_of(old_file.get());
    if ((inode_flags_of(folder.get()) & unreplaceable_flags) != 0 ||
        (old_flags & unreplaceable_flags) != 0) {
        return false;
    }

    new_file replacement(folder.get());
    if (!replacement.valid() ||
        !carry_inode_flags(old_flags, old_file.get(), replacement.descriptor())) {
        return false;
    }
    const chunk_sink sink = [&](std::string_view chunk) {
        return !interruption_requested() && write_all(replacement.descriptor(), chunk);
    };
    if (!write_content(sink) ||
        !carry_owner_attributes_and_permissions(old_file.get(), old_status,
                                                replacement.descriptor()) ||
        ::fsync(replacement.descriptor()) != 0) {
        return false;
    }

    // The last checks: nobody else has the old file open (and nobody can open
    // it unnoticed from now on, nor the new one), it is still the file under
    // the name, and it holds byte for byte what was read, whatever its times
    // say.
    const write_lease new_file_lease(replacement.descriptor());
    const write_lease old_file_lease(old_file.get());
    if (!new_file_lease.allows_the_swap() || !old_file_lease.allows_the_swap() ||
        !holds_what_was_read(old_file.get(), expected, content_as_read) ||
        !name_leads_to(folder.get(), target, old_status) || interruption_requested()) {
        return false;
    }
    // The swap has begun: from here on the file is finished, interruption or
    // not.
    if (!replacement.give_name() ||
        !swap_into_place(folder.get(), target, replacement, old_file.get(), old_status, expected,
                         {old_file_lease, new_file_lease})) {
        return false;
    }
    folders_of_replaced_files().insert(folder_path);
    return true;
}

void flush_folders_of_replaced_files() {
    // Until its folder is on disk, a crash may leave a replaced file's new
    // name unrecorded: the name then holds the old file, whole, as the new
    // file was flushed before the swap and the old one is only unlinked in
    // the same journal order.
    for (const std::string& folder_path : folders_of_replaced_files()) {
        const file_descriptor folder(
            ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.valid()) {
            ::fsync(folder.get());
        }
    }
    folders_of_replaced_files().clear();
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

// Ends the program by the signal that asked for it, with its default action.
[[noreturn]] void end_as_interrupted() {
    output().flush();
    const int signal_number = interruption_signal;
    ::signal(signal_number, SIG_DFL);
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
        ::sigaction(signal_number, &deferred, nullptr);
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
            ::signal(signal_number, SIG_DFL);
        }
    }
    if (interruption_requested()) {
        end_as_interrupted();
    }
}

void print_status(status_colours colours, std::string_view text) {
    console_output& out = output();
    if (!out.terminal()) {
        out.add(text);
        out.add("\n");
        // A repaired file's line goes out at once: should the program be
        // stopped outright later (out of memory on a huge file, say), the
        // report still names every file it changed.
        if (colours == status_colours::white_on_green) {
            out.flush();
        }
        return;
    }
    // Bright white on green or red; reset before the line end so that nothing
    // else takes the colour.
    out.add(colours == status_colours::white_on_green ? "\x1b[97;42m" : "\x1b[97;41m");
    out.add(shown_on_console(text));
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
