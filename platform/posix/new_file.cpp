#include "platform/posix/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <tuple>

#include "platform/posix/locate_file.h"
#include "platform/posix/temporary_names.h"

namespace platform::posix {

std::optional<new_file> new_file::create(int folder, const file_record& old_file) {
    // A write beyond the size limit for files (ulimit -f) fails (EFBIG), as
    // a full disk does, instead of ending the program with SIGXFSZ.
    // Refused only for an invalid signal number or action.
    std::ignore = std::signal(SIGXFSZ, SIG_IGN);

    new_file file(folder, old_file);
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
      old_file_(other.old_file_),
      descriptor_(std::move(other.descriptor_)),
      temporary_name_(std::move(other.temporary_name_)),
      status_(other.status_),
      digest_(other.digest_),
      written_(other.written_),
      as_finished_(std::move(other.as_finished_)) {
    other.temporary_name_.clear();
}

new_file::~new_file() {
    if (!temporary_name_.empty()) {
        remove_if_it_is(folder_, temporary_name_, identity_of(status_));
    }
}

swap_record new_file::record() const {
    return {old_file_, {identity_of(status_), written_, digest_.value()}};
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

verdict new_file::finish(const carried_attributes& old_file) {
    if (!unnamed() && !take_the_recording_name()) {
        return replace_outcome::cannot_write;
    }
    if (!carry_after_the_content(old_file, descriptor_.get())) {
        return replace_outcome::cannot_carry;
    }
    std::optional<carried_attributes> carried = carried_attributes_of(descriptor_.get());
    if (!carried) {
        return replace_outcome::cannot_carry;
    }
    as_finished_ = std::move(*carried);
    return ::fsync(descriptor_.get()) == 0 ? verdict::go_on() : replace_outcome::cannot_write;
}

bool new_file::ready_to_take_the_name() {
    if (temporary_name_.empty()) {
        temporary_name_ = link_under_new_name(descriptor_.get(), folder_, [&] {
                              return temporary_name_for(record());
                          }).value_or("");
    }
    return !temporary_name_.empty();
}

bool new_file::keep_for_its_opener() {
    const bool kept = !temporary_name_.empty() &&
                      keep_under_its_own_name(folder_, temporary_name_, identity_of(status_));
    if (kept) {
        temporary_name_.clear();
    }
    return kept;
}

}  // namespace platform::posix
