// Where the file system offers no leases: watching the files of a run for
// opens by other processes, and one look at every process for who had them
// open before.
#pragma once

#include <sys/stat.h>

#include "platform/posix/file_descriptor.h"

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
    opener_watch(const file_descriptor& file, int folder);

    // Whether the file could be watched (it needs /proc and a free watch).
    bool watching() const { return watch_ >= 0; }
    // Whether another process opened the file since the watch was made;
    // always where it could not be watched.
    bool opened_since() const;
    // Whether other processes have the file open or mapped, or could have it
    // unseen; looks at the processes where no look since the file's watch did.
    openers others() const;

  private:
    const file_descriptor& file_;
    int folder_;
    int watch_ = -1;
    long foreign_opens_at_start_ = 0;
};

// This program opened the file that `status` describes: an open that a watch
// must not count as another program's.
void opened_here(const struct stat& status);

}  // namespace platform::posix
