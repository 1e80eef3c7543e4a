// Holding the old file against other programs for the moment of the swap, on
// Windows.
#pragma once

#include <windows.h>

#include <string>

#include "platform/windows/handle.h"

namespace platform::windows {

// The old file open for reading, sharing reading alone, or reading and
// deletion: while the handle lives, nobody can open the file to write it
// (nor rename or delete it, where deletion is not shared). Taking it fails
// while anybody has the file open for writing or deletion (a poker client
// writing today's hands): such a program gets the chances hold_retry_policy
// allows to let go.
class hold_against_writers {
  public:
    enum class state { held, in_use, refused };

    hold_against_writers(const std::wstring& path, bool share_deletion);

    state taken() const { return state_; }
    HANDLE get() const { return file_.get(); }
    void let_go() { file_ = handle(); }

  private:
    handle file_;
    state state_ = state::refused;
};

}  // namespace platform::windows
