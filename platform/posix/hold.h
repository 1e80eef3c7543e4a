// Holding a file against other programs for the moment of the swap, on Linux.
#pragma once

#include <sys/stat.h>

#include <optional>

#include "platform/posix/file_descriptor.h"
#include "platform/posix/opener_watch.h"
#include "platform/replacement_steps.h"

namespace platform::posix {

// A write lease on an open file: the kernel grants it only while no other
// descriptor has the file open for reading or writing (descriptors opened
// only as places do not count), and from then on holds back whoever opens
// the file (up to the lease break time, 45 s by default; an open with
// O_NONBLOCK fails with EAGAIN instead) until the lease is given up, and
// shows the lease as broken. Taking it tries as hold_retry_policy says.
// The hold borrows the descriptor of its owner, which must outlive it; the
// lease goes when the hold goes (or when the descriptor is closed).
//
// Where the file system offers no leases (`hold_state::not_offered`), the
// file is watched instead (see opener_watch): nobody is held back, but an
// open by another process from then on shows as broken, and `other_openers`
// tells who else has the file open. `refused`: not this user's file to
// lease, or another failure. A hold on Linux is never `gone`.
class hold_against_writers {
  public:
    // `folder`, where given, is the folder that holds the file (see opener_watch).
    explicit hold_against_writers(const file_descriptor& file, int folder = -1);
    hold_against_writers(const hold_against_writers&) = delete;
    hold_against_writers& operator=(const hold_against_writers&) = delete;
    ~hold_against_writers();

    hold_state taken() const { return state_; }
    // Whether somebody opened the file since the lease was granted (or,
    // without leases, since it was watched; always where it could not be
    // watched); never where the hold was refused or the file in use.
    bool broken() const;
    // Without leases: whether the file is watched.
    bool watched() const { return watch_ && watch_->watching(); }
    // Without leases: see opener_watch::others.
    openers other_openers() const { return watch_ ? watch_->others() : openers::unseen; }

  private:
    const file_descriptor& file_;
    hold_state state_ = hold_state::refused;
    std::optional<opener_watch> watch_;  // without leases
};

// Where there are no leases and the file is not open here: whether another
// process of this machine has the file that `status` describes open or
// mapped, or could have it open for writing unseen (see `openers`).
bool opened_by_another_process(const struct stat& status);

}  // namespace platform::posix
