// The file that takes the old one's place.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/posix/carried_attributes.h"
#include "platform/posix/content_digest.h"
#include "platform/posix/file_descriptor.h"
#include "platform/posix/hold.h"
#include "platform/posix/temporary_names.h"
#include "platform/replacement_steps.h"

namespace platform::posix {

// Made in the old file's folder, writable by this program alone. Where the
// file system allows it, it has no name while it is written, so a kill leaves
// nothing; elsewhere it has a temporary name (see temporary_names.h) from the
// start, and no permission bits until it is written and has the name that
// records it. Whatever temporary name it has is removed when the object goes,
// and with its descriptor closed the system removes the file, unless it was
// committed.
class new_file {
  public:
    // `replaced` is what the program knows of the file it replaces.
    [[nodiscard]] static std::optional<new_file> create(int folder, const file_record& replaced);

    new_file(new_file&& other) noexcept;
    new_file& operator=(new_file&&) = delete;
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file();

    // Open until the object goes; held against writers from the last checks
    // on (see hold.h).
    leasable_file& file() { return descriptor_; }
    const leasable_file& file() const { return descriptor_; }
    const struct stat& status() const { return status_; }

    [[nodiscard]] bool write(std::string_view piece) {
        digest_.add(piece);
        written_ += piece.size();
        return write_all(descriptor_.get(), piece);
    }
    // After the content: gives a named file the name that records it, gives
    // the file what the old one carries after its content (see
    // carried_attributes.h) and flushes it to disk.
    [[nodiscard]] phase_end finish(const carried_attributes& carried);
    // What it carries once finished, as the system shows it (some attributes
    // of the old file's may not be set here, and the system adds its own).
    const carried_attributes& as_finished() const { return as_finished_; }

    // Both files of the swap as the program knows them, once the content is
    // written.
    swap_record record() const;

    // Right before the swap: gives an unnamed file its temporary name; a
    // named one keeps its own.
    [[nodiscard]] bool ready_to_take_the_name();
    // Its temporary name in its folder, a bare name, while it is under it.
    const std::string& temporary_name() const { return temporary_name_; }

    // The file stays: it took the old file's name, or another program found
    // it and it is kept. It is no longer this object's to remove; the
    // descriptor stays open until the object goes, as the lease on it must.
    void commit() { standing_ = standing::committed; }

    // Another program opened the file, which is under its temporary name
    // again (the swap was undone): it stays, under a kept name. Whether it
    // worked. (A file that lost every name cannot get one again, even one
    // made without a name.)
    [[nodiscard]] bool keep_for_its_opener();

  private:
    // Where the file stands: with no name yet (an unnamed file, until it is
    // given its temporary name for the swap), under its temporary name, or
    // no longer this object's to remove.
    enum class standing { unnamed, under_its_temporary_name, committed };

    new_file(int folder, const file_record& replaced) : folder_(folder), replaced_(replaced) {}

    [[nodiscard]] bool take_the_recording_name();

    int folder_;
    file_record replaced_;
    leasable_file descriptor_;
    standing standing_ = standing::unnamed;
    std::string temporary_name_;
    struct stat status_ {};
    content_digest digest_;
    std::uint64_t written_ = 0;
    carried_attributes as_finished_;
};

}  // namespace platform::posix
