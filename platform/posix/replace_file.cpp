// Replacing a file on Linux: the checks, the new file, and the swap by one of
// two ways: an exchange of names (RENAME_EXCHANGE), or, where the file system
// has none (NFS, FUSE), a rename while the old file keeps a second name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "platform/files.h"
#include "platform/interruptions.h"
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

// How a swap ended.
enum class swap_result {
    replaced,
    old_kept_for_its_opener,  // replaced; the old file stays, opened, under a name of its own
    put_back,                 // the old file went back under its name
    could_not_put_back,       // see replace_outcome::could_not_put_back
    not_begun,                // the old file changed or moved right before: nothing was done
    failed,                   // the system refused; nothing was done
    exchange_not_offered,     // this file system has no exchange of names
};

// The two files in the moment of the swap.
struct swap_parties {
    int folder;
    const std::string& target;  // the name, which holds the old file
    new_file& replacement;      // under its temporary name
    int old_file;               // held open
    const struct stat& old_status;
    const hold_against_writers& old_hold;
    const hold_against_writers& new_hold;
    // What the old file carried when the new file was given it.
    const carried_attributes& carried;
};

// Whether nobody opened or wrote the old file since the last check. Its
// change time does not count: the swap itself changes it.
bool old_file_untouched(const swap_parties& parties) {
    struct stat now {};
    if (parties.old_hold.broken() || ::fstat(parties.old_file, &now) != 0) {
        return false;
    }
    file_snapshot was = snapshot_of(parties.old_status);
    file_snapshot is = snapshot_of(now);
    was.change_time = is.change_time = 0;
    return is == was;
}

// A change to the old file's owner, permissions, attributes or flags in the
// moment before the swap, which the new file has not got yet, is given to it
// now that it has the name.
bool carry_what_changed_meanwhile(const swap_parties& parties) {
    const std::optional<carried_attributes> now = carried_attributes_of(parties.old_file);
    return now && carry_changes(parties.carried, *now, parties.replacement.descriptor());
}

// The new file, back under its temporary name after a swap was undone, goes:
// removed while its lease still holds back anyone who would open it, unless
// somebody opened it under the target's name in that moment, for whom it
// stays under a kept name.
void let_the_new_file_go(const swap_parties& parties) {
    if (parties.new_hold.broken()) {
        parties.replacement.keep_for_its_opener();
    } else {
        remove_if_it_is(parties.folder, parties.replacement.temporary_name(),
                        parties.replacement.status());
    }
}

swap_result undo_the_exchange(const swap_parties& parties) {
    const std::string& temporary = parties.replacement.temporary_name();
    // Exchanging again swaps the two names back; it never overwrites anything.
    if (::renameat2(parties.folder, temporary.c_str(), parties.folder, parties.target.c_str(),
                    RENAME_EXCHANGE) != 0) {
        // The new file stays under the name; the old one, which may be open,
        // under a kept name.
        keep_under_its_own_name(parties.folder, temporary, parties.old_status);
        parties.replacement.release();
        return swap_result::old_kept_for_its_opener;
    }
    let_the_new_file_go(parties);
    return swap_result::put_back;
}

swap_result swap_by_exchange(const swap_parties& parties) {
    const std::string& temporary = parties.replacement.temporary_name();
    if (::renameat2(parties.folder, temporary.c_str(), parties.folder, parties.target.c_str(),
                    RENAME_EXCHANGE) != 0) {
        return errno == EINVAL || errno == ENOSYS || errno == ENOTSUP
                   ? swap_result::exchange_not_offered
                   : swap_result::failed;
    }
    // The old file is under the temporary name now, unless another file took
    // the target's name just before the exchange.
    if (!name_leads_to(parties.folder, temporary, parties.old_status)) {
        const swap_result undone = undo_the_exchange(parties);
        return undone == swap_result::put_back ? swap_result::not_begun : undone;
    }
    if (!old_file_untouched(parties)) {
        if (!parties.new_hold.broken()) {
            return undo_the_exchange(parties);
        }
        // Somebody opened the new file under the name too: each file stays
        // where its opener found it, and nobody's writes are thrown away.
        keep_under_its_own_name(parties.folder, temporary, parties.old_status);
        parties.replacement.release();
        return swap_result::old_kept_for_its_opener;
    }
    // The old file goes while its lease still holds back anyone who would
    // open it. Where it cannot go, the swap is undone.
    if (!carry_what_changed_meanwhile(parties) ||
        ::unlinkat(parties.folder, temporary.c_str(), 0) != 0) {
        return undo_the_exchange(parties);
    }
    parties.replacement.release();
    return swap_result::replaced;
}

