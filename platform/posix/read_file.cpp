// Reading a whole file on Linux.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/posix/locate_file.h"
#include "platform/posix/run_state.h"

namespace platform {
namespace {

// Reads `size` bytes of the open file into `buffer`; nothing where it has fewer.
char* read_bytes(int file, std::size_t size, byte_buffer& buffer) {
    char* const bytes = buffer.room_for(size);
    std::size_t read_so_far = 0;
    while (read_so_far < size) {
        const ssize_t got = posix::retried_on_interruption(
            [&] { return ::read(file, bytes + read_so_far, size - read_so_far); });
        if (got <= 0) {
            return nullptr;
        }
        read_so_far += static_cast<std::size_t>(got);
    }
    return bytes;
}

// As many bytes as the file had when it was looked at (`before`); a file that
// grew or shrank meanwhile, or another file opened in its place, shows in its
// status afterwards.
std::optional<file_as_read> read_as_it_was(const posix::file_descriptor& file,
                                           const struct stat& before, byte_buffer& buffer) {
    if (!file.valid()) {
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(before.st_size);
    char* const bytes = read_bytes(file.get(), size, buffer);
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) {
        return std::nullopt;
    }
    if (bytes == nullptr || posix::snapshot_of(after) != posix::snapshot_of(before)) {
        return std::nullopt;  // changed while it was read
    }
    return file_as_read{{bytes, size}, posix::snapshot_of(after)};
}

}  // namespace

std::optional<file_as_read> read_whole_file(run_state& run,
                                            const std::filesystem::path& name_of_file,
                                            byte_buffer& buffer) {
    // O_NONBLOCK: a file under another program's lease (another run in its
    // swap) is passed over at once rather than after the lease break time.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const std::string& name = name_of_file.native();
    const posix::working_folder& working = run.system().working_folder;
    const int folder = working.get();
    // A name of the working folder that is a regular file, where nobody else
    // can put something else under that name: opened by its name.
    struct stat seen {};
    if (name.find('/') == std::string::npos) {
        if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(seen.st_mode) || S_ISLNK(seen.st_mode))) {
            return std::nullopt;
        }
        if (S_ISREG(seen.st_mode) &&
            posix::names_kept_by_this_user(working.facts(), seen, working.running_user())) {
            return read_as_it_was(
                posix::file_descriptor(::openat(folder, name.c_str(), flags | O_NOFOLLOW)), seen,
                buffer);
        }
    }
    // Otherwise through the place the name leads to, which is that very file.
    const posix::location location = posix::locate_file(working, name_of_file);
    if (location.problem != location_problem::none) {
        return std::nullopt;
    }
    return read_as_it_was(posix::open_located_file(location.file, flags), location.file.status,
                          buffer);
}

}  // namespace platform
