// Removing what a run that was killed (or cut off by a power loss) left
// behind, on Linux: only a file that the name's record shows to be this
// program's own, as the program last had it (see temporary_names.h), of the
// running user's, or in a folder where nobody else can put a name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/interruptions.h"
#include "platform/posix/content_digest.h"
#include "platform/posix/folder_entries.h"
#include "platform/posix/hold.h"
#include "platform/posix/locate_file.h"
#include "platform/posix/run_state.h"
#include "platform/posix/temporary_names.h"

namespace platform {
namespace {

using namespace posix;

// Which file of its record a leftover is, by what a look at it shows.
enum class leftover {
    not_this_programs,  // another file under a name of the pattern: left alone
    written_new_file,   // a new file that was being written
    second_name,        // a second name of a file that has another one
    recorded_file,      // the old or the new file of the record
};

leftover kind_of(const std::optional<swap_record>& record, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        return leftover::not_this_programs;
    }
    if (!record) {
        // No program but the superuser's could open it, and nobody gave it
        // permission bits or another name since.
        return (status.st_mode & 07777) == 0 && status.st_nlink == 1 ? leftover::written_new_file
                                                                     : leftover::not_this_programs;
    }
    if (identity_of(status) != record->old_one.identity &&
        identity_of(status) != record->new_one.identity) {
        return leftover::not_this_programs;
    }
    return status.st_nlink > 1 ? leftover::second_name : leftover::recorded_file;
}

// How a leftover's bytes compare with its record.
enum class comparison { as_recorded, changed, interrupted };

// Reads the open file, held against writers, up to the size the record gives
// (never further: a name anybody may have planted costs no more than that)
// and compares it with the record; an interruption stops the read.
comparison compared_with(int file, const file_record& recorded) {
    struct stat status {};
    if (::fstat(file, &status) != 0 ||
        static_cast<std::uint64_t>(status.st_size) != recorded.size) {
        return comparison::changed;  // written into since it was looked at
    }
    content_digest digest;
    char buffer[64 * 1024];
    std::uint64_t compared = 0;
    while (compared < recorded.size) {
        if (interruption_requested()) {
            return comparison::interrupted;
        }
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(sizeof buffer, recorded.size - compared));
        const ssize_t got = ::pread(file, buffer, wanted, static_cast<off_t>(compared));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return comparison::changed;
        }
        digest.add({buffer, static_cast<std::size_t>(got)});
        compared += static_cast<std::uint64_t>(got);
    }
    return digest.value() == recorded.digest ? comparison::as_recorded : comparison::changed;
}

const file_record& record_of(const swap_record& record, const struct stat& status) {
    return identity_of(status) == record.old_one.identity ? record.old_one : record.new_one;
}

