// The file that takes the old one's place, on Windows.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/replacement_steps.h"
#include "platform/windows/carried_attributes.h"
#include "platform/windows/handle.h"

namespace platform::windows {

// A hidden file with a temporary name (see temporary_names.h) beside the old
// one, open for this program alone, marked for deletion from the moment it
// exists (at once where it has no named streams; right after writing them
// otherwise, as a file marked for deletion opens no more) until just before
// the swap: the system removes it if the program dies. It is marked again and
// so removed when the object goes, unless it was committed; its handle is
// closed then either way.
class new_file {
  public:
    [[nodiscard]] static std::optional<new_file> create(const std::wstring& target,
                                                        const std::vector<named_stream>& streams);

    new_file(new_file&& other) noexcept = default;  // the moved-from one holds no handle
    new_file& operator=(new_file&&) = delete;
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file();

    const handle& file() const { return file_; }
    // Its temporary name as a full path ("\\?\..."); it always has one.
    const std::wstring& temporary_path() const { return path_; }

    [[nodiscard]] bool write(std::string_view piece) { return write_all(file_.get(), piece); }
    // After the content: gives the file what the old one carries after its
    // content (see carried_attributes.h) and flushes it to disk.
    [[nodiscard]] phase_end finish(const carried_attributes& carried);

    // Right before the swap: the file is to stay once it has the target's
    // name.
    [[nodiscard]] bool ready_to_take_the_name();

    // The file was given another temporary name.
    void renamed_to(std::wstring path) { path_ = std::move(path); }

    // The file stays: it took the old file's name, and is no longer this
    // object's to remove.
    void commit() { committed_ = true; }

  private:
    new_file() = default;

    std::wstring path_;
    handle file_;
    bool committed_ = false;
};

}  // namespace platform::windows
