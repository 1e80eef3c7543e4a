// What a run carries from one file to the next on Linux (see
// platform::run_state).
#pragma once

#include <map>
#include <set>

#include "platform/files.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/locate_file.h"

namespace platform {
namespace posix {

// What the reads of a run have shown of where the files are.
struct run_reads {
    // A file was not all in memory when its read began: the next files are
    // asked for ahead of their turn (see read_ahead).
    bool wait_for_the_disk = false;
    // Whether the file system tells what of a file is in memory (RWF_NOWAIT).
    bool in_memory_alone_offered = true;
};

}  // namespace posix

struct run_state::of_system {
    // The folder the run works in, opened when the run begins.
    posix::working_folder working_folder;
    // The folders where files were replaced, each once, open until they are
    // flushed at the end of the run.
    std::map<file_identity, posix::file_descriptor> folders_of_replaced_files;
    // The folders looked into for leftovers so far.
    std::set<file_identity> folders_looked_into;
    posix::run_reads reads;
};

}  // namespace platform
