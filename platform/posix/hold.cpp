#include "platform/posix/hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>
#include <tuple>

#include "platform/hold_retry_policy.h"
#include "platform/posix/overlay_layers.h"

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

hold_state leasable_file::hold_against_writers(attempts how_many) {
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
    if (how_many == attempts::one) {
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

namespace {

// The file that `name` in `folder` leads to (the folder itself for an empty
// name), its links followed; nothing where it cannot be looked at.
std::optional<file_identity> identity_at(int folder, const char* name) {
    struct statx status {};
    if (::statx(folder, name, *name == '\0' ? AT_EMPTY_PATH : 0, STATX_INO, &status) != 0) {
        return std::nullopt;
    }
    return file_identity{
        static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor)),
        status.stx_ino};
}

}  // namespace

std::set<file_identity> folders_of_overlay_layers() {
    std::set<file_identity> layers;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        for (const std::string& folder : layer_folders_of_mount(line)) {
            if (!folder.starts_with('/')) {
                continue;
            }
            if (const std::optional<file_identity> layer = identity_at(AT_FDCWD, folder.c_str())) {
                layers.insert(*layer);
            }
        }
    }
    return layers;
}

std::optional<bool> lies_in_one_of(int folder, const std::set<file_identity>& layers) {
    if (layers.empty()) {
        return false;
    }
    // The folder, then "..", "../.." and so on, until the root, whose ".." is
    // itself (a mount's root leads on to the folder it is mounted on).
    std::string above;
    std::optional<file_identity> below;
    while (above.size() + 3 < PATH_MAX) {
        const std::optional<file_identity> here = identity_at(folder, above.c_str());
        if (!here) {
            return std::nullopt;
        }
        if (layers.contains(*here)) {
            return true;
        }
        if (here == below) {
            return false;
        }
        below = here;
        above += above.empty() ? ".." : "/..";
    }
    return std::nullopt;
}

}  // namespace platform::posix
