// Where a name of the working folder leads, on Windows: the file itself,
// through any symbolic links and junctions, by a full path.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/replacement_steps.h"
#include "platform/windows/handle.h"

namespace platform::windows {

// A name of the working folder as a full path to which neither the length
// limit of 260 characters nor the reserved device names (CON, NUL, COM1 and
// the like, with any extension) apply: "\\?\C:\..." or "\\?\UNC\server\...".
// An absolute path is taken as it is; a relative one with a folder part, a
// drive or a stream (a colon) is no name of the working folder, and gets an
// empty path, which opens nothing.
std::wstring full_path_of(const std::filesystem::path& name_of_file);

struct located_file {
    handle file;  // open for its attributes and security only
    BY_HANDLE_FILE_INFORMATION information{};
    file_snapshot snapshot;
    std::wstring path;  // the final one, "\\?\..."
};

struct location {
    location_problem problem = location_problem::missing;
    located_file file;  // when there is no problem
};

// The regular file that the name finally leads to, through any links (which
// Windows lets only a user with the right to make them plant).
[[nodiscard]] location locate_file(const std::filesystem::path& name_of_file);

[[nodiscard]] std::optional<BY_HANDLE_FILE_INFORMATION> information_of(HANDLE file);
file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& information);
// Nothing when the file's information cannot be had.
std::optional<file_identity> identity_of(HANDLE file);
// Nothing when the change time cannot be had.
[[nodiscard]] std::optional<file_snapshot> snapshot_of(
    HANDLE file, const BY_HANDLE_FILE_INFORMATION& information);
[[nodiscard]] std::optional<file_snapshot> snapshot_of(HANDLE file);
bool is_plain_file(HANDLE file, const BY_HANDLE_FILE_INFORMATION& information);

// Whether `file`, opened by `full_path` (a name in a folder, "\\?\..."), is
// the entry of that name itself, not a file that a link there leads to: its
// path on its volume is its folder's and then the name, on the folder's
// volume. (Wine shows a Linux symbolic link as no link at all, and opens what
// it leads to even when asked to open the link itself.)
bool is_the_entry_itself(HANDLE file, const std::wstring& full_path);

// The file at `path` opened for its attributes and security only, sharing
// everything: in nobody's way, and not counted by the sharing rules, which
// look at access to the data and deletion.
[[nodiscard]] handle opened_for_a_look(const std::wstring& path);

// Whether `path` (still) leads to the file `identity` names.
[[nodiscard]] bool name_leads_to(const std::wstring& path, const file_identity& identity);

// The folder part of a path, with its last separator.
std::wstring folder_of(const std::wstring& path);

}  // namespace platform::windows
