// Holding a file against other programs for the moment of the swap.
#pragma once

#include <sys/stat.h>

namespace platform::posix {

// A write lease on an open file: the kernel grants it only while no other
// descriptor has the file open for reading or writing (descriptors opened
// only as places do not count), and from then on holds back whoever opens
// the file (up to the lease break time, 45 s by default; an open with
// O_NONBLOCK fails with EAGAIN instead) until the lease is given up, and
// shows the lease as broken. Taking it tries as hold_retry_policy says.
class hold_against_writers {
  public:
    enum class state {
        held,
        in_use,       // another program has the file open
        not_offered,  // the file system has no leases (some network ones)
        refused,      // not this user's file to lease, or another failure
    };

    explicit hold_against_writers(int descriptor);
    hold_against_writers(const hold_against_writers&) = delete;
    hold_against_writers& operator=(const hold_against_writers&) = delete;
    ~hold_against_writers();  // gives the lease up

    state taken() const { return state_; }
    // Whether somebody opened the file since the lease was granted; never
    // where it was not granted.
    bool broken() const;

  private:
    int descriptor_;
    state state_ = state::refused;
};

// Where there are no leases: whether a process of this machine other than
// this one has the file that `status` describes open, as far as this user may
// see (/proc/<process>/fd; all processes for the superuser, its own
// otherwise). False when /proc cannot be read.
bool opened_by_another_process(const struct stat& status);

}  // namespace platform::posix
