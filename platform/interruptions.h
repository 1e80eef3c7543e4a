// Interruptions: Ctrl+C, Ctrl+Break and closing the console window on
// Windows; SIGINT, SIGTERM and SIGHUP on Linux (but those the program was
// started to ignore, as under nohup).
#pragma once

namespace platform {

// From here on an interruption only sets a flag, which the run and the
// replacement of a file look at between their steps: the file in work is
// finished if its swap has begun and abandoned otherwise, and no further file
// is touched. A wait inside the program (for a lease, a hold, the disk) comes
// back early or is short, so the flag is seen soon.
void defer_interruptions();

bool interruption_requested();

// From here on an interruption ends the program at once, as an interrupted
// program ends: Linux, by the signal with its default action; Windows, with
// the exit code of an interrupted console program, 0xC000013A. One that came
// before ends it now. The console calls it at the closing prompt once all
// output is out, so that nothing shown is lost to it.
void end_at_once_on_interruption();

}  // namespace platform
