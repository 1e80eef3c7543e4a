// Text that a terminal or console shows: a file name there must not act as a
// command to it, whatever its bytes.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text with every control character (C0, DEL and C1), every character
// that reorders or hides text (zero-width characters, bidirectional marks,
// embeddings and isolates, the byte-order mark) and every byte that is not
// part of valid UTF-8 replaced by '?'; everything else as it is.
std::string shown_on_console(std::string_view text);

}  // namespace platform
