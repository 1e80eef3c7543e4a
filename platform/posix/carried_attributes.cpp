#include "platform/posix/carried_attributes.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::posix {
namespace {

// Inode flags that make a name impossible to remove or replace, or a file
// that could not be replaced by another (fs-verity).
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
    return ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 ? flags : 0;
}

std::optional<fsxattr> extended_flags_of(int descriptor) {
    fsxattr attributes{};
    if (::ioctl(descriptor, FS_IOC_FSGETXATTR, &attributes) != 0) {
        return std::nullopt;
    }
    return attributes;
}

extended_flags carried_part_of(const fsxattr& attributes) {
    return {attributes.fsx_xflags & carried_extended_flags, attributes.fsx_projid,
            attributes.fsx_extsize, attributes.fsx_cowextsize};
}

// Attributes that must come over exactly: those every owner can set (the
// user's own and the access ACL), and file capabilities, without which a
// repaired program file would lose what it may do.
bool must_be_carried(const std::string& name) {
    return name.starts_with("user.") || name == "system.posix_acl_access" ||
           name == "security.capability";
}

// The names, each ended by a NUL byte in the system's list; nothing on failure.
// Most files have no attributes or a few: one call does for them.
std::optional<std::vector<std::string>> extended_attribute_names_of(int descriptor) {
    std::vector<char> names(1024);
    while (true) {
        const ssize_t got = ::flistxattr(descriptor, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno == ENOTSUP) {
            return std::vector<std::string>();
        }
        const ssize_t size = errno == ERANGE ? ::flistxattr(descriptor, nullptr, 0) : -1;
        if (size < 0) {
            return std::nullopt;
        }
        names.resize(static_cast<std::size_t>(size) + 1);
    }
    std::vector<std::string> result;
    for (auto begin = names.begin(); begin != names.end();) {
        const auto end = std::find(begin, names.end(), '\0');
        if (end != begin) {
            result.emplace_back(begin, end);
        }
        begin = end == names.end() ? end : end + 1;
    }
    return result;
}

// The value; nothing when it is gone (removed meanwhile) or unreadable.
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

[[nodiscard]] bool set_extended_attribute(int descriptor, const std::string& name,
                                          const std::string& value) {
    return ::fsetxattr(descriptor, name.c_str(), value.data(), value.size(), 0) == 0 ||
           !must_be_carried(name);
}

[[nodiscard]] bool remove_extended_attribute(int descriptor, const std::string& name) {
    return ::fremovexattr(descriptor, name.c_str()) == 0 || errno == ENODATA ||
           !must_be_carried(name);
}

[[nodiscard]] bool set_inode_flags(int wanted, int descriptor) {
    const int present = inode_flags_of(descriptor);
    if ((present & carried_flags) == wanted) {
        return true;
    }
    int flags = (present & ~carried_flags) | wanted;
    return ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0 &&
           (inode_flags_of(descriptor) & carried_flags) == wanted;
}

[[nodiscard]] bool set_extended_flags(const extended_flags& wanted, int descriptor) {
    std::optional<fsxattr> attributes = extended_flags_of(descriptor);
    if (!attributes) {
        return false;
    }
    if (carried_part_of(*attributes) == wanted) {
        return true;
    }
    attributes->fsx_xflags = (attributes->fsx_xflags & ~carried_extended_flags) | wanted.flags;
    attributes->fsx_projid = wanted.project;
    attributes->fsx_extsize = wanted.extent_size;
    attributes->fsx_cowextsize = wanted.copy_on_write_extent_size;
    if (::ioctl(descriptor, FS_IOC_FSSETXATTR, &*attributes) != 0) {
        return false;
    }
    attributes = extended_flags_of(descriptor);
    return attributes && carried_part_of(*attributes) == wanted;
}

// The permissions of the new file, exactly, with its owner and group as they
// must be by then; the system may refuse some bits silently, hence the look
// afterwards.
// Set after the owner, as a change of owner clears the set-ID bits.
[[nodiscard]] bool set_permissions(const carried_attributes& wanted, int descriptor) {
    struct stat status {};
    return ::fchmod(descriptor, wanted.permissions) == 0 && ::fstat(descriptor, &status) == 0 &&
           status.st_uid == wanted.owner && status.st_gid == wanted.group &&
           (status.st_mode & 07777) == wanted.permissions;
}

