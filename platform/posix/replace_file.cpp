// Replacing a file on Linux, in the phases of replacement_steps.h, with the
// swap by one of two ways: an exchange of names (RENAME_EXCHANGE), or, where
// the file system has none (NFS, FUSE), a rename while the old file keeps a
// second name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "platform/files.h"
#include "platform/posix/carried_attributes.h"
#include "platform/posix/content_digest.h"
#include "platform/posix/hold.h"
#include "platform/posix/locate_file.h"
#include "platform/posix/new_file.h"
#include "platform/posix/temporary_names.h"
#include "platform/replacement_steps.h"

namespace platform {
namespace {

using namespace posix;

// Whether the open file still holds exactly `bytes_as_read` and looks as it
// did when it was read, to its change time.
bool holds_what_was_read(int file, const file_snapshot& as_read, std::string_view bytes_as_read) {
    struct stat status {};
    if (::fstat(file, &status) != 0 || status.st_nlink == 0 || snapshot_of(status) != as_read) {
        return false;
    }
    off_t position = 0;
    return holds_exactly(
        bytes_as_read, [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
            const ssize_t got =
                retried_on_interruption([&] { return ::pread(file, buffer, size, position); });
            if (got < 0) {
                return std::nullopt;
            }
            position += got;
            return static_cast<std::size_t>(got);
        });
}

// The folders where files were replaced, each once, open until they are
// flushed at the end of the run.
std::map<std::pair<dev_t, ino_t>, file_descriptor>& folders_of_replaced_files() {
    static std::map<std::pair<dev_t, ino_t>, file_descriptor> folders;
    return folders;
}

void remember_folder(int folder) {
    struct stat status {};
    if (::fstat(folder, &status) != 0 ||
        folders_of_replaced_files().contains({status.st_dev, status.st_ino})) {
        return;
    }
    file_descriptor kept(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!kept.valid()) {
        ::fsync(folder);  // out of descriptors: flushed now instead
        return;
    }
    folders_of_replaced_files().emplace(std::pair(status.st_dev, status.st_ino), std::move(kept));
}

bool exchange_not_offered(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

// What the phases of one file's replacement learn, and the steps of its swap.
// The holds are declared after the files they hold,
// so that they go first.
class replacement_state : protected replacement_basis<location, locate_file> {
  protected:
    using replacement_basis::replacement_basis;

    // The old file, held open until the swap is done.
    file_descriptor old_file_;
    struct stat old_status_ {};
    carried_attributes carried_;
    std::optional<new_file> new_file_;
    std::optional<hold_against_writers> new_hold_;
    std::optional<hold_against_writers> old_hold_;

    int folder() const { return location_.file.folder; }
    const std::string& target() const { return location_.file.leaf; }
    const std::string& temporary() const { return new_file_->name(); }

    verdict refusal_of_the_file_itself();
    verdict swap_by_exchange();
    replace_outcome undo_the_exchange();
    void let_the_new_file_go();
    replace_outcome swap_by_rename();
    replace_outcome put_back(const std::optional<std::string>& backup);
    replace_outcome old_kept_under(const std::string& name);
    bool old_file_untouched() const;
    bool carry_what_changed_meanwhile();
    replace_outcome replaced_unless_the_old_file_changed_again() const;
};

// What the old file is and where it stands, whatever its content.
verdict replacement_state::refusal_of_the_file_itself() {
    // Read-only: no write permission bit at all (even for the superuser), or
    // none for this user.
    if ((old_status_.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        ::faccessat(folder(), target().c_str(), W_OK, AT_EACCESS) != 0) {
        return replace_outcome::read_only;
    }
    // Only the owner (or the superuser) can keep the owner and group, and
    // learn whether another program has the file open.
    if (::geteuid() != 0 && ::geteuid() != old_status_.st_uid) {
        return replace_outcome::other_owner;
    }
    // In an append-only or immutable folder, or for such a file, no name
    // could be removed again: nothing is made there.
    if (unreplaceable(folder(), old_file_.get())) {
        return replace_outcome::unreplaceable;
    }
    // Without leases that hold back every writer, nothing holds back another
    // program that opens the file to write in the moment of the swap, and
    // nothing would show that one did: the file is left alone before
    // anything is made.
    if (!leases_hold_every_writer(old_file_)) {
        return replace_outcome::no_leases;
    }
    return verdict::go_on();
}

// Whether nobody opened or wrote the old file since the last checks. Its
// change time does not count: the swap itself changes it.
bool replacement_state::old_file_untouched() const {
    struct stat now {};
    if (old_hold_->broken() || ::fstat(old_file_.get(), &now) != 0) {
        return false;
    }
    file_snapshot was = snapshot_of(old_status_);
    file_snapshot is = snapshot_of(now);
    was.change_time = is.change_time = 0;
    return is == was;
}

// A change to the old file's owner, permissions, attributes or flags in the
// moment before the swap, which the new file has not got yet, is given to it
// now that it has the name; then a look again tells that the old file did not
// change once more while that was done.
bool replacement_state::carry_what_changed_meanwhile() {
    std::optional<carried_attributes> now = carried_attributes_of(old_file_.get());
    if (!now || !carry_changes(carried_, *now, new_file_->file().get())) {
        return false;
    }
    carried_ = std::move(*now);
    now = carried_attributes_of(old_file_.get());
    return now && *now == carried_;
}

// Once the old file has no name left, a change to it reaches nobody; one
// made from the last look at it until then is not on the new file, and the
// repair does not count.
replace_outcome replacement_state::replaced_unless_the_old_file_changed_again() const {
    const std::optional<carried_attributes> now = carried_attributes_of(old_file_.get());
    return now && *now == carried_ ? replace_outcome::replaced
                                   : replace_outcome::replaced_but_changed_meanwhile;
}

// The new file keeps the name; the old one, which another program may have
// open, stays under a kept name.
replace_outcome replacement_state::old_kept_under(const std::string& name) {
    keep_under_its_own_name(folder(), name, old_status_);
    new_file_->commit();
    return replace_outcome::old_kept_for_its_opener;
}

// The new file, back under its temporary name after a swap was undone, goes:
// removed while its lease still holds back anyone who would open it, unless
// somebody opened it under the target's name in that moment, for whom it
// stays under a kept name.
void replacement_state::let_the_new_file_go() {
    if (new_hold_->broken()) {
        new_file_->keep_for_its_opener();
    } else {
        remove_if_it_is(folder(), temporary(), new_file_->status());
    }
}

replace_outcome replacement_state::undo_the_exchange() {
    // Exchanging again swaps the two names back; it never overwrites anything.
    if (::renameat2(folder(), temporary().c_str(), folder(), target().c_str(), RENAME_EXCHANGE) !=
        0) {
        return old_kept_under(temporary());
    }
    let_the_new_file_go();
    return replace_outcome::put_back;
}

// Goes on where the file system has no exchange of names: the swap is then
// to be made the other way.
verdict replacement_state::swap_by_exchange() {
    if (::renameat2(folder(), temporary().c_str(), folder(), target().c_str(), RENAME_EXCHANGE) !=
        0) {
        return exchange_not_offered(errno) ? verdict::go_on() : replace_outcome::swap_failed;
    }
    // The old file is under the temporary name now, unless another file took
    // the target's name just before the exchange.
    if (!name_leads_to(folder(), temporary(), old_status_)) {
        const replace_outcome undone = undo_the_exchange();
        return undone == replace_outcome::put_back ? replace_outcome::changed : undone;
    }
    if (!old_file_untouched()) {
        // Where somebody opened the new file under the name too, each file
        // stays where its opener found it, and nobody's writes are thrown away.
        return new_hold_->broken() ? old_kept_under(temporary()) : undo_the_exchange();
    }
    // The old file goes while its lease still holds back anyone who would
    // open it. Where it cannot go, the swap is undone.
    if (!carry_what_changed_meanwhile() || ::unlinkat(folder(), temporary().c_str(), 0) != 0) {
        return undo_the_exchange();
    }
    new_file_->commit();
    return replaced_unless_the_old_file_changed_again();
}

// Without an exchange of names: the old file keeps a second name until the
// check after the rename, so that it can be put back. Where there are no hard
// links either (FAT, exFAT), it cannot.
replace_outcome replacement_state::swap_by_rename() {
    const std::optional<std::string> backup = link_under_new_name(
        old_file_.get(), folder(), [&] { return temporary_name_for(new_file_->record()); });
    const auto remove_backup = [&] {
        if (backup) {
            remove_if_it_is(folder(), *backup, old_status_);
        }
    };
    if (!old_file_untouched() || !name_leads_to(folder(), target(), old_status_)) {
        remove_backup();
        return replace_outcome::changed;
    }
    if (::renameat(folder(), temporary().c_str(), folder(), target().c_str()) != 0) {
        remove_backup();
        return replace_outcome::swap_failed;
    }
    if (old_file_untouched() && carry_what_changed_meanwhile()) {
        remove_backup();
        new_file_->commit();
        return replaced_unless_the_old_file_changed_again();
    }
    return put_back(backup);
}

// After the rename, where somebody opened the old file in its moment or a
// change to it could not be given to the new file: the old file goes back
// under the name where it can.
replace_outcome replacement_state::put_back(const std::optional<std::string>& backup) {
    if (!backup) {
        new_file_->commit();
        return replace_outcome::could_not_put_back;
    }
    if (old_hold_->broken() && new_hold_->broken()) {
        // Both files in use: each stays where its opener found it.
        return old_kept_under(*backup);
    }
    // The put-back replaces only the new file that was just put there.
    if (!name_leads_to(folder(), target(), new_file_->status()) ||
        ::renameat(folder(), backup->c_str(), folder(), target().c_str()) != 0) {
        keep_under_its_own_name(folder(), *backup, old_status_);
        new_file_->commit();
        return replace_outcome::could_not_put_back;
    }
    return replace_outcome::put_back;
}

}  // namespace

template <>
verdict replacement<replacement_state>::refusal_before_writing() {
    old_file_ = open_located_file(location_.file, O_RDONLY | O_NONBLOCK);
    if (!old_file_.valid() || ::fstat(old_file_.get(), &old_status_) != 0) {
        return replace_outcome::not_regular;
    }
    if (snapshot_of(old_status_) != as_read_) {
        return replace_outcome::changed;
    }
    if (const verdict itself = refusal_of_the_file_itself(); !itself.goes_on()) {
        return itself;
    }
    std::optional<carried_attributes> carried = carried_attributes_of(old_file_.get());
    if (!carried) {
        return replace_outcome::cannot_carry;
    }
    carried_ = std::move(*carried);
    return verdict::go_on();
}

template <>
verdict replacement<replacement_state>::write_the_new_file(const content_producer& write_content) {
    // What a temporary name records of the old file (see temporary_names.h).
    content_digest old_digest;
    old_digest.add(bytes_as_read_);
    std::optional<new_file> made = new_file::create(
        folder(),
        {old_status_.st_ino, static_cast<std::uint64_t>(old_status_.st_size), old_digest.value()});
    if (!made) {
        return replace_outcome::cannot_write;
    }
    new_file_.emplace(std::move(*made));
    if (!carry_before_the_content(carried_, new_file_->file().get())) {
        return replace_outcome::cannot_carry;
    }
    return write_new_file(*new_file_, carried_, write_content);
}

// Nobody else has either file open (and nobody can open one unnoticed from
// now on), the old file is still the one under the name, and it holds byte
// for byte what was read, to its change time.
template <>
verdict replacement<replacement_state>::refusal_at_the_last_checks() {
    new_hold_.emplace(new_file_->file());
    old_hold_.emplace(old_file_);
    if (const verdict held = verdict_of(new_hold_->taken()); !held.goes_on()) {
        return held;
    }
    if (const verdict held = verdict_of(old_hold_->taken()); !held.goes_on()) {
        return held;
    }
    if (!holds_what_was_read(old_file_.get(), as_read_, bytes_as_read_) ||
        !name_leads_to(folder(), target(), old_status_)) {
        return replace_outcome::changed;
    }
    return verdict::go_on();
}

template <>
replace_outcome replacement<replacement_state>::swap() {
    if (!new_file_->ready_to_take_the_name()) {
        return replace_outcome::swap_failed;
    }
    const verdict by_exchange = swap_by_exchange();
    const replace_outcome outcome =
        by_exchange.goes_on() ? swap_by_rename() : by_exchange.outcome();
    if (new_content_under_the_name(outcome)) {
        remember_folder(folder());
    }
    return outcome;
}

replace_outcome replace_file(const std::filesystem::path& name_of_file,
                             const file_snapshot& as_read, std::string_view bytes_as_read,
                             const content_producer& write_content) {
    return replacement<replacement_state>(name_of_file, as_read, bytes_as_read)
        .in_phases(write_content);
}

void flush_folders_of_replaced_files() {
    // Until its folder is on disk, a crash may leave a replaced file's new
    // name unrecorded: the name then holds the old file, whole, as the new
    // file was flushed before the swap and the old one is only unlinked in
    // the same journal order.
    for (const auto& [identity, folder] : folders_of_replaced_files()) {
        ::fsync(folder.get());
    }
    folders_of_replaced_files().clear();
}

}  // namespace platform
