// What a file carries besides its bytes and times, and giving it to the new
// file: the owner and group, the permissions with their set-ID bits, the
// extended attributes (the ACL among them) and the inode flags (chattr),
// with the project ID and the flags of the extended form.
#pragma once

#include <linux/fs.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace platform::posix {

struct carried_attributes {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t permissions = 0;  // with the set-ID and sticky bits
    int inode_flags = 0;     // those a new file can be given
    // Flags, project and hints of the extended form, where the file system has it.
    std::optional<std::tuple<unsigned, unsigned, unsigned, unsigned>> extended_flags;
    // Name and value, in the order the system lists them.
    std::vector<std::pair<std::string, std::string>> extended_attributes;
    bool operator==(const carried_attributes&) const = default;
};

// What the open file carries; nothing when it cannot all be read.
std::optional<carried_attributes> carried_attributes_of(int descriptor);

// Whether a file or its folder has a flag under which no name could be
// removed again, or the file could not be replaced (append-only, immutable,
// fs-verity).
bool unreplaceable(int folder, int file);

// Before the content: the inode flags, some of which (no copy-on-write, the
// realtime device, extent size hints) take effect only on an empty file.
bool carry_inode_flags(const carried_attributes& old_file, int new_file);

// After the content, as a write clears the set-ID bits and file capabilities:
// the owner and group, the extended attributes, then the permissions, exactly.
// A folder's default ACL, which every new file in it gets, never replaces the
// file's own permissions. Attributes that every owner can set (user.*, the
// access ACL) and file capabilities must come over; others (trusted.*,
// security.*) come over where the system lets this program set them.
bool carry_owner_attributes_and_permissions(const carried_attributes& old_file, int new_file);

// After the swap: what changed on the old file between `before` and `now`
// (another program changed it in the moment before the swap) is given to the
// new file too, field by field, its permissions included; nothing else is
// touched, so a change made to the new file under its name stays, where the
// old file's same field did not change meanwhile.
bool carry_changes(const carried_attributes& before, const carried_attributes& now, int new_file);

}  // namespace platform::posix
