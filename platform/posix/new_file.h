// The file that takes the old one's place.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/posix/carried_attributes.h"
#include "platform/posix/file_descriptor.h"

namespace platform::posix {

// Made in the old file's folder, writable by this program alone. Where the
// file system allows it, it has no name while it is written, so a kill leaves
// nothing; elsewhere it has a temporary name (see temporary_names.h) from the
// start. Whatever temporary name it has is removed when the object goes, and
// with its descriptor closed the system removes the file, unless it was
// released.
class new_file {
  public:
    static std::optional<new_file> create(int folder, const struct stat& old_status);

    new_file(new_file&& other) noexcept;
    new_file& operator=(new_file&&) = delete;
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file();

    int descriptor() const { return descriptor_.get(); }
    const struct stat& status() const { return status_; }
    bool unnamed() const { return temporary_name_.empty(); }

    bool write(std::string_view piece) { return write_all(descriptor(), piece); }
    // After the content: gives the file what the old one carries and flushes
    // it to disk; nothing when done, otherwise why not.
    std::optional<replace_outcome> finish(const carried_attributes& old_file);

    // Right before the swap: gives an unnamed file its temporary name; a
    // named one keeps its own.
    bool ready_to_take_the_name();
    const std::string& temporary_name() const { return temporary_name_; }

    // The file is no longer this object's to remove: it took the old file's
    // name, or another program found it and it is kept. The descriptor stays
    // open until the object goes, as the lease on it must.
    void release() { temporary_name_.clear(); }

    // Another program opened the file, which is under its temporary name
    // again (the swap was undone): it stays, under a kept name. Whether it
    // worked. (A file that lost every name cannot get one again, even one
    // made without a name.)
    bool keep_for_its_opener();

  private:
    new_file(int folder, ino_t old_file) : folder_(folder), old_file_(old_file) {}

    int folder_;
    ino_t old_file_;
    file_descriptor descriptor_;
    std::string temporary_name_;
    struct stat status_ {};
};

}  // namespace platform::posix
