#include "platform/posix/run_state.h"

namespace platform {

run_state::run_state() : system_(std::make_unique<of_system>()) {}

run_state::~run_state() = default;

}  // namespace platform
