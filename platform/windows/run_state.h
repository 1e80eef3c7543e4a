// What a run carries from one file to the next on Windows (see
// platform::run_state).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/files.h"

namespace platform {

struct run_state::of_system {
    // The folders where files were replaced, each once, by their full paths.
    std::set<std::wstring> folders_of_replaced_files;
    // Per volume (file_identity::volume): whether renames with POSIX
    // semantics are offered, once that was found out.
    std::map<std::uint64_t, bool> renames_with_posix_semantics_of_volumes;
};

}  // namespace platform