// Removes the leftover `leaf` in `folder`, which `seen` shows to be the file
// of the record `recorded` with no other name, where it holds exactly the
// recorded bytes and nobody has it open; keeps it under a kept name where
// somebody changed a byte of it; leaves it alone otherwise. Its size comes
// first, and no more than that size is read.
void remove_if_as_recorded(int folder, const std::string& leaf, uid_t running_user,
                           const struct stat& seen, const file_record& recorded) {
    // Another size than the recorded one: somebody wrote into it. Kept as it
    // is, unread; a program that has it open keeps writing into it there.
    // Where it cannot be renamed, it stays as it is, for a later run.
    if (static_cast<std::uint64_t>(seen.st_size) != recorded.size) {
        std::ignore = keep_under_its_own_name(folder, leaf, identity_of(seen));
        return;
    }
    // The file of that very name, never one a link leads to.
    located_file file;
    file.running_user = running_user;
    file.folder = folder;
    file.leaf = leaf;
    file.place = file_descriptor(::openat(folder, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.place.valid() || ::fstat(file.place.get(), &file.status) != 0 ||
        identity_of(file.status) != identity_of(seen)) {
        return;
    }
    leasable_file opened(open_located_file(file, O_RDONLY | O_NONBLOCK));
    // Nobody has it open, and nobody can open it unnoticed until it is gone.
    // One try: a leftover in use is left to a later run.
    if (!opened.valid() ||
        opened.hold_against_writers(leasable_file::attempts::one) != hold_state::held) {
        return;
    }
    const comparison compared = compared_with(opened.get(), recorded);
    if (compared == comparison::interrupted || opened.lease_broken()) {
        return;  // opened meanwhile: a later run decides
    }
    if (compared == comparison::as_recorded) {
        remove_if_it_is(folder, leaf, identity_of(seen));
    } else {
        // Where it cannot be renamed, it stays as it is, for a later run.
        std::ignore = keep_under_its_own_name(folder, leaf, identity_of(seen));
    }
}

// The leftover `leaf` in the run's `folder`: removed where it is this
// program's own file as the program last had it; kept under a kept name
// where somebody changed a byte of it; left alone otherwise. Whatever was
// planted under the name, the work is bounded: a look at the name, and where
// the file may be the program's own and its size the recorded one, a read of
// no more than that size. No other run works in the folder meanwhile (the
// run holds it), so nothing of another run's swap is here.
void remove_stale_temporary_in(const folder_of_the_run& folder, const std::string& leaf,
                               uid_t running_user) {
    const std::optional<temporary_name_meaning> meaning = meaning_of_temporary_name(leaf);
    // One look at the name alone tells a file that only fits the pattern.
    struct stat status {};
    const int held = folder.held.get();
    if (!meaning || ::fstatat(held, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    // Another user's file is read, leased or renamed only where nobody but
    // the running user and the superuser can put a name into the folder:
    // elsewhere that user may have planted it, at whatever size, to cost the
    // superuser's run a read. (A leftover of the program's own carries the
    // owner of the hand history, and that user's run removes it.)
    if (status.st_uid != running_user &&
        !names_kept_by_this_user(folder.facts, status, running_user)) {
        return;
    }
    // The record, on the leftover's own volume.
    std::optional<swap_record> record = meaning->record;
    if (record) {
        record = on_the_volume_of(*record, identity_of(status).volume);
    }
    switch (kind_of(record, status)) {
        case leftover::not_this_programs:
            return;
        case leftover::written_new_file:
            // Nobody but the superuser's programs can open it, and no run
            // writes it now: removed without opening it, which its owner
            // could not.
        case leftover::second_name:
            // Its other names keep every byte, whoever has it open.
            remove_if_it_is(held, leaf, identity_of(status));
            return;
        case leftover::recorded_file:
            remove_if_as_recorded(held, leaf, running_user, status, record_of(*record, status));
            return;
    }
}

}  // namespace

void remove_stale_temporary(run_state& run, const std::filesystem::path& name) {
    run_state::of_system& system = run.system();
    folder_of_the_run* const folder = folder_of(system, system.working_folder.get());
    if (folder != nullptr) {
        folder->looked_into = true;
        remove_stale_temporary_in(*folder, name.native(), system.working_folder.running_user());
    }
}

void remove_stale_temporaries_beside(run_state& run, const std::filesystem::path& link) {
    run_state::of_system& system = run.system();
    // Its leftovers are in the run's listing.
    if (folder_of_the_run* const working = folder_of(system, system.working_folder.get())) {
        working->looked_into = true;
    }
    const location location = locate_file(system.working_folder, link);
    folder_of_the_run* const folder = location.problem == location_problem::none
                                          ? folder_of(system, location.file.folder)
                                          : nullptr;
    // Looked into already, held by another run, or out of reach.
    if (folder == nullptr || folder->looked_into) {
        return;
    }
    folder->looked_into = true;
    const file_descriptor listing(
        ::openat(folder->held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> leftovers;
    if (listing.valid()) {
        // A folder that cannot be read to its end: what was found goes, the
        // rest waits for a later run.
        std::ignore = for_each_entry(listing.get(), [&](std::string_view name, unsigned char) {
            if (meaning_of_temporary_name(std::string(name))) {
                leftovers.emplace_back(name);
            }
        });
    }
    for (const std::string& leaf : leftovers) {
        if (interruption_requested()) {
            return;
        }
        remove_stale_temporary_in(*folder, leaf, system.working_folder.running_user());
    }
}

}  // namespace platform
