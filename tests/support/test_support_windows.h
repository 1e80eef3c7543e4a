// What the Windows end-to-end tests need beside test_support.h: where the
// test tools are, starting them, and the system's own view of a file's
// security.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/windows/handle.h"

namespace test_support {

using platform::windows::handle;

// A process started with `command_line` in `folder` (the test's own where
// empty), its standard input and its standard output and error on pipes of
// the test's. Throws where it cannot be started.
struct child_process {
    child_process(std::wstring command_line, const std::filesystem::path& folder = {});

    handle process;
    handle input;   // the writing end of its standard input
    handle output;  // the reading end of its standard output and error
};

// The folder of the test programs and their tools (the call stopper, the
// poker client stand-in), whichever program is tested.
std::filesystem::path test_tools_folder();

// The file's access list in the system's text form (SDDL), as any program
// reads it; "(unreadable)" where it cannot be read.
std::wstring access_list_of(const std::filesystem::path& file);

// Sets the file's access list from the text form; ERROR_SUCCESS, or why not.
DWORD set_access_list(const std::filesystem::path& file, const std::wstring& list);

// An access list that a new file never has: full access for the system and
// the file's owner, reading and writing for everybody; nothing where the
// owner cannot be read. A grant, not a restriction: Wine keeps an access list
// as the file's mode bits and loses its protection from inheritance, so there
// a list that takes away the reading that the folder gives everybody gets it
// back with any repair, whatever the moment.
std::optional<std::wstring> everybody_may_write(const std::filesystem::path& file);

// The running user's security identifier as text ("S-1-5-21-..."), for an
// access list that names its owner as the system knows the owner (under
// Wine "OW", the owner's rights, maps to no Unix permission of the owner's).
std::wstring running_user_sid();

}  // namespace test_support
