// What the console and the interruptions share on Linux.
#pragma once

namespace platform::posix {

// Writes out whatever output is still gathered.
void write_pending_output();

}  // namespace platform::posix
