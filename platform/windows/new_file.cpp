#include "platform/windows/new_file.h"

#include <tuple>

#include "platform/windows/temporary_names.h"

namespace platform::windows {
namespace {

// Deletion on the handle: set, the system removes the file when its last
// handle closes, even when the program dies; cleared, it stays.
[[nodiscard]] bool mark_for_deletion(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

}  // namespace

std::optional<new_file> new_file::create(const std::wstring& target,
                                         const std::vector<named_stream>& streams) {
    new_file file;
    for (int attempt = 0; attempt < 16 && !file.file_.valid(); ++attempt) {
        file.path_ = temporary_path_beside(target);
        file.file_ = handle(CreateFileW(
            file.path_.c_str(),
            GENERIC_READ | GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0,
            nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
        const DWORD error = GetLastError();
        if (!file.file_.valid() && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return std::nullopt;
        }
    }
    if (!file.file_.valid()) {
        return std::nullopt;
    }
    if (!write_named_streams(file.path_, streams) || !mark_for_deletion(file.file_.get(), true)) {
        // Not marked: removed by name.
        file.file_ = handle();
        // Where it cannot be, the next run removes it by its name.
        std::ignore = DeleteFileW(file.path_.c_str());
        return std::nullopt;
    }
    return file;
}

new_file::~new_file() {
    if (file_.valid() && !committed_) {
        // Where it cannot be marked, it stays hidden under its temporary
        // name, which the next run removes.
        std::ignore = mark_for_deletion(file_.get(), true);
    }
}

phase_end new_file::finish(const carried_attributes& carried) {
    if (!carry_after_the_content(carried, file_.get())) {
        return replace_outcome::cannot_carry;
    }
    return FlushFileBuffers(file_.get()) != 0 ? the_next_phase : replace_outcome::cannot_write;
}

bool new_file::ready_to_take_the_name() {
    return mark_for_deletion(file_.get(), false);
}

}  // namespace platform::windows
