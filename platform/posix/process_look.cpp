#include "platform/posix/process_look.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/posix/file_descriptor.h"
#include "platform/posix/folder_entries.h"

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
        const ssize_t got =
            retried_on_interruption([&] { return ::read(file.get(), buffer, sizeof buffer); });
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

// ---- One look at every process ----------------------------------------------------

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

}  // namespace

std::string in_lower_case(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

process_look look_at_every_process(const std::unordered_set<std::string>* names) {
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

}  // namespace platform::posix
