// What a run carries from one file to the next on Linux (see
// platform::run_state).
#pragma once

#include <map>
#include <set>

#include "platform/files.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/locate_file.h"

namespace platform {

struct run_state::of_system {
    // The folder the run works in, opened when the run begins.
    posix::working_folder working_folder;
    // The folders where files were replaced, each once, open until they are
    // flushed at the end of the run.
    std::map<file_identity, posix::file_descriptor> folders_of_replaced_files;
    // The folders looked into for leftovers so far.
    std::set<file_identity> folders_looked_into;
};

}  // namespace platform
