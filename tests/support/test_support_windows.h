// What the Windows end-to-end tests need beside test_support.h: where the
// test tools are, and the system's own view of a file's security.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// The folder of the test programs and their tools (the call stopper, the
// poker client stand-in), whichever program is tested.
std::filesystem::path test_tools_folder();

// The file's access list in the system's text form (SDDL), as any program
// reads it; "(unreadable)" where it cannot be read.
std::wstring access_list_of(const std::filesystem::path& file);

}  // namespace test_support
