/*
 * Takes a write lease on a file, or starts a watch where leases are not offered. The constructor
 * settles state_, and broken() and the destructor go by it. The last function needs no hold and
 * judges from a look at the processes.
 */
#include "platform/posix/hold.h"

#include <fcntl.h>

#include <cerrno>
#include <csignal>

#include "platform/hold_retry_policy.h"
#include "platform/posix/process_look.h"

namespace platform::posix {

hold_against_writers::hold_against_writers(const file_descriptor& file, int folder) : file_(file) {
    // Breaking a lease signals its holder (SIGIO), which must not end the program.
    static const bool break_signal_ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
    (void)break_signal_ignored;
    retry_while_in_use([&] {
        if (::fcntl(file_.get(), F_SETLEASE, F_WRLCK) == 0) {
            state_ = hold_state::held;
        } else if (errno == EAGAIN || errno == EBUSY) {
            state_ = hold_state::in_use;
        } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
            state_ = hold_state::not_offered;
        } else {
            state_ = hold_state::refused;
        }
        // Each try overwrites state_, so a file still busy at the last try stays in_use and gets
        // no watch.
        return state_ != hold_state::in_use;
    });
    if (state_ == hold_state::not_offered) {
        watch_.emplace(file_, folder);
    }
}

hold_against_writers::~hold_against_writers() {
    if (state_ == hold_state::held && file_.valid()) {
        ::fcntl(file_.get(), F_SETLEASE, F_UNLCK);
    }
}

bool hold_against_writers::broken() const {
    if (state_ == hold_state::held) {
        // While an open is breaking the lease, the kernel reports the type it must drop to; a
        // failed query (-1) counts as broken too.
        return ::fcntl(file_.get(), F_GETLEASE) != F_WRLCK;
    }
    return state_ == hold_state::not_offered && watch_->opened_since();
}

bool opened_by_another_process(const struct stat& status) {
    const process_look look = look_at_every_process();
    // An incomplete look cannot rule out an opener, so it counts as one.
    return !look.complete || look.open_inodes.contains(status.st_ino) ||
           unseen_writer_of(look, {status.st_uid, status.st_gid, status.st_mode, std::nullopt});
}

}  // namespace platform::posix
