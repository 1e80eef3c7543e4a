// Removing what a run that was killed left behind, on Linux.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/posix/hold.h"
#include "platform/posix/locate_file.h"
#include "platform/posix/temporary_names.h"

namespace platform {
namespace {

bool earlier(const timespec& first, const timespec& second) {
    return first.tv_sec < second.tv_sec ||
           (first.tv_sec == second.tv_sec && first.tv_nsec < second.tv_nsec);
}

}  // namespace

bool is_temporary_name(const std::filesystem::path& name) {
    return posix::old_file_of_temporary_name(name.native()).has_value();
}

void remove_stale_temporary(const std::filesystem::path& name) {
    using namespace posix;
    const std::optional<ino_t> old_file = old_file_of_temporary_name(name.native());
    if (!old_file) {
        return;
    }
    // The file of that very name, never one a link leads to.
    located_file file;
    file.folder = working_folder();
    file.leaf = name.native();
    file.place =
        file_descriptor(::openat(file.folder, file.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.place.valid() || ::fstat(file.place.get(), &file.status) != 0 ||
        !S_ISREG(file.status.st_mode)) {
        return;
    }
    const file_descriptor opened = open_located_file(file, O_RDONLY | O_NONBLOCK);
    struct stat status {};
    if (!opened.valid() || ::fstat(opened.get(), &status) != 0) {
        return;
    }
    // Nobody has it open, and nobody can open it unnoticed until it is gone.
    const hold_against_writers hold(opened.get());
    const bool nobody_has_it_open = hold.taken() == hold_against_writers::state::held ||
                                    (hold.taken() == hold_against_writers::state::not_offered &&
                                     !opened_by_another_process(status));
    if (!nobody_has_it_open) {
        return;
    }
    // The file a swap replaced, left under this name by a kill in the moment
    // of the swap. A program that had opened it in that moment may have
    // written into it afterwards: a write sets the modification time and the
    // change time alike, while taking a name sets only the change time. Such
    // a file, which is no second name of a file that has another, is kept.
    if (status.st_ino == *old_file && status.st_nlink == 1 &&
        !earlier(status.st_mtim, status.st_ctim)) {
        keep_under_its_own_name(file.folder, file.leaf, status);
        return;
    }
    remove_if_it_is(file.folder, file.leaf, status);
}

}  // namespace platform
