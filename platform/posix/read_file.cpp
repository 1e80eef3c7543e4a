// Reading a whole file on Linux.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/posix/locate_file.h"

namespace platform {

const std::string_view native_line_end = "\n";
const bool file_names_ignore_letter_case = false;

std::optional<file_as_read> read_whole_file(const std::filesystem::path& name_of_file,
                                            byte_buffer& buffer) {
    const posix::location location = posix::locate_file(name_of_file);
    if (location.problem != posix::location_problem::none) {
        return std::nullopt;
    }
    // O_NONBLOCK: a file under another program's lease (another run in its
    // swap) is passed over at once rather than after the lease break time.
    const posix::file_descriptor file =
        posix::open_located_file(location.file, O_RDONLY | O_NONBLOCK);
    if (!file.valid()) {
        return std::nullopt;
    }
    const struct stat& before = location.file.status;
    const auto size = static_cast<std::size_t>(before.st_size);
    // As many bytes as the file had; a file that grew or shrank meanwhile
    // shows in its size and times afterwards.
    char* const bytes = buffer.room_for(size);
    std::size_t read_so_far = 0;
    while (read_so_far < size) {
        const ssize_t got = ::read(file.get(), bytes + read_so_far, size - read_so_far);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        read_so_far += static_cast<std::size_t>(got);
    }
    struct stat after {};
    if (::fstat(file.get(), &after) != 0 ||
        posix::snapshot_of(after) != posix::snapshot_of(before)) {
        return std::nullopt;  // changed while it was read
    }
    return file_as_read{{bytes, size}, posix::snapshot_of(after)};
}

}  // namespace platform
