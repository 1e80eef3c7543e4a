// Holding a file against other programs for the moment of the swap, and,
// where the file system offers no leases, watching it and looking for the
// processes that have it open instead.
#pragma once

#include <sys/stat.h>

#include <optional>

namespace platform::posix {

// What the processes of this machine show of a file, where there are no
// leases.
enum class openers {
    none,    // no other process has it open or mapped, and every one that could write it was seen
    seen,    // another process has it open or mapped, or opened it since it was watched
    unseen,  // a process that could write it could not be looked at (another user's,
             // the superuser's, one this run may not trace), or the processes
             // could not all be listed (no /proc, another PID namespace, hidden
             // processes, out of descriptors)
};

// Where the file system offers no leases: a watch on an open file (inotify,
// on the inode, so an open through any name counts), and what the processes
// of this machine show of it. One look at every process serves many files:
// the watches come first, so that an open after the look shows as an event;
// the program's own opens (see opened_here) do not count. The look never
// reaches another process's open files themselves (their mount and inode
// come from /proc), so a stalled mount cannot stop it.
class opener_watch {
  public:
    // `folder`, where given, is the folder that holds the file: its other
    // files are watched along with it when a look is needed.
    opener_watch(int descriptor, int folder);

    // Whether the file could be watched (it needs /proc and a free watch).
    bool watching() const { return watch_ >= 0; }
    // Whether another process opened the file since the watch was made;
    // always where it could not be watched.
    bool opened_since() const;
    // Whether other processes have the file open or mapped, or could have it
    // unseen; looks at the processes where no look since the file's watch did.
    openers others() const;

  private:
    int descriptor_;
    int folder_;
    int watch_ = -1;
    long foreign_opens_at_start_ = 0;
};

// A write lease on an open file: the kernel grants it only while no other
// descriptor has the file open for reading or writing (descriptors opened
// only as places do not count), and from then on holds back whoever opens
// the file (up to the lease break time, 45 s by default; an open with
// O_NONBLOCK fails with EAGAIN instead) until the lease is given up, and
// shows the lease as broken. Taking it tries as hold_retry_policy says.
//
// Where the file system offers no leases, the file is watched instead (see
// opener_watch): nobody is held back, but an open by another process from
// then on shows as broken, and `other_openers` tells who else has the file
// open.
class hold_against_writers {
  public:
    enum class state {
        held,
        in_use,       // another program has the file open
        not_offered,  // the file system has no leases (some network ones)
        refused,      // not this user's file to lease, or another failure
    };

    // `folder`, where given, is the folder that holds the file (see opener_watch).
    explicit hold_against_writers(int descriptor, int folder = -1);
    hold_against_writers(const hold_against_writers&) = delete;
    hold_against_writers& operator=(const hold_against_writers&) = delete;
    ~hold_against_writers();  // gives the lease up

    state taken() const { return state_; }
    // Whether somebody opened the file since the lease was granted (or,
    // without leases, since it was watched; always where it could not be
    // watched); never where the hold was refused or the file in use.
    bool broken() const;
    // Without leases: whether the file is watched.
    bool watched() const { return watch_ && watch_->watching(); }
    // Without leases: see opener_watch::others.
    openers other_openers() const { return watch_ ? watch_->others() : openers::unseen; }

  private:
    int descriptor_;
    state state_ = state::refused;
    std::optional<opener_watch> watch_;  // without leases
};

// This program opened the file that `status` describes: an open that a watch
// must not count as another program's.
void opened_here(const struct stat& status);

// Where there are no leases and the file is not open here: whether another
// process of this machine has the file that `status` describes open or
// mapped, or could have it open for writing unseen (see `openers`).
bool opened_by_another_process(const struct stat& status);

}  // namespace platform::posix
