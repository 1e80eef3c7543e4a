#include "platform/posix/hold.h"

#include <fcntl.h>
#include <sys/statfs.h>

#include <cerrno>
#include <csignal>

#include "platform/hold_retry_policy.h"

namespace platform::posix {
namespace {

bool says_not_offered(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

// Breaking a lease signals its holder (SIGIO), which must not end the program.
void ignore_the_break_signal() {
    static const bool break_signal_ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
    (void)break_signal_ignored;
}

}  // namespace

hold_against_writers::hold_against_writers(const file_descriptor& file, tries how_often)
    : file_(file) {
    ignore_the_break_signal();
    const auto try_once = [&] {
        if (::fcntl(file_.get(), F_SETLEASE, F_WRLCK) == 0) {
            state_ = hold_state::held;
        } else if (errno == EAGAIN || errno == EBUSY) {
            state_ = hold_state::in_use;
        } else if (says_not_offered(errno)) {
            state_ = hold_state::not_offered;
        } else {
            state_ = hold_state::refused;
        }
        return state_ != hold_state::in_use;
    };
    if (how_often == tries::once) {
        try_once();
    } else {
        retry_while_in_use(try_once);
    }
}

hold_against_writers::~hold_against_writers() {
    if (state_ == hold_state::held && file_.valid()) {
        ::fcntl(file_.get(), F_SETLEASE, F_UNLCK);
    }
}

bool hold_against_writers::broken() const {
    return state_ == hold_state::held && ::fcntl(file_.get(), F_GETLEASE) != F_WRLCK;
}

bool leases_hold_every_writer(const file_descriptor& file) {
    constexpr long overlayfs_super_magic = 0x794c7630;
    struct statfs file_system {};
    if (::fstatfs(file.get(), &file_system) != 0 || file_system.f_type == overlayfs_super_magic) {
        return false;
    }
    ignore_the_break_signal();
    if (::fcntl(file.get(), F_SETLEASE, F_WRLCK) == 0) {
        ::fcntl(file.get(), F_SETLEASE, F_UNLCK);
        return true;
    }
    return !says_not_offered(errno);
}

}  // namespace platform::posix
