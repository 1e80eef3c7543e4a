#include "platform/posix/run_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <tuple>

#include "platform/posix/hold.h"

namespace platform {

run_state::of_system::of_system() {
    // Held already, with the descriptor that the working folder keeps.
    std::ignore = posix::folder_of(*this, working_folder.get());
}

run_state::run_state() : system_(std::make_unique<of_system>()) {}

run_state::~run_state() = default;

void let_other_runs_work_in_the_folders(run_state& run) {
    for (auto& [identity, folder] : run.system().folders) {
        posix::let_go_of_folder(folder.held.get());
    }
    run.system().folders.clear();
}

namespace posix {

folder_of_the_run* folder_of(run_state::of_system& run, int folder) {
    const folder_facts& working = run.working_folder.facts();
    struct stat status {};
    if (folder == run.working_folder.get()) {
        status = working.status;
    } else if (::fstat(folder, &status) != 0) {
        return nullptr;
    }
    const file_identity identity = identity_of(status);
    if (const auto known = run.folders.find(identity); known != run.folders.end()) {
        return &known->second;
    }
    // The working folder, reached again by another name, is held through
    // the description that the run opened it with: another description of
    // it would be held back by that one.
    const bool is_working = working.known && identity == identity_of(working.status);
    if (!is_working && folder == run.working_folder.get()) {
        return nullptr;  // not held (another run works there) or not to be looked at
    }
    folder_of_the_run entry;
    entry.held = file_descriptor(
        ::fcntl(is_working ? run.working_folder.get() : folder, F_DUPFD_CLOEXEC, 0));
    if (!entry.held.valid() || (!is_working && !hold_folder_against_other_runs(entry.held.get()))) {
        return nullptr;
    }
    entry.facts = is_working ? working : facts_of_folder(entry.held.get());
    return &run.folders.emplace(identity, std::move(entry)).first->second;
}

}  // namespace posix

}  // namespace platform
