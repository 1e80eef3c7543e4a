// What a file carries besides its bytes and times on Windows, and giving it
// to the new file, as ReplaceFileW would, each thing at its moment:
//
//   what                                        | given to the new file
//   --------------------------------------------+---------------------------------
//   named streams (a "downloaded from the       | when it is made, before its
//     internet" mark, say)                      |   content (see below)
//   access list, whether it is protected from   | after the content
//     inheritance; owner and group where this   |
//     user may set them                         |
//   attributes, creation time, compression,     | right before the swap, as the
//     encryption                                |   new file is hidden until then
//   any of the above but the named streams that | in the swap (carry_changes);
//     another program changed on the old file   |   the read-only attribute
//     meanwhile                                 |   only after the rename: a
//                                               |   file made read-only before
//                                               |   it is left alone
//
// Named streams are not in carried_attributes: they are content, read by the
// file's path rather than through a handle, and written when the new file is
// made (a file marked for deletion, as the new one is from then on, opens no
// stream). A stream that another program writes after the read changes the
// file's change time, which the last checks compare, so the file is left
// alone; only one written in the microseconds between the last checks and
// the swap (sharing is per stream, so the hold does not keep its writer out)
// is not carried.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::windows {

struct carried_attributes {
    // The parts of the security descriptor, as bytes.
    std::vector<unsigned char> owner;
    std::vector<unsigned char> group;
    std::vector<unsigned char> access_list;  // empty where there is none (everyone may)
    bool access_list_protected = false;
    DWORD attributes = 0;
    std::int64_t creation_time = 0;
    bool operator==(const carried_attributes&) const = default;
};

// What the open file carries (it must be open for READ_CONTROL and its
// attributes); nothing when it cannot be read.
[[nodiscard]] std::optional<carried_attributes> carried_attributes_of(HANDLE file);

// The access list exactly (the new file, in the same folder, usually has it
// already, and then nothing is set: under Wine setting it anyway would widen
// the Unix permissions); the owner and group where this user may set them.
[[nodiscard]] bool carry_after_the_content(const carried_attributes& carried, HANDLE new_handle);

// Compression, encryption (which must match), the attributes and the creation
// time.
[[nodiscard]] bool carry_right_before_the_swap(const carried_attributes& carried,
                                               HANDLE new_handle);

// What changed on the old file between `before` and `now` is given to the new
// file too, the attributes (the read-only one among them) first, and the
// access list, owner and group as carry_after_the_content gives them: only
// where the new file's own differ. Nothing else is touched.
[[nodiscard]] bool carry_changes(const carried_attributes& before, const carried_attributes& now,
                                 HANDLE new_handle);

// A named stream: its name as the system lists it (":Zone.Identifier:$DATA")
// and its content.
struct named_stream {
    std::wstring name;
    std::string content;
};

// The named streams of the file at `path` (open as `file`) besides its
// content; nothing when they cannot all be read; none where the volume has
// none.
[[nodiscard]] std::optional<std::vector<named_stream>> named_streams_of(HANDLE file,
                                                                        const std::wstring& path);

[[nodiscard]] bool write_named_streams(const std::wstring& path,
                                       const std::vector<named_stream>& streams);

}  // namespace platform::windows
