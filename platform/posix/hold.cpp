#include "platform/posix/hold.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/hold_retry_policy.h"
#include "platform/posix/file_descriptor.h"

namespace platform::posix {
namespace {

// ---- Reading /proc ----------------------------------------------------------------

// The whole of a small file of /proc (or nothing, with errno set). Its text
// is made by the kernel from what it holds; no other file system is reached.
// `in_one_read`: a text made whole at once (fdinfo), which a read shorter
// than asked gives in full.
std::optional<std::string> text_of(int folder, const char* name, bool in_one_read = false) {
    const file_descriptor file(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (in_one_read && static_cast<std::size_t>(got) < sizeof buffer) {
            return text;
        }
    }
}

// Calls `each` with the name of every entry of an open folder but . and ..;
// false when the folder could not be read to its end.
template <typename action>
bool for_each_entry(int folder, const action& each) {
    alignas(dirent64) char buffer[32768];
    while (true) {
        const ssize_t got = ::getdents64(folder, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                each(name, entry->d_type);
            }
        }
    }
}

template <typename number>
std::optional<number> number_in(std::string_view text, int base = 10) {
    number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end != text.data() ? std::optional(value) : std::nullopt;
}

// The value of the line "`key`:<spaces>value" of a /proc text.
std::string_view value_of(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            const std::size_t value = line.find_first_not_of(" \t", key.size() + 1);
            return value == std::string_view::npos ? std::string_view() : line.substr(value);
        }
        at = end + 1;
    }
    return {};
}

// The words of `text`, split at spaces and tabs.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = text.find_first_not_of(" \t");
    while (at != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
        words.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(" \t", end);
    }
    return words;
}

