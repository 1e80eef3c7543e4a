// What a run carries from one file to the next on Linux (see
// platform::run_state).
#pragma once

#include <map>
#include <optional>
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

// A folder the run works in (reads, makes or removes files in), held
// against other runs from the first time the run works there until it lets
// other runs in at its end (see hold_folder_against_other_runs).
struct folder_of_the_run {
    file_descriptor held;      // open for reading; it holds the folder
    folder_facts facts;        // for the rule on names (names_kept_by_this_user)
    bool looked_into = false;  // what killed runs left there is gone
    bool replaced_in = false;  // a file was replaced there: flushed at the end
    // Whether an overlay's layer holds it, once that was looked at.
    std::optional<bool> in_an_overlay_layer;
};

}  // namespace posix

struct run_state::of_system {
    of_system();

    // The folder the run works in, opened and held when the run begins.
    posix::working_folder working_folder;
    // Every folder the run works in, the working folder among them, by
    // identity, each open and held until the end of the run.
    std::map<file_identity, posix::folder_of_the_run> folders;
    // The folders of the overlays' layers, read once a file is about to be
    // replaced.
    std::optional<std::set<file_identity>> overlay_layers;
    // What the reads so far have shown of where the files are.
    posix::run_reads reads;
};

namespace posix {

// The run's own entry for the open folder `folder`, which the run holds
// against other runs from now on; nothing where another run holds it or it
// cannot be looked at.
[[nodiscard]] folder_of_the_run* folder_of(run_state::of_system& run, int folder);

}  // namespace posix

}  // namespace platform
