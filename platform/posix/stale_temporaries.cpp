// Removing what a run that was killed (or cut off by a power loss) left
// behind, on Linux: only a file of the running user's that the name's record
// shows to be this program's own, as the program last had it (see
// temporary_names.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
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
    if (identity_of(status) != record->old_file.identity &&
        identity_of(status) != record->new_file.identity) {
        return leftover::not_this_programs;
    }
    return status.st_nlink > 1 ? leftover::second_name : leftover::recorded_file;
}

// Whether any process holds a lease on a file with this inode number: another
// run in the moment of its swap, whose lease an open would break. (Any file
// system's: a false alarm only leaves a leftover for a later run.)
bool leased_by_another_run(ino_t inode) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("LEASE") == std::string::npos) {
            continue;
        }
        // "<major>:<minor>:<inode>"
        std::istringstream fields(line);
        for (std::string field; fields >> field;) {
            const std::size_t last_colon = field.rfind(':');
            if (last_colon != std::string::npos && field.find(':') < last_colon &&
                field.substr(last_colon + 1) == std::to_string(inode)) {
                return true;
            }
        }
    }
    return false;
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
    return identity_of(status) == record.old_file.identity ? record.old_file : record.new_file;
}

// The leftover `leaf` in `folder`: removed where it is this program's own file
// as the program last had it and nobody has it open; kept under a kept name
// where somebody changed a byte of it; left alone otherwise. Whatever was
// planted under the name, the work is bounded: a look at the name, and where
// the file is the running user's and its size the recorded one, a read of no
// more than that size.
void remove_stale_temporary_in(int folder, const std::string& leaf) {
    const std::optional<temporary_name_meaning> meaning = meaning_of_temporary_name(leaf);
    // One look at the name alone tells a file that only fits the pattern.
    struct stat status {};
    if (!meaning || ::fstatat(folder, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    // Another user's file is never read, leased or renamed: the superuser's
    // run would otherwise read whatever size another user planted. A
    // leftover of the program's own carries the owner of the hand history,
    // and that user's run removes it.
    if (status.st_uid != ::geteuid()) {
        return;
    }
    // The record, on the leftover's own volume.
    std::optional<swap_record> record = meaning->record;
    if (record) {
        record = on_the_volume_of(*record, identity_of(status).volume);
    }
    const leftover kind = kind_of(record, status);
    if (kind == leftover::not_this_programs) {
        return;
    }
    // Another size than the recorded one: somebody wrote into it. Kept as it
    // is, unread; a program that has it open keeps writing into it there.
    if (kind == leftover::recorded_file &&
        static_cast<std::uint64_t>(status.st_size) != record_of(*record, status).size) {
        // Where it cannot be renamed, it stays as it is, for a later run.
        std::ignore = keep_under_its_own_name(folder, leaf, identity_of(status));
        return;
    }
    if (leased_by_another_run(status.st_ino)) {
        return;
    }
    if (kind == leftover::second_name) {
        // Its other names keep every byte.
        remove_if_it_is(folder, leaf, identity_of(status));
        return;
    }
    // The file of that very name, never one a link leads to.
    located_file file;
    file.folder = folder;
    file.leaf = leaf;
    file.place = file_descriptor(::openat(folder, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.place.valid() || ::fstat(file.place.get(), &file.status) != 0 ||
        identity_of(file.status) != identity_of(status)) {
        return;
    }
    leasable_file opened(open_located_file(file, O_RDONLY | O_NONBLOCK));
    if (!opened.valid() || ::fstat(opened.get(), &status) != 0) {
        return;
    }
    // Nobody has it open, and nobody can open it unnoticed until it is gone.
    // One try: a leftover in use is left to a later run.
    if (opened.hold_against_writers(leasable_file::tries::once) != hold_state::held) {
        return;
    }
    const comparison compared = kind == leftover::written_new_file
                                    ? comparison::as_recorded
                                    : compared_with(opened.get(), record_of(*record, status));
    if (compared == comparison::interrupted || opened.lease_broken()) {
        return;  // opened meanwhile: a later run decides
    }
    if (compared == comparison::as_recorded) {
        remove_if_it_is(folder, leaf, identity_of(status));
    } else {
        // Where it cannot be renamed, it stays as it is, for a later run.
        std::ignore = keep_under_its_own_name(folder, leaf, identity_of(status));
    }
}

// Whether the run looks into the folder for the first time; takes note of it.
[[nodiscard]] bool first_look_into(run_state& run, int folder) {
    struct stat status {};
    return ::fstat(folder, &status) == 0 &&
           run.system().folders_looked_into.insert(identity_of(status)).second;
}

}  // namespace

void remove_stale_temporary(run_state& run, const std::filesystem::path& name) {
    // Looked into already, or cannot be looked at: either way nobody looks again.
    const int working_folder = run.system().working_folder.get();
    std::ignore = first_look_into(run, working_folder);
    remove_stale_temporary_in(working_folder, name.native());
}

void remove_stale_temporaries_beside(run_state& run, const std::filesystem::path& link) {
    // Looked into already, or cannot be looked at: either way nobody looks again.
    std::ignore = first_look_into(run, run.system().working_folder.get());
    const location location = locate_file(run.system().working_folder, link);
    if (location.problem != location_problem::none || !first_look_into(run, location.file.folder)) {
        return;
    }
    const file_descriptor listing(
        ::openat(location.file.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        remove_stale_temporary_in(location.file.folder, leaf);
    }
}

}  // namespace platform
