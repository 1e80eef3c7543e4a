// The names this program gives its own files beside a hand history on
// Windows: ".hand_history_repair-<16 random hex digits>.tmp", for the new
// file until it takes the old one's name. It starts with a dot and does not
// end in ".txt", so no run takes it for a hand history, and nobody can know
// it in advance. Such a file only ever holds this program's own bytes: the
// old file never takes a temporary name on Windows.
#pragma once

#include <string>

namespace platform::windows {

// A new temporary name in the folder of `target` (a full path).
std::wstring temporary_path_beside(const std::wstring& target);

bool is_temporary_leaf(const std::wstring& name);

}  // namespace platform::windows
