// Removing what a run that was killed left behind, on Windows: a new file
// made and not yet marked for deletion, or one unmarked just before its
// rename, or one that a power loss cut off.

#include <windows.h>

#include <tuple>

#include "platform/files.h"
#include "platform/hold_retry_policy.h"
#include "platform/windows/handle.h"
#include "platform/windows/locate_file.h"
#include "platform/windows/temporary_names.h"

namespace platform {

void remove_stale_temporary(run_state&, const std::filesystem::path& name) {
    using namespace windows;
    if (!is_temporary_leaf(name.native())) {
        return;
    }
    // Opened without sharing anything, which works only while nobody else has
    // it open (another run still writing it keeps it); the name itself, not
    // what a link there leads to: the opened file must be the folder's entry
    // of that name, which Windows shows by the attributes and Wine, where a
    // link is no reparse point, by the file's path.
    const std::wstring path = full_path_of(name);
    handle file;
    // The handle says how the last try went.
    std::ignore = retry_while_in_use([&] {
        file = handle(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return file.valid() || GetLastError() != ERROR_SHARING_VIOLATION;
    });
    const std::optional<BY_HANDLE_FILE_INFORMATION> information =
        file.valid() ? information_of(file.get()) : std::nullopt;
    if (!information || !is_plain_file(file.get(), *information) ||
        (information->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !is_the_entry_itself(file.get(), path)) {
        return;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // Where it cannot be removed, a later run tries again.
    std::ignore = SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                             sizeof disposition);
}

// Windows: what a killed repair through a link left beside the file it leads
// to is removed by a run in that file's own folder.
void remove_stale_temporaries_beside(run_state&, const std::filesystem::path&) {}

}  // namespace platform
