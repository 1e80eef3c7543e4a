// Replacing a file on Linux, in the phases of replacement_steps.h, with the
// swap by one of two ways: an exchange of names (RENAME_EXCHANGE), or, where
// the file system has none (NFS, FUSE), a rename while the old file keeps a
// second name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "platform/files.h"
#include "platform/posix/carried_attributes.h"
#include "platform/posix/content_digest.h"
#include "platform/posix/hold.h"
#include "platform/posix/locate_file.h"
#include "platform/posix/new_file.h"
#include "platform/posix/run_state.h"
#include "platform/posix/temporary_names.h"
#include "platform/replacement_steps.h"

namespace platform {
namespace {

using namespace posix;

// Whether the open file still holds exactly `bytes_as_read` and looks as it
// did when it was read, to its change time.
[[nodiscard]] bool holds_what_was_read(int file, const file_snapshot& as_read,
                                       std::string_view bytes_as_read) {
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

bool exchange_not_offered(int error) {
    return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

// One file's replacement on Linux: its phases, which replace_in_phases runs
// in order, what they learn, and the steps of its swap.
class replacement {
  public:
    replacement(run_state& run, const std::filesystem::path& name_of_file,
                const file_snapshot& as_read, std::string_view bytes_as_read)
        : run_(run.system()),
          name_of_file_(name_of_file),
          as_read_(as_read),
          bytes_as_read_(bytes_as_read) {}

    phase_end locate();
    phase_end refusal_before_writing();
    phase_end write_the_new_file(const content_producer& write_content);
    phase_end refusal_at_the_last_checks();
    replace_outcome swap();

  private:
    run_state::of_system& run_;
    const std::filesystem::path& name_of_file_;
    const file_snapshot& as_read_;
    std::string_view bytes_as_read_;
    location location_;
    // The file's folder, which the run holds against other runs.
    folder_of_the_run* held_folder_ = nullptr;
    // The old file, open until the swap is done, and held against writers
    // from the last checks on, as is the new one.
    leasable_file old_file_;
    struct stat old_status_ {};
    // What the old file carried when it was opened, and when it was last
    // looked at: what the new file was given.
    carried_attributes carried_when_opened_;
    carried_attributes carried_;
    std::optional<new_file> new_file_;

    int folder() const { return location_.file.folder; }
    file_identity old_identity() const { return identity_of(old_status_); }
    const std::string& target() const { return location_.file.leaf; }
    const std::string& temporary() const { return new_file_->temporary_name(); }

    phase_end refusal_of_the_file_itself();
    bool in_an_overlay_layer();
    std::optional<replace_outcome> swap_by_exchange();
    replace_outcome undo_the_exchange();
    void let_the_new_file_go();
    replace_outcome swap_by_rename();
    replace_outcome put_back(const std::optional<std::string>& backup);
    replace_outcome old_kept_under(const std::string& name);
    bool old_file_untouched() const;
    [[nodiscard]] bool carry_what_changed_meanwhile();
    void give_back_what_changed_on_the_new_file();
    replace_outcome replaced_unless_the_old_file_changed_again() const;
};

// What the old file is and where it stands, whatever its content.
phase_end replacement::refusal_of_the_file_itself() {
    // Read-only: no write permission bit at all (even for the superuser), or
    // none for this user.
    if ((old_status_.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        ::faccessat(folder(), target().c_str(), W_OK, AT_EACCESS) != 0) {
        return replace_outcome::read_only;
    }
    // Only the owner (or the superuser) can keep the owner and group, and
    // learn whether another program has the file open.
    const uid_t running_user = run_.working_folder.running_user();
    if (running_user != 0 && running_user != old_status_.st_uid) {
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
    if (!leases_hold_every_writer(old_file_.get()) || in_an_overlay_layer()) {
        return replace_outcome::no_leases;
    }
    return the_next_phase;
}

// Whether an overlay shows the file's folder too, as one of its layers or
// inside one (where that cannot be told, it is taken to): the overlays are
// read once a run, each folder looked at once.
bool replacement::in_an_overlay_layer() {
    if (!run_.overlay_layers) {
        run_.overlay_layers = folders_of_overlay_layers();
    }
    std::optional<bool>& in_a_layer = held_folder_->in_an_overlay_layer;
    if (!in_a_layer) {
        in_a_layer = lies_in_one_of(held_folder_->held.get(), *run_.overlay_layers).value_or(true);
    }
    return *in_a_layer;
}

// Whether nobody opened or wrote the old file since the last checks. Its
// change time does not count: the swap itself changes it.
bool replacement::old_file_untouched() const {
    struct stat now {};
    if (old_file_.lease_broken() || ::fstat(old_file_.get(), &now) != 0) {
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
bool replacement::carry_what_changed_meanwhile() {
    std::optional<carried_attributes> now = carried_attributes_of(old_file_.get());
    if (!now || !carry_changes(carried_, *now, new_file_->file().get())) {
        return false;
    }
    carried_ = std::move(*now);
    now = carried_attributes_of(old_file_.get());
    return now && *now == carried_;
}

// The old file is back under the name (the swap was undone): a change made
// to the new file under the name in that moment is given to the old one,
// field by field, unless the old file's same field changed too, whose own
// change then stays. Where some of it cannot be given (an owner that only
// the superuser may set), it is not: the line is red either way.
void replacement::give_back_what_changed_on_the_new_file() {
    const std::optional<carried_attributes> old_now = carried_attributes_of(old_file_.get());
    const std::optional<carried_attributes> new_now =
        carried_attributes_of(new_file_->file().get());
    if (!old_now || !new_now) {
        return;
    }
    const carried_attributes& finished = new_file_->as_finished();
    // Without what the swap itself gave the new file, and without what
    // changed on the old one.
    const carried_attributes by_others = changes_of_its_own(
        finished, changes_of_its_own(finished, *new_now, carried_when_opened_, carried_),
        carried_when_opened_, *old_now);
    std::ignore = carry_changes(finished, by_others, old_file_.get());
}

// Once the old file has no name left, a change to it reaches nobody; one
// made from the last look at it until then is not on the new file, and the
// repair does not count. Nor does it where somebody's open reached the old
// file before its last name went: held back by the lease until now, that
// opener writes into a file that no name leads to, and which cannot be given
// one again.
replace_outcome replacement::replaced_unless_the_old_file_changed_again() const {
    if (old_file_.lease_broken()) {
        return replace_outcome::could_not_put_back;
    }
    const std::optional<carried_attributes> now = carried_attributes_of(old_file_.get());
    return now && *now == carried_ ? replace_outcome::replaced
                                   : replace_outcome::replaced_but_changed_meanwhile;
}

// The new file keeps the name; the old one, which another program may have
// open, stays under a kept name.
replace_outcome replacement::old_kept_under(const std::string& name) {
    // Where it cannot be renamed, it stays under its temporary name, whose
    // record a later run compares with it before it removes anything.
    std::ignore = keep_under_its_own_name(folder(), name, old_identity());
    new_file_->commit();
    return replace_outcome::old_kept_for_its_opener;
}

// The new file, back under its temporary name after a swap was undone, goes:
// removed while its lease still holds back anyone who would open it, unless
// somebody opened it under the target's name in that moment, for whom it
// stays under a kept name, or, where it cannot be renamed, under its
// temporary name, whose record a later run compares with it before it
// removes anything: never removed with what its opener wrote.
void replacement::let_the_new_file_go() {
    if (new_file_->file().lease_broken()) {
        if (!new_file_->keep_for_its_opener()) {
            new_file_->commit();
        }
    } else {
        remove_if_it_is(folder(), temporary(), identity_of(new_file_->status()));
    }
}

replace_outcome replacement::undo_the_exchange() {
    // Exchanging again swaps the two names back; it never overwrites anything.
    if (::renameat2(folder(), temporary().c_str(), folder(), target().c_str(), RENAME_EXCHANGE) !=
        0) {
        return old_kept_under(temporary());
    }
    give_back_what_changed_on_the_new_file();
    let_the_new_file_go();
    return replace_outcome::put_back;
}

// How the swap by an exchange of names ended; nothing where the file system
// has no exchange of names, and the swap is to be made the other way.
std::optional<replace_outcome> replacement::swap_by_exchange() {
    if (::renameat2(folder(), temporary().c_str(), folder(), target().c_str(), RENAME_EXCHANGE) !=
        0) {
        if (exchange_not_offered(errno)) {
            return std::nullopt;
        }
        return replace_outcome::swap_failed;
    }
    // The old file is under the temporary name now, unless another file took
    // the target's name just before the exchange.
    if (!entry_is(folder(), temporary(), old_identity())) {
        const replace_outcome undone = undo_the_exchange();
        return undone == replace_outcome::put_back ? replace_outcome::changed : undone;
    }
    // What changed meanwhile is carried first, so that the last look at the
    // old file comes right before its last name goes.
    if (!carry_what_changed_meanwhile()) {
        return undo_the_exchange();
    }
    if (!old_file_untouched()) {
        // Where somebody opened the new file under the name too, each file
        // stays where its opener found it, and nobody's writes are thrown away.
        return new_file_->file().lease_broken() ? old_kept_under(temporary()) : undo_the_exchange();
    }
    // The old file goes while its lease still holds back anyone who would
    // open it. Where it cannot go, the swap is undone.
    if (::unlinkat(folder(), temporary().c_str(), 0) != 0) {
        return undo_the_exchange();
    }
    new_file_->commit();
    return replaced_unless_the_old_file_changed_again();
}

// Without an exchange of names: the old file keeps a second name until the
// check after the rename, so that it can be put back. Where there are no hard
// links either (FAT, exFAT), it cannot.
replace_outcome replacement::swap_by_rename() {
    const std::optional<std::string> backup = link_under_new_name(
        old_file_.get(), folder(), [&] { return temporary_name_for(new_file_->record()); });
    const auto remove_backup = [&] {
        if (backup) {
            remove_if_it_is(folder(), *backup, old_identity());
        }
    };
    if (!old_file_untouched() || !entry_is(folder(), target(), old_identity())) {
        remove_backup();
        return replace_outcome::changed;
    }
    if (::renameat(folder(), temporary().c_str(), folder(), target().c_str()) != 0) {
        remove_backup();
        return replace_outcome::swap_failed;
    }
    // The carry first, so that the last look at the old file comes right
    // before its last name goes.
    if (carry_what_changed_meanwhile() && old_file_untouched()) {
        remove_backup();
        new_file_->commit();
        return replaced_unless_the_old_file_changed_again();
    }
    return put_back(backup);
}

// After the rename, where somebody opened the old file in its moment or a
// change to it could not be given to the new file: the old file goes back
// under the name where it can.
replace_outcome replacement::put_back(const std::optional<std::string>& backup) {
    if (!backup) {
        new_file_->commit();
        return replace_outcome::could_not_put_back;
    }
    if (old_file_.lease_broken() && new_file_->file().lease_broken()) {
        // Both files in use: each stays where its opener found it.
        return old_kept_under(*backup);
    }
    // The put-back replaces only the new file that was just put there.
    if (!entry_is(folder(), target(), identity_of(new_file_->status())) ||
        ::renameat(folder(), backup->c_str(), folder(), target().c_str()) != 0) {
        // Not repaired either way; where it cannot be renamed, the old file
        // stays under its temporary name, for a later run to judge by its record.
        std::ignore = keep_under_its_own_name(folder(), *backup, old_identity());
        new_file_->commit();
        return replace_outcome::could_not_put_back;
    }
    give_back_what_changed_on_the_new_file();
    return replace_outcome::put_back;
}

phase_end replacement::locate() {
    location_ = locate_file(run_.working_folder, name_of_file_);
    return end_at(location_.problem);
}

phase_end replacement::refusal_before_writing() {
    // Another run works in the folder: nothing of it is this run's to open
    // or make.
    held_folder_ = folder_of(run_, folder());
    if (held_folder_ == nullptr) {
        return replace_outcome::in_use;
    }
    old_file_ = leasable_file(open_located_file(location_.file, O_RDONLY | O_NONBLOCK));
    if (!old_file_.valid() || ::fstat(old_file_.get(), &old_status_) != 0) {
        return replace_outcome::not_regular;
    }
    if (snapshot_of(old_status_) != as_read_) {
        return replace_outcome::changed;
    }
    if (const phase_end refused = refusal_of_the_file_itself()) {
        return refused;
    }
    std::optional<carried_attributes> carried = carried_attributes_of(old_file_.get());
    if (!carried) {
        return replace_outcome::cannot_carry;
    }
    carried_when_opened_ = *carried;
    carried_ = std::move(*carried);
    return the_next_phase;
}

phase_end replacement::write_the_new_file(const content_producer& write_content) {
    // What a temporary name records of the old file (see temporary_names.h).
    content_digest old_digest;
    old_digest.add(bytes_as_read_);
    std::optional<new_file> made = new_file::create(
        folder(),
        {old_identity(), static_cast<std::uint64_t>(old_status_.st_size), old_digest.value()});
    if (!made) {
        return replace_outcome::cannot_write;
    }
    new_file_.emplace(std::move(*made));
    if (!carry_before_the_content(carried_, new_file_->file().get())) {
        return replace_outcome::cannot_carry;
    }
    return write_the_content(*new_file_, carried_, write_content);
}

// Nobody else has either file open (and nobody can open one unnoticed from
// now on), the old file is still the one under the name, and it holds byte
// for byte what was read, to its change time.
phase_end replacement::refusal_at_the_last_checks() {
    const hold_state new_file_held = new_file_->file().hold_against_writers();
    const hold_state old_file_held = old_file_.hold_against_writers();
    if (const phase_end refused = end_at(new_file_held)) {
        return refused;
    }
    if (const phase_end refused = end_at(old_file_held)) {
        return refused;
    }
    if (!holds_what_was_read(old_file_.get(), as_read_, bytes_as_read_) ||
        !entry_is(folder(), target(), old_identity())) {
        return replace_outcome::changed;
    }
    return the_next_phase;
}

replace_outcome replacement::swap() {
    if (!new_file_->ready_to_take_the_name()) {
        return replace_outcome::swap_failed;
    }
    const std::optional<replace_outcome> exchanged = swap_by_exchange();
    const replace_outcome outcome = exchanged ? *exchanged : swap_by_rename();
    // To be flushed at the end of the run.
    held_folder_->replaced_in = held_folder_->replaced_in || new_content_under_the_name(outcome);
    return outcome;
}

}  // namespace

replace_outcome replace_file(run_state& run, const std::filesystem::path& name_of_file,
                             const file_snapshot& as_read, std::string_view bytes_as_read,
                             const content_producer& write_content) {
    replacement one_file(run, name_of_file, as_read, bytes_as_read);
    return replace_in_phases(one_file, write_content);
}

void flush_folders_of_replaced_files(run_state& run) {
    // Until its folder is on disk, a crash may leave a replaced file's new
    // name unrecorded: the name then holds the old file, whole, as the new
    // file was flushed before the swap and the old one is only unlinked in
    // the same journal order.
    // One that cannot be flushed leaves no worse than that; its files have
    // been reported already.
    for (auto& [identity, folder] : run.system().folders) {
        if (folder.replaced_in) {
            std::ignore = ::fsync(folder.held.get());
            folder.replaced_in = false;
        }
    }
}

}  // namespace platform
