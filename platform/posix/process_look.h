// One look at every process of this machine, for where the file system offers
// no leases: which files they have open or mapped, by device and inode, and
// whose open files this run could not see, with who could write a file. The
// look reads only what /proc makes of what the kernel holds; it never reaches
// another process's open files themselves, so a stalled mount elsewhere
// cannot stop it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace platform::posix {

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

// A file's owner, group, permissions and access ACL (as the system's
// extended attribute holds it; empty where it has none; nothing where it
// could not be read).
struct permissions {
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::optional<std::string> access_list;
};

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

std::string in_lower_case(std::string_view name);

// Looks at every process of the machine but this one, in the order of their
// numbers, each as it is listed (a process started meanwhile has a higher
// number, and is listed too). Where `names` is given, see process_look::names.
process_look look_at_every_process(const std::unordered_set<std::string>* names = nullptr);

// The mount and inode of a file open here, as /proc/self/fdinfo shows them.
std::optional<file_key> identity_of(int descriptor, process_look& look);

// Whether a process that `look` could not see could write the file.
bool unseen_writer_of(const process_look& look, const permissions& file);

// The file's access ACL as its extended attribute holds it: empty where it
// has none, nothing where it could not be read.
std::optional<std::string> access_list_of(int descriptor);

}  // namespace platform::posix
