#include "platform/posix/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <tuple>
#include <utility>

#include "platform/posix/locate_file.h"
#include "platform/posix/temporary_names.h"

namespace platform::posix {

std::optional<new_file> new_file::create(int folder, const file_record& replaced) {
    // A write beyond the size limit for files (ulimit -f) fails (EFBIG), as
    // a full disk does, instead of ending the program with SIGXFSZ.
    // Refused only for an invalid signal number or action.
    std::ignore = std::signal(SIGXFSZ, SIG_IGN);

    new_file file(folder, replaced);
    if (unnamed_files_can_be_named()) {
        file.descriptor_ = leasable_file(
            file_descriptor(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)));
    }
    for (int attempt = 0; !file.descriptor_.valid() && attempt < 16; ++attempt) {
        // No permission bits: until it has the name that records it, nobody
        // but the superuser can open it, which is how a later run tells it
        // from a file that only looks like it.
        std::string name = name_while_written();
        file.descriptor_ = leasable_file(file_descriptor(::openat(
            folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0)));
        if (file.descriptor_.valid()) {
            file.temporary_name_ = std::move(name);
            file.standing_ = standing::under_its_temporary_name;
        } else if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    if (!file.descriptor_.valid() || ::fstat(file.descriptor_.get(), &file.status_) != 0) {
        return std::nullopt;
    }
    return file;
}

new_file::new_file(new_file&& other) noexcept
    : folder_(other.folder_),
      replaced_(other.replaced_),
      descriptor_(std::move(other.descriptor_)),
      standing_(std::exchange(other.standing_, standing::committed)),
      temporary_name_(std::move(other.temporary_name_)),
      status_(other.status_),
      digest_(other.digest_),
      written_(other.written_),
      as_finished_(std::move(other.as_finished_)) {}

new_file::~new_file() {
    if (standing_ == standing::under_its_temporary_name) {
        remove_if_it_is(folder_, temporary_name_, identity_of(status_));
    }
}

swap_record new_file::record() const {
    return {replaced_, {identity_of(status_), written_, digest_.value()}};
}

bool new_file::take_the_recording_name() {
    std::optional<std::string> name =
        rename_to_new_name(folder_, temporary_name_, [&] { return temporary_name_for(record()); });
    if (!name) {
        return false;
    }
    temporary_name_ = std::move(*name);
    // Its owner may now give it what the old file carries.
    return ::fchmod(descriptor_.get(), 0600) == 0;
}

phase_end new_file::finish(const carried_attributes& carried) {
    if (standing_ == standing::under_its_temporary_name && !take_the_recording_name()) {
        return replace_outcome::cannot_write;
    }
    if (!carry_after_the_content(carried, descriptor_.get())) {
        return replace_outcome::cannot_carry;
    }
    std::optional<carried_attributes> as_finished = carried_attributes_of(descriptor_.get());
    if (!as_finished) {
        return replace_outcome::cannot_carry;
    }
    as_finished_ = std::move(*as_finished);
    return ::fsync(descriptor_.get()) == 0 ? the_next_phase : replace_outcome::cannot_write;
}

bool new_file::ready_to_take_the_name() {
    if (standing_ == standing::unnamed) {
        std::optional<std::string> name = link_under_new_name(
            descriptor_.get(), folder_, [&] { return temporary_name_for(record()); });
        if (!name) {
            return false;
        }
        temporary_name_ = std::move(*name);
        standing_ = standing::under_its_temporary_name;
    }
    return standing_ == standing::under_its_temporary_name;
}

bool new_file::keep_for_its_opener() {
    const bool kept = standing_ == standing::under_its_temporary_name &&
                      keep_under_its_own_name(folder_, temporary_name_, identity_of(status_));
    if (kept) {
        standing_ = standing::committed;
    }
    return kept;
}

}  // namespace platform::posix
