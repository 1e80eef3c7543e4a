// Holding the old file against other programs for the moment of the swap, on
// Windows.
#pragma once

#include <windows.h>

#include <string>

#include "platform/replacement_steps.h"
#include "platform/windows/handle.h"

namespace platform::windows {

// The old file opened by its path for reading, sharing reading alone, or
// reading and deletion: while the handle lives, nobody can open the file to
// write it (nor rename or delete it, where deletion is not shared). The hold
// owns its handle. Taking it fails while anybody has the file open for
// writing or deletion (a poker client writing today's hands: `in_use`), and
// such a program gets the chances hold_retry_policy allows to let go; where
// the path leads to no file any more, it is `gone`; where the system denies
// the access, `refused`. A hold on Windows is never `not_offered`.
class hold_against_writers {
  public:
    hold_against_writers(const std::wstring& path, bool share_deletion);

    [[nodiscard]] hold_state taken() const { return state_; }
    const handle& file() const { return file_; }
    void let_go() { file_ = handle(); }

  private:
    handle file_;
    hold_state state_ = hold_state::refused;
};

}  // namespace platform::windows
