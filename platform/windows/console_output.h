// What the console and the interruptions share on Windows.
#pragma once

namespace platform::windows {

// Writes out whatever output is still gathered.
void write_pending_output();

}  // namespace platform::windows
