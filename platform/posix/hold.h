// Holding a file against other programs for the moment of the swap, on Linux.
#pragma once

#include "platform/posix/file_descriptor.h"
#include "platform/replacement_steps.h"

namespace platform::posix {

// A write lease on an open file: the kernel grants it only while no other
// descriptor has the file open for reading or writing (descriptors opened
// only as places do not count), and from then on holds back whoever opens
// the file (up to the lease break time, 45 s by default; an open with
// O_NONBLOCK fails with EAGAIN instead) until the lease is given up, and
// shows the lease as broken. Taking it tries as hold_retry_policy says, or
// once.
// The hold borrows the descriptor of its owner, which must outlive it; the
// lease goes when the hold goes (or when the descriptor is closed).
//
// `not_offered`: the file system has no leases (NFS and other network file
// systems), so nothing can hold anybody back. `refused`: not this user's
// file to lease, or another failure. A hold on Linux is never `gone`.
class hold_against_writers {
  public:
    enum class tries { as_the_policy_says, once };
    explicit hold_against_writers(const file_descriptor& file,
                                  tries how_often = tries::as_the_policy_says);
    hold_against_writers(const hold_against_writers&) = delete;
    hold_against_writers& operator=(const hold_against_writers&) = delete;
    ~hold_against_writers();

    hold_state taken() const { return state_; }
    // Whether somebody opened the file since the lease was granted; never
    // where no lease was granted.
    bool broken() const;

  private:
    const file_descriptor& file_;
    hold_state state_ = hold_state::refused;
};

// Whether a lease on the open file would hold back every writer of it: not
// where the file system offers no leases (one try to take one, given up at
// once; a file in use by another program tells that it does, as does any
// failure but the file system's own refusal, and the hold at the swap then
// decides), nor on overlayfs, where the lease is on the overlay's file and a
// writer through the folder above or below it is not held back.
bool leases_hold_every_writer(const file_descriptor& file);

}  // namespace platform::posix
