// The file that takes the old one's place, on Windows.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/windows/carried_attributes.h"
#include "platform/windows/handle.h"

namespace platform::windows {

// A hidden file with a temporary name (see temporary_names.h) beside the old
// one, open for this program alone, marked for deletion from the moment it
// exists (at once where it has no named streams; right after writing them
// otherwise, as a file marked for deletion opens no more) until just before
// the swap: the system removes it if the program dies. It is marked again and
// so removed when the object goes, unless it was released; its handle is
// closed then either way.
class new_file {
  public:
    static std::optional<new_file> create(const std::wstring& target,
                                          const std::vector<named_stream>& streams);

    new_file(new_file&& other) noexcept = default;  // the moved-from one holds no handle
    new_file& operator=(new_file&&) = delete;
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file();

    HANDLE get() const { return file_.get(); }
    const std::wstring& path() const { return path_; }

    bool write(std::string_view piece) { return write_all(get(), piece); }
    // After the content: gives the file the old one's security and flushes
    // it to disk; nothing when done, otherwise why not.
    std::optional<replace_outcome> finish(const carried_attributes& old_file);

    // Right before the swap: the file is to stay once it has the target's
    // name.
    bool ready_to_take_the_name();

    // The file was given another temporary name.
    void renamed_to(std::wstring path) { path_ = std::move(path); }

    // The file took the old file's name: no longer this object's to remove.
    void release() { released_ = true; }

  private:
    new_file() = default;

    std::wstring path_;
    handle file_;
    bool released_ = false;
};

}  // namespace platform::windows
