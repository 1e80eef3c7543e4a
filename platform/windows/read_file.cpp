// Reading a whole file on Windows.

#include <windows.h>

#include "platform/files.h"
#include "platform/windows/handle.h"
#include "platform/windows/locate_file.h"

namespace platform {

std::optional<file_as_read> read_whole_file(run_state&, const std::filesystem::path& name_of_file,
                                            byte_buffer& buffer) {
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
    const auto size = static_cast<std::size_t>(before->size);
    // As many bytes as the file had; a file that grew or shrank meanwhile
    // shows in its size and times afterwards.
    char* const bytes = buffer.room_for(size);
    std::size_t read_so_far = 0;
    while (read_so_far < size) {
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size - read_so_far, 1u << 30));
        DWORD got = 0;
        if (ReadFile(file.get(), bytes + read_so_far, wanted, &got, nullptr) == 0 || got == 0) {
            return std::nullopt;
        }
        read_so_far += got;
    }
    const std::optional<file_snapshot> after = snapshot_of(file.get());
    if (!after || *after != *before) {
        return std::nullopt;  // changed while it was read
    }
    return file_as_read{{bytes, size}, *after};
}

}  // namespace platform
