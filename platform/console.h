// The console: status lines in colour and the closing prompt.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A file name as text for print_status: on Windows the name's UTF-16 as
// UTF-8 (an unpaired surrogate becomes U+FFFD); on Linux the name's own bytes,
// whatever they are (UTF-8 in the usual locales).
std::string display_name(const std::filesystem::path& name_of_file);

enum class status_colours { white_on_green, white_on_red };

// Whether a status line that is not for a console may wait to be gathered
// into a larger write, or must go out at once: a line that names a file the
// run changed does, so that should the program be stopped outright later,
// the report still names every file it changed.
enum class status_delivery { may_be_gathered, at_once };

// Writes one status line. On a console (a terminal on Linux) the text, taken
// as UTF-8, is shown in its colours up to the line end, with every control
// character, character that reorders or hides text, and byte that is not
// UTF-8 shown as '?', and the line appears at once. Elsewhere (a pipe, a
// file) the bytes go out as they are, without colour, as `delivery` says.
void print_status(status_colours colours, std::string_view text, status_delivery delivery);

// Writes the prompt without a line end, makes sure all output is out, and
// waits for one line of input or the end of input; an interruption from then
// on ends the program at once (see end_at_once_on_interruption). After an
// interruption during the run, it writes out what output is left and ends
// the program as interrupted instead, without the prompt.
void show_prompt_and_wait_for_enter(std::string_view prompt);

}  // namespace platform