// Without an exchange of names: the old file keeps a second name until the
// check after the rename, so that it can be put back. Where there are no hard
// links either (FAT, exFAT), it cannot.
swap_result swap_by_rename(const swap_parties& parties) {
    const std::optional<std::string> backup =
        link_under_new_name(parties.old_file, parties.folder,
                            [&] { return temporary_name_for(parties.replacement.record()); });
    const auto remove_backup = [&] {
        if (backup) {
            remove_if_it_is(parties.folder, *backup, parties.old_status);
        }
    };
    if (!old_file_untouched(parties) ||
        !name_leads_to(parties.folder, parties.target, parties.old_status)) {
        remove_backup();
        return swap_result::not_begun;
    }
    if (::renameat(parties.folder, parties.replacement.temporary_name().c_str(), parties.folder,
                   parties.target.c_str()) != 0) {
        remove_backup();
        return swap_result::failed;
    }
    if (old_file_untouched(parties) && carry_what_changed_meanwhile(parties)) {
        remove_backup();
        parties.replacement.release();
        return swap_result::replaced;
    }
    if (!backup) {
        parties.replacement.release();
        return swap_result::could_not_put_back;
    }
    if (parties.old_hold.broken() && parties.new_hold.broken()) {
        // Both files in use: each stays where its opener found it.
        keep_under_its_own_name(parties.folder, *backup, parties.old_status);
        parties.replacement.release();
        return swap_result::old_kept_for_its_opener;
    }
    // The put-back replaces only the new file that was just put there.
    if (!name_leads_to(parties.folder, parties.target, parties.replacement.status()) ||
        ::renameat(parties.folder, backup->c_str(), parties.folder, parties.target.c_str()) != 0) {
        keep_under_its_own_name(parties.folder, *backup, parties.old_status);
        parties.replacement.release();
        return swap_result::could_not_put_back;
    }
    return swap_result::put_back;
}

replace_outcome outcome_of(swap_result result) {
    switch (result) {
        case swap_result::replaced:
            return replace_outcome::replaced;
        case swap_result::old_kept_for_its_opener:
            return replace_outcome::old_kept_for_its_opener;
        case swap_result::put_back:
            return replace_outcome::put_back;
        case swap_result::could_not_put_back:
            return replace_outcome::could_not_put_back;
        case swap_result::not_begun:
            return replace_outcome::changed;
        case swap_result::failed:
        case swap_result::exchange_not_offered:
            break;
    }
    return replace_outcome::swap_failed;
}

// Why the program may not go ahead while the hold on a file is as it is.
// Where the file system has no leases, the processes that have the file open
// are looked for instead, where `others_can_find_it` (not for the new file,
// which nobody else can find, but which must still be watched).
std::optional<replace_outcome> refusal_by(const hold_against_writers& hold,
                                          bool others_can_find_it) {
    switch (hold.taken()) {
        case hold_against_writers::state::held:
            return std::nullopt;
        case hold_against_writers::state::in_use:
            return replace_outcome::in_use;
        case hold_against_writers::state::not_offered:
            if (!others_can_find_it) {
                return hold.watched() && !hold.broken()
                           ? std::nullopt
                           : std::optional(replace_outcome::openers_unseen);
            }
            switch (hold.other_openers()) {
                case openers::none:
                    return std::nullopt;
                case openers::seen:
                    return replace_outcome::in_use;
                case openers::unseen:
                    break;
            }
            return replace_outcome::openers_unseen;
        case hold_against_writers::state::refused:
            break;
    }
    return replace_outcome::other_owner;
}

