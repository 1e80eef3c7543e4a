// What a file carries besides its bytes and times, and giving it to the new
// file, each thing at its moment:
//
//   what                                        | given to the new file
//   --------------------------------------------+---------------------------------
//   inode flags (chattr), extended flags, project| before the content: some take
//     ID, extent size hints                      |   effect only on an empty file
//   owner and group                              | after the content, as a write
//   extended attributes: the ACL, user.*,        |   clears the set-ID bits and
//     file capabilities, trusted.*, security.*   |   file capabilities; the
//   permissions with their set-ID bits           |   permissions last of all
//   (nothing)                                    | right before the swap
//   any of the above that another program        | in the swap (carry_changes),
//     changed on the old file meanwhile          |   field by field
#pragma once

#include <linux/fs.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::posix {

// What the extended form of the inode flags carries that a new file can be
// given (XFS first, others since).
struct extended_flags {
    unsigned flags = 0;  // those without an inode flag of their own
    unsigned project = 0;
    unsigned extent_size = 0;
    unsigned copy_on_write_extent_size = 0;
    bool operator==(const extended_flags&) const = default;
};

struct carried_attributes {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t permissions = 0;  // with the set-ID and sticky bits
    int inode_flags = 0;     // those a new file can be given
    // Where the file system has the extended form.
    std::optional<extended_flags> extended;
    // Name and value, in the order the system lists them.
    std::vector<std::pair<std::string, std::string>> extended_attributes;
    bool operator==(const carried_attributes&) const = default;
};

// What the open file carries; nothing when it cannot all be read.
[[nodiscard]] std::optional<carried_attributes> carried_attributes_of(int descriptor);

// Whether a file or its folder has a flag under which no name could be
// removed again, or the file could not be replaced (append-only, immutable,
// fs-verity).
bool unreplaceable(int folder, int file);

[[nodiscard]] bool carry_before_the_content(const carried_attributes& carried, int descriptor);

// Exactly: a folder's default ACL, which every new file in it gets, never
// replaces the file's own permissions. Attributes that every owner can set
// (user.*, the access ACL) and file capabilities must come over; others
// (trusted.*, security.*) come over where the system lets this program set
// them.
[[nodiscard]] bool carry_after_the_content(const carried_attributes& carried, int descriptor);

// What changed on one file between `before` and `now` (another program
// changed the old file in the moment before the swap; or the new one, under
// the name, before the swap was undone) is given to the open file
// `descriptor` too, field by field, its permissions included; nothing else
// is touched, so a change made to that file meanwhile stays, where the
// other file's same field did not change.
[[nodiscard]] bool carry_changes(const carried_attributes& before, const carried_attributes& now,
                                 int descriptor);

// What one file carries now (`now`, which was `before`), but for each field
// that the other file's changed from `other_before` to `other_now`: that one
// as it was (`before`'s). Handed to carry_changes with `before`, it gives the
// other file what changed on this one alone.
[[nodiscard]] carried_attributes changes_of_its_own(const carried_attributes& before,
                                                    carried_attributes now,
                                                    const carried_attributes& other_before,
                                                    const carried_attributes& other_now);

}  // namespace platform::posix
