#include "platform/windows/run_state.h"

namespace platform {

run_state::run_state() : system_(std::make_unique<of_system>()) {}

run_state::~run_state() = default;

// A run on Windows holds files, never folders.
void let_other_runs_work_in_the_folders(run_state&) {}

}  // namespace platform
