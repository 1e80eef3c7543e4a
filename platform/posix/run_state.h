// What a run carries from one file to the next on Linux (see
// platform::run_state).
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <utility>

#include "platform/files.h"
#include "platform/posix/file_descriptor.h"

namespace platform {

struct run_state::of_system {
    // The folders where files were replaced, each once, by device and inode,
    // open until they are flushed at the end of the run.
    std::map<std::pair<dev_t, ino_t>, posix::file_descriptor> folders_of_replaced_files;
    // The folders looked into for leftovers so far, by device and inode.
    std::set<std::pair<dev_t, ino_t>> folders_looked_into;
};

}  // namespace platform
