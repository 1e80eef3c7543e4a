#include "platform/posix/hold.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/hold_retry_policy.h"
#include "platform/posix/file_descriptor.h"

namespace platform::posix {

hold_against_writers::hold_against_writers(int descriptor) : descriptor_(descriptor) {
    // Breaking a lease signals its holder (SIGIO), which must not end the program.
    static const bool break_signal_ignored = std::signal(SIGIO, SIG_IGN) != SIG_ERR;
    (void)break_signal_ignored;
    retry_while_in_use([&] {
        if (::fcntl(descriptor_, F_SETLEASE, F_WRLCK) == 0) {
            state_ = state::held;
        } else if (errno == EAGAIN || errno == EBUSY) {
            state_ = state::in_use;
        } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
            state_ = state::not_offered;
        } else {
            state_ = state::refused;
        }
        return state_ != state::in_use;
    });
}

hold_against_writers::~hold_against_writers() {
    if (state_ == state::held) {
        ::fcntl(descriptor_, F_SETLEASE, F_UNLCK);
    }
}

bool hold_against_writers::broken() const {
    return state_ == state::held && ::fcntl(descriptor_, F_GETLEASE) != F_WRLCK;
}

bool opened_by_another_process(const struct stat& status) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        return false;
    }
    const std::string self = std::to_string(::getpid());
    bool opened = false;
    while (const dirent* process = ::readdir(processes)) {
        const std::string name = process->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            name == self) {
            continue;
        }
        const file_descriptor descriptors(
            ::open(("/proc/" + name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* listing = descriptors.valid() ? ::fdopendir(::dup(descriptors.get())) : nullptr;
        if (listing == nullptr) {
            continue;  // gone meanwhile, or another user's
        }
        while (const dirent* descriptor = ::readdir(listing)) {
            struct stat open_file {};
            // The link leads to the open file itself, whatever its name now.
            if (descriptor->d_name[0] != '.' &&
                ::fstatat(descriptors.get(), descriptor->d_name, &open_file, 0) == 0 &&
                open_file.st_dev == status.st_dev && open_file.st_ino == status.st_ino) {
                opened = true;
                break;
            }
        }
        ::closedir(listing);
        if (opened) {
            break;
        }
    }
    ::closedir(processes);
    return opened;
}

}  // namespace platform::posix
