// Reading a file on Windows.

#include <windows.h>

#include "platform/files.h"
#include "platform/piece_reading.h"
#include "platform/windows/handle.h"
#include "platform/windows/locate_file.h"

namespace platform {

std::optional<file_as_read> read_whole_file(run_state&, const std::filesystem::path& name_of_file,
                                            byte_buffer& buffer, const sought_in_reading& sought) {
    using namespace windows;
    const handle file(CreateFileW(full_path_of(name_of_file).c_str(), GENERIC_READ,
                                  share_everything, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    const std::optional<BY_HANDLE_FILE_INFORMATION> information =
        file.valid() ? information_of(file.get()) : std::nullopt;
    if (!information || !is_plain_file(file.get(), *information)) {
        return std::nullopt;
    }
    const std::optional<file_snapshot> before = snapshot_of(file.get(), *information);
    if (!before) {
        return std::nullopt;
    }
    // As many bytes as the file had; one that grew, shrank or was replaced
    // meanwhile shows in its snapshot at the swap.
    const auto read_next = [&](char* into, std::size_t size) -> std::optional<std::size_t> {
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD got = 0;
        if (ReadFile(file.get(), into, wanted, &got, nullptr) == 0) {
            return std::nullopt;
        }
        return got;
    };
    const auto seek = [&](std::size_t offset) {
        LARGE_INTEGER position{};
        position.QuadPart = static_cast<LONGLONG>(offset);
        return SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN) != 0;
    };
    return read_in_pieces(static_cast<std::size_t>(before->size), *before, buffer, sought,
                          read_next, seek);
}

// Windows offers no request to read a file ahead but through a handle or a
// mapping that is kept until the read is done, and nothing of a file is kept
// ahead of its turn: the file in work is read ahead within itself alone
// (FILE_FLAG_SEQUENTIAL_SCAN).
bool read_ahead(run_state&, const std::filesystem::path&) {
    return false;
}

}  // namespace platform
