// What a file carries besides its bytes and times on Windows, and giving it
// to the new file, as ReplaceFileW would: the access list and whether it is
// protected from inheritance, the owner and group (where this user may set
// them), the attributes, the creation time, compression, encryption, and the
// named streams (a "downloaded from the internet" mark, say).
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
std::optional<carried_attributes> carried_attributes_of(HANDLE file);

// After the content: the access list exactly (the new file, in the same
// folder, usually has it already, and then nothing is set: under Wine setting
// it anyway would widen the Unix permissions); the owner and group where this
// user may set them.
bool carry_security(const carried_attributes& old_file, HANDLE new_file);

// Just before the swap: compression, encryption (which must match), the
// attributes and the creation time.
bool carry_attributes_and_creation_time(const carried_attributes& old_file, HANDLE new_file);

// After the swap: what changed on the old file between `before` and `now`
// is given to the new file too; nothing else is touched.
bool carry_changes(const carried_attributes& before, const carried_attributes& now,
                   HANDLE new_file);

// A named stream: its name as the system lists it (":Zone.Identifier:$DATA")
// and its content.
struct named_stream {
    std::wstring name;
    std::string content;
};

// The named streams of the file at `path` (open as `file`) besides its
// content; nothing when they cannot all be read; none where the volume has
// none.
std::optional<std::vector<named_stream>> named_streams_of(HANDLE file, const std::wstring& path);

bool write_named_streams(const std::wstring& path, const std::vector<named_stream>& streams);

}  // namespace platform::windows