const std::string* value_in(const carried_attributes& attributes, const std::string& name) {
    for (const auto& [present, value] : attributes.extended_attributes) {
        if (present == name) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<carried_attributes> carried_attributes_of(int descriptor) {
    struct stat status {};
    const std::optional<std::vector<std::string>> names = extended_attribute_names_of(descriptor);
    if (::fstat(descriptor, &status) != 0 || !names) {
        return std::nullopt;
    }
    carried_attributes attributes;
    attributes.owner = status.st_uid;
    attributes.group = status.st_gid;
    attributes.permissions = status.st_mode & 07777;
    attributes.inode_flags = inode_flags_of(descriptor) & carried_flags;
    if (const std::optional<fsxattr> extended = extended_flags_of(descriptor)) {
        attributes.extended = carried_part_of(*extended);
    }
    for (const std::string& name : *names) {
        std::optional<std::string> value = extended_attribute_of(descriptor, name);
        if (value) {
            attributes.extended_attributes.emplace_back(name, std::move(*value));
        } else if (errno != ENODATA && must_be_carried(name)) {
            return std::nullopt;
        }
    }
    return attributes;
}

bool unreplaceable(int folder, int file) {
    return ((inode_flags_of(folder) | inode_flags_of(file)) & unreplaceable_flags) != 0;
}

bool carry_before_the_content(const carried_attributes& carried, int descriptor) {
    return set_inode_flags(carried.inode_flags, descriptor) &&
           (!carried.extended || set_extended_flags(*carried.extended, descriptor));
}

bool carry_after_the_content(const carried_attributes& carried, int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 ||
        ((status.st_uid != carried.owner || status.st_gid != carried.group) &&
         ::fchown(descriptor, carried.owner, carried.group) != 0)) {
        return false;
    }
    for (const auto& [name, value] : carried.extended_attributes) {
        if (!set_extended_attribute(descriptor, name, value)) {
            return false;
        }
    }
    // Nothing the old file lacks, such as the default ACL of the folder.
    const std::optional<std::vector<std::string>> new_names =
        extended_attribute_names_of(descriptor);
    if (!new_names) {
        return false;
    }
    for (const std::string& name : *new_names) {
        if (must_be_carried(name) && value_in(carried, name) == nullptr &&
            !remove_extended_attribute(descriptor, name)) {
            return false;
        }
    }
    return set_permissions(carried, descriptor);
}

bool carry_changes(const carried_attributes& before, const carried_attributes& now,
                   int descriptor) {
    struct stat own {};
    if (before == now) {
        return true;
    }
    // The new file's own permissions, which a change of owner below would
    // take the set-ID bits from.
    if (::fstat(descriptor, &own) != 0) {
        return false;
    }
    if (before.inode_flags != now.inode_flags && !set_inode_flags(now.inode_flags, descriptor)) {
        return false;
    }
    if (before.extended != now.extended && now.extended &&
        !set_extended_flags(*now.extended, descriptor)) {
        return false;
    }
    const bool owner_changed = before.owner != now.owner || before.group != now.group;
    if (owner_changed && ::fchown(descriptor, now.owner, now.group) != 0) {
        return false;
    }
    for (const auto& [name, value] : now.extended_attributes) {
        const std::string* earlier = value_in(before, name);
        if ((earlier == nullptr || *earlier != value) &&
            !set_extended_attribute(descriptor, name, value)) {
            return false;
        }
    }
    for (const auto& [name, value] : before.extended_attributes) {
        if (value_in(now, name) == nullptr && !remove_extended_attribute(descriptor, name)) {
            return false;
        }
    }
    // The permissions last, as a change of owner clears the set-ID bits and an
    // ACL sets the group's bits: the old file's where they changed there, and
    // otherwise the new file's own, set again only where a change of owner
    // cleared some of them. So too the owner: the new file's own where the
    // old file's stayed.
    if (before.permissions == now.permissions && !owner_changed) {
        return true;
    }
    carried_attributes wanted = now;
    if (!owner_changed) {
        wanted.owner = own.st_uid;
        wanted.group = own.st_gid;
    }
    if (before.permissions == now.permissions) {
        wanted.permissions = own.st_mode & 07777;
    }
    return set_permissions(wanted, descriptor);
}

carried_attributes changes_of_its_own(const carried_attributes& before, carried_attributes now,
                                      const carried_attributes& other_before,
                                      const carried_attributes& other_now) {
    if (other_before.owner != other_now.owner || other_before.group != other_now.group) {
        now.owner = before.owner;
        now.group = before.group;
    }
    if (other_before.permissions != other_now.permissions) {
        now.permissions = before.permissions;
    }
    if (other_before.inode_flags != other_now.inode_flags) {
        now.inode_flags = before.inode_flags;
    }
    if (other_before.extended != other_now.extended) {
        now.extended = before.extended;
    }
    // An attribute that the other file got, lost or changed: this one's as
    // it was, or none where it had none.
    const auto changed_on_the_other = [&](const std::string& name) {
        const std::string* was = value_in(other_before, name);
        const std::string* is = value_in(other_now, name);
        return (was == nullptr) != (is == nullptr) || (was != nullptr && *was != *is);
    };
    std::erase_if(now.extended_attributes,
                  [&](const auto& attribute) { return changed_on_the_other(attribute.first); });
    for (const auto& [name, value] : before.extended_attributes) {
        if (changed_on_the_other(name)) {
            now.extended_attributes.emplace_back(name, value);
        }
    }
    return now;
}

}  // namespace platform::posix
