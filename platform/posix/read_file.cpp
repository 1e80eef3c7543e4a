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

std::optional<read_file> read_whole_file(const std::filesystem::path& name_of_file,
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
    const auto capacity = static_cast<std::size_t>(before.st_size);
    // One byte more than expected, so that a file that grew is noticed.
    char* const bytes = buffer.room_for(capacity + 1);
    std::size_t size = 0;
    while (size < capacity + 1) {
        const ssize_t got = ::read(file.get(), bytes + size, capacity + 1 - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    struct stat after {};
    if (size != capacity || ::fstat(file.get(), &after) != 0 ||
        posix::snapshot_of(after) != posix::snapshot_of(before)) {
        return std::nullopt;  // changed while it was read
    }
    return read_file{{bytes, size}, posix::snapshot_of(after)};
}

}  // namespace platform