// Whether the open file still holds exactly `bytes_as_read` and looks as it
// did when it was read, to its change time.
bool holds_what_was_read(int file, const file_snapshot& as_read, std::string_view bytes_as_read) {
    struct stat status {};
    if (::fstat(file, &status) != 0 || status.st_nlink == 0 || snapshot_of(status) != as_read) {
        return false;
    }
    off_t position = 0;
    return holds_exactly(bytes_as_read,
                         [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
                             ssize_t got = 0;
                             do {
                                 got = ::pread(file, buffer, size, position);
                             } while (got < 0 && errno == EINTR);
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

}  // namespace

replace_outcome replace_file(const std::filesystem::path& name_of_file,
                             const file_snapshot& as_read, std::string_view bytes_as_read,
                             const content_producer& write_content) {
    const location location = locate_file(name_of_file);
    if (location.problem == location_problem::untrusted_link) {
        return replace_outcome::untrusted_link;
    }
    if (location.problem != location_problem::none) {
        return replace_outcome::not_regular;
    }
    const located_file& located = location.file;
    // The old file, held open until the swap is done.
    const file_descriptor old_file = open_located_file(located, O_RDONLY | O_NONBLOCK);
    struct stat old_status {};
    if (!old_file.valid() || ::fstat(old_file.get(), &old_status) != 0) {
        return replace_outcome::not_regular;
    }
    if (snapshot_of(old_status) != as_read) {
        return replace_outcome::changed;
    }
    // Read-only: no write permission bit at all (even for the superuser), or
    // none for this user.
    if ((old_status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        ::faccessat(located.folder, located.leaf.c_str(), W_OK, AT_EACCESS) != 0) {
        return replace_outcome::read_only;
    }
    // Only the owner (or the superuser) can keep the owner and group, and
    // learn whether another program has the file open.
    if (::geteuid() != 0 && ::geteuid() != old_status.st_uid) {
        return replace_outcome::other_owner;
    }
    // In an append-only or immutable folder, or for such a file, no name
    // could be removed again: nothing is made there.
    if (unreplaceable(located.folder, old_file.get())) {
        return replace_outcome::unreplaceable;
    }
    const std::optional<carried_attributes> carried = carried_attributes_of(old_file.get());
    if (!carried) {
        return replace_outcome::cannot_carry;
    }

    // What a temporary name records of the old file (see temporary_names.h).
    content_digest old_digest;
    old_digest.add(bytes_as_read);
    std::optional<new_file> replacement = new_file::create(
        located.folder,
        {old_status.st_ino, static_cast<std::uint64_t>(old_status.st_size), old_digest.value()});
    if (!replacement) {
        return replace_outcome::cannot_write;
    }
    if (!carry_inode_flags(*carried, replacement->descriptor())) {
        return replace_outcome::cannot_carry;
    }
    if (const std::optional<replace_outcome> unwritten =
            write_new_file(*replacement, *carried, write_content)) {
        return *unwritten;
    }

    // The last checks: nobody else has either file open (and nobody can open
    // one unnoticed from now on), the old file is still the one under the
    // name, and it holds byte for byte what was read, to its change time.
    const hold_against_writers new_hold(replacement->descriptor());
    const hold_against_writers old_hold(old_file.get(), located.folder);
    if (const std::optional<replace_outcome> refused = refusal_by(new_hold, false)) {
        return *refused;
    }
    if (const std::optional<replace_outcome> refused = refusal_by(old_hold, true)) {
        return *refused;
    }
    if (!holds_what_was_read(old_file.get(), as_read, bytes_as_read) ||
        !name_leads_to(located.folder, located.leaf, old_status)) {
        return replace_outcome::changed;
    }
    if (interruption_requested()) {
        return replace_outcome::interrupted;
    }
    // The swap has begun: from here on the file is finished, interruption or
    // not.
    if (!replacement->ready_to_take_the_name()) {
        return replace_outcome::swap_failed;
    }
    const swap_parties parties{located.folder, located.leaf, *replacement, old_file.get(),
                               old_status,     old_hold,     new_hold,     *carried};
    swap_result result = swap_by_exchange(parties);
    if (result == swap_result::exchange_not_offered) {
        result = swap_by_rename(parties);
    }
    const replace_outcome outcome = outcome_of(result);
    if (new_content_under_the_name(outcome)) {
        remember_folder(located.folder);
    }
    return outcome;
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
