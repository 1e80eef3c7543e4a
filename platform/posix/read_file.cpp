// Reading a file on Linux, and asking for the next ones ahead of their turn.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "platform/files.h"
#include "platform/piece_reading.h"
#include "platform/posix/locate_file.h"
#include "platform/posix/run_state.h"

namespace platform {
namespace {

// A file opened for reading, and how it looked right before it was opened.
struct opened_file {
    posix::file_descriptor file;
    struct stat seen {};
};

// Looks at the name, and opens what it leads to only where that is a regular
// file, and that very file, in a folder that the run holds (so never a file
// of another run's swap: the open would break that run's lease).
opened_file open_as_looked_at(run_state::of_system& run,
                              const std::filesystem::path& name_of_file) {
    const posix::working_folder& working = run.working_folder;
    // O_NONBLOCK: a file under another program's lease (another run in its
    // swap) is passed over at once rather than after the lease break time.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const std::string& name = name_of_file.native();
    const int folder = working.get();
    opened_file opened;
    // A name of the working folder that is a regular file, where nobody else
    // can put something else under that name: opened by its name.
    if (name.find('/') == std::string::npos) {
        if (::fstatat(folder, name.c_str(), &opened.seen, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(opened.seen.st_mode) || S_ISLNK(opened.seen.st_mode))) {
            return opened;
        }
        if (S_ISREG(opened.seen.st_mode) &&
            posix::names_kept_by_this_user(working.facts(), opened.seen, working.running_user())) {
            opened.file =
                posix::file_descriptor(::openat(folder, name.c_str(), flags | O_NOFOLLOW));
            return opened;
        }
    }
    // Otherwise through the place the name leads to, which is that very file.
    const posix::location location = posix::locate_file(working, name_of_file);
    if (location.problem == location_problem::none &&
        posix::folder_of(run, location.file.folder) != nullptr) {
        opened.file = posix::open_located_file(location.file, flags);
        opened.seen = location.file.status;
    }
    return opened;
}

// The first read of a file asks for what is in memory alone (RWF_NOWAIT): a
// file that is not all there yet tells the run that its reads wait for the
// disk, and costs no call more. A file system that cannot tell is taken as
// one whose files are in memory, and is not asked again.
ssize_t first_read(posix::run_reads& reads, int file, char* into, std::size_t size) {
    iovec piece{into, size};
    const ssize_t got =
        posix::retried_on_interruption([&] { return ::preadv2(file, &piece, 1, -1, RWF_NOWAIT); });
    if (got >= 0) {
        reads.wait_for_the_disk = static_cast<std::size_t>(got) < size;
        return got;
    }
    if (errno == EAGAIN) {
        reads.wait_for_the_disk = true;
    } else if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
        reads.in_memory_alone_offered = false;
    } else {
        return got;
    }
    return 0;  // nothing yet: the plain read comes next
}

}  // namespace

std::optional<file_as_read> read_whole_file(run_state& run,
                                            const std::filesystem::path& name_of_file,
                                            byte_buffer& buffer, const sought_in_reading& sought) {
    run_state::of_system& system = run.system();
    const opened_file opened = open_as_looked_at(system, name_of_file);
    if (!opened.file.valid()) {
        return std::nullopt;
    }
    posix::run_reads& reads = system.reads;
    bool first = !reads.wait_for_the_disk && reads.in_memory_alone_offered;
    const int file = opened.file.get();
    // As many bytes as the file had when it was looked at; one that grew,
    // shrank or was replaced meanwhile shows in its snapshot at the swap.
    const auto read_next = [&](char* into, std::size_t size) -> std::optional<std::size_t> {
        ssize_t got = 0;
        if (first) {
            first = false;
            got = first_read(reads, file, into, size);
        }
        if (got == 0) {
            got = posix::retried_on_interruption([&] { return ::read(file, into, size); });
        }
        if (got < 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(got);
    };
    const auto seek = [&](std::size_t offset) {
        return ::lseek(file, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
    };
    return read_in_pieces(static_cast<std::size_t>(opened.seen.st_size),
                          posix::snapshot_of(opened.seen), buffer, sought, read_next, seek);
}

bool read_ahead(run_state& run, const std::filesystem::path& name_of_file) {
    run_state::of_system& system = run.system();
    if (!system.reads.wait_for_the_disk) {
        return false;
    }
    const opened_file opened = open_as_looked_at(system, name_of_file);
    if (opened.file.valid()) {
        // The system reads on while the run goes on; the file closes now.
        std::ignore = ::posix_fadvise(opened.file.get(), 0, 0, POSIX_FADV_WILLNEED);
    }
    return true;
}

}  // namespace platform