bool is_process_number(std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// ---- Who could write a file -------------------------------------------------------

// A process's user and group IDs and whether it can write any file whatever
// its permissions say: a user ID of the superuser, or a capability in its
// permitted set that lets it write a file regardless of its permissions,
// make a file its own, become another user or take over another process
// (CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_SETGID, CAP_SETUID,
// CAP_SYS_MODULE, CAP_SYS_RAWIO, CAP_SYS_PTRACE, CAP_SYS_ADMIN).
struct credentials {
    bool known = false;  // nothing known: it could write anything
    bool superuser = false;
    std::vector<uid_t> users;   // real, effective, saved, file system
    std::vector<gid_t> groups;  // the same, and the supplementary groups
};

constexpr std::uint64_t capabilities_over_any_file = (1ULL << 0) | (1ULL << 1) | (1ULL << 3) |
                                                     (1ULL << 6) | (1ULL << 7) | (1ULL << 16) |
                                                     (1ULL << 17) | (1ULL << 19) | (1ULL << 21);

credentials credentials_in(std::string_view status) {
    credentials result;
    const std::vector<std::string_view> users = words_of(value_of(status, "Uid"));
    const std::vector<std::string_view> groups = words_of(value_of(status, "Gid"));
    const std::optional<std::uint64_t> capabilities =
        number_in<std::uint64_t>(value_of(status, "CapPrm"), 16);
    if (users.size() != 4 || groups.size() != 4 || !capabilities) {
        return result;
    }
    for (const std::string_view user : users) {
        result.users.push_back(number_in<uid_t>(user).value_or(0));
    }
    for (const std::string_view group : groups) {
        result.groups.push_back(number_in<gid_t>(group).value_or(0));
    }
    for (const std::string_view group : words_of(value_of(status, "Groups"))) {
        result.groups.push_back(number_in<gid_t>(group).value_or(0));
    }
    result.known = true;
    result.superuser = (*capabilities & capabilities_over_any_file) != 0;
    for (const uid_t user : result.users) {
        result.superuser = result.superuser || user == 0;
    }
    return result;
}

// A file's owner, group, permissions and access ACL (as the system's
// extended attribute holds it; empty where it has none; nothing where it
// could not be read).
struct permissions {
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::optional<std::string> access_list;
};

template <typename id, typename list>
bool among(id wanted, const list& ids) {
    for (const auto one : ids) {
        if (one == wanted) {
            return true;
        }
    }
    return false;
}

// Whether an ACL entry gives one of `who`'s IDs write permission: named users
// (tag 2), the owning group (4) and named groups (8), as far as the mask (16)
// lets them.
bool access_list_lets_write(const std::string& list, const credentials& who, gid_t file_group) {
    constexpr std::size_t header = 4;
    constexpr std::size_t entry = 8;
    const auto field = [&](std::size_t at, std::size_t size) {
        std::uint32_t value = 0;
        for (std::size_t byte = size; byte-- > 0;) {
            value = (value << 8) | static_cast<unsigned char>(list[at + byte]);
        }
        return value;
    };
    bool mask_lets_write = true;
    bool entry_lets_write = false;
    for (std::size_t at = header; at + entry <= list.size(); at += entry) {
        const std::uint32_t tag = field(at, 2);
        const bool write = (field(at + 2, 2) & 2) != 0;
        const std::uint32_t id = field(at + 4, 4);
        if (tag == 0x10) {
            mask_lets_write = write;
        } else if (write && ((tag == 0x02 && among(id, who.users)) ||
                             (tag == 0x04 && among(file_group, who.groups)) ||
                             (tag == 0x08 && among(id, who.groups)))) {
            entry_lets_write = true;
        }
    }
    return entry_lets_write && mask_lets_write;
}

// Whether a process could have the file open for writing: it can write any
// file, it owns the file (and so may give itself write permission at any
// time), or the file's permissions or ACL give it, or everybody, write
// permission now.
bool could_write(const credentials& who, const permissions& file) {
    if (!who.known || who.superuser || (file.mode & S_IWOTH) != 0 || among(file.owner, who.users)) {
        return true;
    }
    if (!file.access_list) {
        return (file.mode & S_IWGRP) != 0;  // the mask of an ACL, perhaps
    }
    if (file.access_list->empty()) {
        return (file.mode & S_IWGRP) != 0 && among(file.group, who.groups);
    }
    return access_list_lets_write(*file.access_list, who, file.group);
}

// ---- One look at every process ----------------------------------------------------

struct file_key {
    dev_t device;
    ino_t inode;
    bool operator==(const file_key&) const = default;
};

struct file_key_hash {
    std::size_t operator()(const file_key& key) const {
        return std::hash<std::uint64_t>()(key.inode * 0x9E3779B97F4A7C15ULL ^ key.device);
    }
};

// The device of each mount, by its ID (unique on the machine, whatever the
// mount namespace), as /proc/<process>/mountinfo gives them.
void add_mounts(std::string_view mountinfo, std::unordered_map<unsigned long, dev_t>& mounts) {
    std::size_t at = 0;
    while (at < mountinfo.size()) {
        const std::size_t end = std::min(mountinfo.find('\n', at), mountinfo.size());
        const std::vector<std::string_view> fields = words_of(mountinfo.substr(at, end - at));
        at = end + 1;
        if (fields.size() < 3) {
            continue;
        }
        const std::size_t colon = fields[2].find(':');
        const auto id = number_in<unsigned long>(fields[0]);
        const auto major = number_in<unsigned>(fields[2].substr(0, colon));
        const auto minor = number_in<unsigned>(fields[2].substr(colon + 1));
        if (id && major && minor && colon != std::string_view::npos) {
            mounts[*id] = ::makedev(*major, *minor);
        }
    }
}

// What one look at the processes found.
struct process_look {
    // Every process was listed, and each was looked at or its credentials read.
    bool complete = false;
    std::unordered_map<unsigned long, dev_t> mounts;
    // The files open (not only as places) or mapped by the processes seen.
    std::unordered_set<file_key, file_key_hash> open_files;
    std::unordered_set<ino_t> open_inodes;
    // The processes whose open files could not be seen.
    std::vector<credentials> unseen;
    // Where given, only descriptors whose path ends in one of these names
    // (in lower case) are looked at closer: the files looked for, none of
    // which has another name.
    const std::unordered_set<std::string>* names = nullptr;
};

std::string in_lower_case(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Whether a descriptor whose link reads `path` may be one of `names`: a file
// shows its path (a socket, a pipe and the like show no path), whose last
// name is the one it has.
bool may_be_one_of(std::string_view path, const std::unordered_set<std::string>& names) {
    if (!path.starts_with('/')) {
        return false;
    }
    return names.contains(in_lower_case(path.substr(path.rfind('/') + 1)));
}

// Whether an error while looking at a process means only that it is gone.
bool gone(int error) {
    return error == ENOENT || error == ESRCH;
}

bool not_allowed(int error) {
    return error == EACCES || error == EPERM;
}

class process_looker {
  public:
    process_looker(int proc, process_look& look) : proc_(proc), look_(look) {}

    // False where something failed that leaves the look incomplete.
    bool look_at(std::string_view process) {
        const std::string prefix = std::string(process) + "/";
        const bool by_name = look_.names != nullptr;
        const file_descriptor descriptors(::openat(proc_,
                                                   (prefix + (by_name ? "fd" : "fdinfo")).c_str(),
                                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!descriptors.valid()) {
            return gone(errno) || (not_allowed(errno) && unseen(prefix));
        }
        bool allowed = true;
        bool failed = false;
        const bool listed = for_each_entry(descriptors.get(), [&](std::string_view name, auto) {
            if (!allowed || failed) {
                return;
            }
            std::optional<std::string> info;
            if (!by_name) {
                info = text_of(descriptors.get(), name.data(), true);
            } else {
                char path[4096];
                const ssize_t length =
                    ::readlinkat(descriptors.get(), name.data(), path, sizeof path);
                if (length >= 0 &&
                    !may_be_one_of({path, static_cast<std::size_t>(length)}, *look_.names)) {
                    return;
                }
                if (length >= 0) {
                    info = text_of(proc_, (prefix + "fdinfo/" + std::string(name)).c_str(), true);
                }
            }
            if (!info) {
                allowed = !not_allowed(errno);
                failed = allowed && !gone(errno);
                return;
            }
            failed = !add_open_file(*info, process);
        });
        if (failed || (!listed && !gone(errno))) {
            return false;
        }
        const std::optional<std::string> maps = text_of(proc_, (prefix + "maps").c_str());
        if (!allowed || (!maps && not_allowed(errno))) {
            return unseen(prefix);
        }
        if (!maps) {
            return gone(errno);
        }
        add_mapped_files(*maps);
        return true;
    }

  private:
    int proc_;
    process_look& look_;

    bool unseen(const std::string& prefix) {
        const std::optional<std::string> status = text_of(proc_, (prefix + "status").c_str());
        if (!status && gone(errno)) {
            return true;
        }
        look_.unseen.push_back(status ? credentials_in(*status) : credentials{});
        return true;
    }

    void add(dev_t device, ino_t inode) {
        look_.open_files.insert({device, inode});
        look_.open_inodes.insert(inode);
    }

    // One descriptor's /proc/<process>/fdinfo/<n>: its flags, mount and inode.
    bool add_open_file(std::string_view info, std::string_view process) {
        const auto flags = number_in<unsigned>(value_of(info, "flags"), 8);
        const auto mount = number_in<unsigned long>(value_of(info, "mnt_id"));
        const auto inode = number_in<ino_t>(value_of(info, "ino"));
        if (!flags || !mount || !inode) {
            return false;  // a kernel that does not show them
        }
        if ((*flags & O_PATH) != 0) {
            return true;
        }
        if (!look_.mounts.contains(*mount)) {
            // A mount of another mount namespace.
            const std::optional<std::string> mountinfo =
                text_of(proc_, (std::string(process) + "/mountinfo").c_str());
            if (mountinfo) {
                add_mounts(*mountinfo, look_.mounts);
            }
        }
        const auto mounted = look_.mounts.find(*mount);
        if (mounted == look_.mounts.end()) {
            look_.open_inodes.insert(*inode);  // on a device unknown: matched by inode alone
            look_.open_files.insert({static_cast<dev_t>(-1), *inode});
            return true;
        }
        add(mounted->second, *inode);
        return true;
    }

    // Each line of /proc/<process>/maps: range, permissions, offset,
    // device (major:minor, hexadecimal), inode, name.
    void add_mapped_files(std::string_view maps) {
        std::size_t at = 0;
        while (at < maps.size()) {
            const std::size_t end = std::min(maps.find('\n', at), maps.size());
            std::string_view line = maps.substr(at, end - at);
            at = end + 1;
            // Past the range, the permissions and the offset.
            for (int field = 0; field < 3 && !line.empty(); ++field) {
                line.remove_prefix(std::min(line.find(' '), line.size()));
                line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
            }
            const std::size_t colon = line.find(':');
            const std::size_t space = line.find(' ');
            if (colon == std::string_view::npos || space == std::string_view::npos ||
                colon > space) {
                continue;
            }
            const auto major = number_in<unsigned>(line.substr(0, colon), 16);
            const auto minor = number_in<unsigned>(line.substr(colon + 1, space - colon - 1), 16);
            const auto inode = number_in<ino_t>(line.substr(space + 1));
            if (major && minor && inode && *inode != 0) {
                add(::makedev(*major, *minor), *inode);
            }
        }
    }
};

// Whether process 2 is the kernel's thread kthreadd: the kernel's threads
// show only in the first PID namespace.
bool kernel_threads_show(int proc) {
    const std::optional<std::string> thread = text_of(proc, "2/stat");
    const std::size_t name_end = thread ? thread->rfind(')') : std::string::npos;
    if (name_end == std::string::npos) {
        return false;
    }
    // After the name: state, parent, group, session, terminal, its group, flags.
    const std::vector<std::string_view> fields =
        words_of(std::string_view(*thread).substr(name_end + 1));
    constexpr unsigned kernel_thread_flag = 0x00200000;
    const auto flags = fields.size() > 6 ? number_in<unsigned>(fields[6]) : std::nullopt;
    return flags && (*flags & kernel_thread_flag) != 0;
}

// Whether /proc hides other users' processes from this run (hidepid=2 or 4,
// unless the run may trace every process).
bool processes_hidden(int proc, std::string_view mounts) {
    const std::optional<std::string> self = text_of(proc, "self/status");
    if (!self) {
        return true;
    }
    constexpr std::uint64_t may_trace = 1ULL << 19;
    if ((number_in<std::uint64_t>(value_of(*self, "CapEff"), 16).value_or(0) & may_trace) != 0) {
        return false;
    }
    std::size_t at = 0;
    while (at < mounts.size()) {
        const std::size_t end = std::min(mounts.find('\n', at), mounts.size());
        const std::vector<std::string_view> fields = words_of(mounts.substr(at, end - at));
        at = end + 1;
        if (fields.size() > 4 && fields[4] == "/proc") {
            for (const char* hiding :
                 {"hidepid=2", "hidepid=4", "hidepid=invisible", "hidepid=ptraceable"}) {
                if (fields.back().find(hiding) != std::string_view::npos) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Whether /proc is the process file system of this machine's first PID
// namespace, listing every process to this run.
bool lists_every_process(int proc, std::string_view mounts) {
    struct statfs file_system {};
    constexpr long proc_super_magic = 0x9fa0;
    return ::fstatfs(proc, &file_system) == 0 && file_system.f_type == proc_super_magic &&
           kernel_threads_show(proc) && !processes_hidden(proc, mounts);
}

// Looks at every process of the machine but this one, in the order of their
// numbers, each as it is listed (a process started meanwhile has a higher
// number, and is listed too).
process_look look_at_every_process(const std::unordered_set<std::string>* names = nullptr) {
    process_look look;
    look.names = names;
    const file_descriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::optional<std::string> mounts =
        proc.valid() ? text_of(proc.get(), "self/mountinfo") : std::nullopt;
    if (!mounts || !lists_every_process(proc.get(), *mounts)) {
        return look;
    }
    add_mounts(*mounts, look.mounts);
    const std::string self = std::to_string(::getpid());
    process_looker looker(proc.get(), look);
    bool failed = false;
    const bool listed = for_each_entry(proc.get(), [&](std::string_view name, auto) {
        if (!failed && is_process_number(name) && name != self) {
            failed = !looker.look_at(name);
        }
    });
    look.complete = listed && !failed;
    return look;
}

// The mount and inode of a file open here, as /proc/self/fdinfo shows them.
std::optional<file_key> identity_of(int descriptor, process_look& look) {
    const std::optional<std::string> info =
        text_of(AT_FDCWD, ("/proc/self/fdinfo/" + std::to_string(descriptor)).c_str());
    const auto mount = info ? number_in<unsigned long>(value_of(*info, "mnt_id")) : std::nullopt;
    const auto inode = info ? number_in<ino_t>(value_of(*info, "ino")) : std::nullopt;
    if (!mount || !inode) {
        return std::nullopt;
    }
    if (!look.mounts.contains(*mount)) {
        if (const std::optional<std::string> mounts = text_of(AT_FDCWD, "/proc/self/mountinfo")) {
            add_mounts(*mounts, look.mounts);
        }
    }
    const auto mounted = look.mounts.find(*mount);
    if (mounted == look.mounts.end()) {
        return std::nullopt;
    }
    return file_key{mounted->second, *inode};
}

// Whether a process that `look` could not see could write the file.
bool unseen_writer_of(const process_look& look, const permissions& file) {
    for (const credentials& process : look.unseen) {
        if (could_write(process, file)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> access_list_of(int descriptor) {
    char list[4096];
    const ssize_t size = ::fgetxattr(descriptor, "system.posix_acl_access", list, sizeof list);
    if (size >= 0) {
        return std::string(list, static_cast<std::size_t>(size));
    }
    return errno == ENODATA || errno == ENOTSUP ? std::optional<std::string>("") : std::nullopt;
}

// ---- Watching files ------------------------------------------------------------------

// The watches on the files of this run where leases are not offered. An open
// of a watched file shows as an event (on its inode, through any name); the
// program's own opens are counted apart. A file watched before the last look
// at the processes is covered: whoever opened it before its watch was seen
// by the look, whoever opened it since shows as an event.
class watcher {
  public:
    struct entry {
        int watch;
        long events_before;   // the watch's opens when the entry was made
        long changes_before;  // and its renames, links and changes of attributes
        long own_opens = 0;
        unsigned looks_before;  // the looks done when the entry was made
        // A file a look is for, by its name in its folder and its number of
        // names (the look reads closer only descriptors of such a name).
        bool looked_for = false;
        std::string name;
        nlink_t names = 0;
    };

    static watcher& instance() {
        static watcher the_watcher;
        return the_watcher;
    }

    // The entry of an open file, watched from now on if it was not; nothing
    // where it cannot be watched.
    entry* watch(int descriptor, const struct stat& status) {
        return watch_name(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), status, 0);
    }

    entry* find(const struct stat& status) {
        const auto found = entries_.find({status.st_dev, status.st_ino});
        return found == entries_.end() ? nullptr : &found->second;
    }

    // Watches every regular file of `folder`, so that one look serves them.
    void watch_folder(int folder) {
        const file_descriptor listing(
            ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
        if (!listing.valid()) {
            return;
        }
        const std::string prefix = "/proc/self/fd/" + std::to_string(folder) + "/";
        bool room = true;
        for_each_entry(listing.get(), [&](std::string_view name, unsigned char type) {
            struct stat status {};
            if (!room || !(type == DT_REG || type == DT_UNKNOWN) ||
                ::fstatat(folder, name.data(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode)) {
                return;
            }
            entry* file = find(status);
            if (file == nullptr) {
                file = watch_name((prefix + std::string(name)).c_str(), status, IN_DONT_FOLLOW);
                room = file != nullptr || errno != ENOSPC;
            }
            if (file != nullptr) {
                file->looked_for = true;
                file->name = name;
                file->names = status.st_nlink;
            }
        });
    }

    // Whether the file was renamed, linked or given other attributes since
    // its entry was made: its name may not be the one it is looked for by.
    bool changed(const entry& file) {
        take_events();
        return overflowed_ || changes_[file.watch] > file.changes_before;
    }

    bool covered(const entry& file) const { return looks_done_ > file.looks_before; }

    const process_look& look() {
        // By name where every file looked for has the one name it was seen under.
        names_.clear();
        bool by_name = true;
        for (const auto& [identity, file] : entries_) {
            if (file.looked_for) {
                by_name = by_name && !file.name.empty() && file.names == 1;
                names_.insert(in_lower_case(file.name));
            }
        }
        last_look_ = look_at_every_process(by_name ? &names_ : nullptr);
        ++looks_done_;
        return last_look_;
    }

    process_look& last_look() { return last_look_; }

    // Opens of the file by other processes since its entry was made.
    long foreign_opens(const entry& file) {
        take_events();
        if (overflowed_) {
            return 1'000'000;  // events were lost: any of them may be an open
        }
        return opens_[file.watch] - file.events_before - file.own_opens;
    }

  private:
    int notifications_ = -1;
    std::map<std::pair<dev_t, ino_t>, entry> entries_;
    std::unordered_set<std::string> names_;
    std::unordered_map<int, long> opens_;
    std::unordered_map<int, long> changes_;
    bool overflowed_ = false;
    unsigned looks_done_ = 0;
    process_look last_look_;

    entry* watch_name(const char* path, const struct stat& status, std::uint32_t flags) {
        if (notifications_ < 0) {
            notifications_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
        const int watch = notifications_ < 0
                              ? -1
                              : ::inotify_add_watch(notifications_, path,
                                                    IN_OPEN | IN_ATTRIB | IN_MOVE_SELF | flags);
        if (watch < 0) {
            return nullptr;
        }
        take_events();
        const entry fresh{watch, opens_[watch], changes_[watch], 0, looks_done_, false, {}, 0};
        const auto [found, made] = entries_.try_emplace({status.st_dev, status.st_ino}, fresh);
        if (!made && found->second.watch != watch) {
            found->second = fresh;
        }
        return &found->second;
    }

    void take_events() {
        alignas(inotify_event) char buffer[16384];
        while (true) {
            const ssize_t got = ::read(notifications_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return;
            }
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & IN_Q_OVERFLOW) != 0) {
                    overflowed_ = true;
                } else if ((event->mask & IN_OPEN) != 0) {
                    ++opens_[event->wd];
                } else if ((event->mask & (IN_ATTRIB | IN_MOVE_SELF)) != 0) {
                    ++changes_[event->wd];
                }
            }
        }
    }
};

}  // namespace

void opened_here(const struct stat& status) {
    if (watcher::entry* file = watcher::instance().find(status)) {
        ++file->own_opens;
    }
}

opener_watch::opener_watch(int descriptor, int folder) : descriptor_(descriptor), folder_(folder) {
    struct stat status {};
    watcher& files = watcher::instance();
    const watcher::entry* file =
        ::fstat(descriptor_, &status) == 0 ? files.watch(descriptor_, status) : nullptr;
    if (file != nullptr) {
        watch_ = file->watch;
        foreign_opens_at_start_ = files.foreign_opens(*file);
    }
}

bool opener_watch::opened_since() const {
    struct stat status {};
    watcher& files = watcher::instance();
    const watcher::entry* file = ::fstat(descriptor_, &status) == 0 ? files.find(status) : nullptr;
    return file == nullptr || file->watch != watch_ ||
           files.foreign_opens(*file) > foreign_opens_at_start_;
}

openers opener_watch::others() const {
    struct stat status {};
    watcher& files = watcher::instance();
    watcher::entry* file = ::fstat(descriptor_, &status) == 0 ? files.find(status) : nullptr;
    if (file == nullptr || file->watch != watch_) {
        return openers::unseen;
    }
    if (!files.covered(*file)) {
        file->looked_for = true;
        if (folder_ >= 0) {
            files.watch_folder(folder_);
        }
        files.look();
    }
    if (files.foreign_opens(*file) > 0 || files.changed(*file)) {
        return openers::seen;
    }
    process_look& look = files.last_look();
    const std::optional<file_key> identity = identity_of(descriptor_, look);
    if (!identity) {
        return openers::unseen;
    }
    if (look.open_files.contains(*identity) ||
        look.open_files.contains({static_cast<dev_t>(-1), identity->inode})) {
        return openers::seen;
    }
    if (!look.complete) {
        return openers::unseen;
    }
    if (!look.unseen.empty() &&
        unseen_writer_of(
            look, {status.st_uid, status.st_gid, status.st_mode, access_list_of(descriptor_)})) {
        return openers::unseen;
    }
    return openers::none;
}

hold_against_writers::hold_against_writers(int descriptor, int folder) : descriptor_(descriptor) {
    // Breaking a lease signals its holder (SIGIO), which must not end the program.
    static const bool break_signal_ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
    (void)break_signal_ignored;
    retry_while_in_use([&] {
        if (::fcntl(descriptor_, F_SETLEASE, F_WRLCK) == 0) {
            state_ = state::held;
        } else if (errno == EAGAIN || errno == EBUSY) {
            state_ = state::in_use;
        } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
            state_ = state::not_offered;
        } else {
            state_ = state::refused;
        }
        return state_ != state::in_use;
    });
    if (state_ == state::not_offered) {
        watch_.emplace(descriptor_, folder);
    }
}

hold_against_writers::~hold_against_writers() {
    if (state_ == state::held) {
        ::fcntl(descriptor_, F_SETLEASE, F_UNLCK);
    }
}

bool hold_against_writers::broken() const {
    if (state_ == state::held) {
        return ::fcntl(descriptor_, F_GETLEASE) != F_WRLCK;
    }
    return state_ == state::not_offered && watch_->opened_since();
}

bool opened_by_another_process(const struct stat& status) {
    const process_look look = look_at_every_process();
    return !look.complete || look.open_inodes.contains(status.st_ino) ||
           unseen_writer_of(look, {status.st_uid, status.st_gid, status.st_mode, std::nullopt});
}

}  // namespace platform::posix
