#include "platform/posix/hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statfs.h>

#include <cerrno>
#include <csignal>
#include <tuple>

#include "platform/hold_retry_policy.h"

namespace platform::posix {
namespace {

bool says_not_offered(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

// Breaking a lease signals its holder (SIGIO), which must not end the program.
void ignore_the_break_signal() {
    // Refused only for an invalid signal number or action.
    std::ignore = std::signal(SIGIO, SIG_IGN);
}

}  // namespace

hold_state leasable_file::hold_against_writers(tries how_often) {
    ignore_the_break_signal();
    hold_state state = hold_state::refused;
    const auto try_once = [&] {
        if (::fcntl(file_.get(), F_SETLEASE, F_WRLCK) == 0) {
            state = hold_state::held;
        } else if (errno == EAGAIN || errno == EBUSY) {
            state = hold_state::in_use;
        } else if (says_not_offered(errno)) {
            state = hold_state::not_offered;
        } else {
            state = hold_state::refused;
        }
        return state != hold_state::in_use;
    };
    if (how_often == tries::once) {
        std::ignore = try_once();
    } else {
        // The state says how the last try went.
        std::ignore = retry_while_in_use(try_once);
    }
    leased_ = state == hold_state::held;
    return state;
}

void leasable_file::give_up_the_lease() {
    if (leased_ && file_.valid()) {
        // Where it cannot be given up, it goes when the descriptor is closed.
        std::ignore = ::fcntl(file_.get(), F_SETLEASE, F_UNLCK);
    }
    leased_ = false;
}

bool leasable_file::lease_broken() const {
    return leased_ && ::fcntl(file_.get(), F_GETLEASE) != F_WRLCK;
}

bool leases_hold_every_writer(int file) {
    constexpr long overlayfs_super_magic = 0x794c7630;
    struct statfs file_system {};
    if (::fstatfs(file, &file_system) != 0 || file_system.f_type == overlayfs_super_magic) {
        return false;
    }
    ignore_the_break_signal();
    if (::fcntl(file, F_SETLEASE, F_WRLCK) == 0) {
        // Where it cannot be given up, the hold at the swap finds it held
        // already (a lease of this descriptor's own), and it goes when the
        // descriptor is closed.
        std::ignore = ::fcntl(file, F_SETLEASE, F_UNLCK);
        return true;
    }
    return !says_not_offered(errno);
}

bool hold_folder_against_other_runs(int folder) {
    bool held = false;
    std::ignore = retry_while_in_use([&] {
        held = ::flock(folder, LOCK_EX | LOCK_NB) == 0;
        return held || errno != EWOULDBLOCK;
    });
    return held;
}

void let_go_of_folder(int folder) {
    // Where it cannot be let go, it goes when the folder's last descriptor
    // is closed.
    std::ignore = ::flock(folder, LOCK_UN);
}

}  // namespace platform::posix
