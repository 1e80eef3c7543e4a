// Replacing a file on Windows, in the phases of replacement_steps.h, with the
// swap by one of two renames: with POSIX semantics, which replaces a file that is still
// open and so lets the program hold the old file until the new one has its
// name (Windows 10 1607 and later, on NTFS); or the classic rename, which
// fails while anybody has the old file open, so the program lets go of it
// just before. On both, what the program looks at before the rename it looks
// at once it has let go of every hold that the rename does not need (the
// last look): what another program does before that shows, and only the
// instant from that look to the rename is left unseen (docs/guarantees.md,
// "Moment by moment").

#include <windows.h>

#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "platform/files.h"
#include "platform/interruptions.h"
#include "platform/replacement_steps.h"
#include "platform/windows/carried_attributes.h"
#include "platform/windows/hold.h"
#include "platform/windows/locate_file.h"
#include "platform/windows/new_file.h"
#include "platform/windows/run_state.h"
#include "platform/windows/temporary_names.h"

namespace platform {
namespace {

using namespace windows;

enum class rename_kind { posix_semantics, classic };

[[nodiscard]] bool rename_over(HANDLE file, const std::wstring& target, rename_kind kind) {
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (kind == rename_kind::posix_semantics) {
        rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    } else {
        rename->ReplaceIfExists = TRUE;
    }
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, target.data(), name_bytes);
    // FileRenameInfoEx, which older headers leave out.
    constexpr auto rename_information_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    return SetFileInformationByHandle(
               file, kind == rename_kind::posix_semantics ? rename_information_ex : FileRenameInfo,
               rename, static_cast<DWORD>(buffer.size())) != 0;
}

// Whether the error of a rename with POSIX semantics says that the system or
// the volume has none, rather than that this rename was refused: an unknown
// information class (Windows before 10 1607, Wine) or flag, or a request that
// the file system does not handle (FAT, exFAT, some network shares).
bool says_not_offered(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_INVALID_FUNCTION;
}

enum class renames_with_posix_semantics { offered, not_offered, unknown };

// Whether renames with POSIX semantics are offered on the volume of `file`
// (missing on older Windows, FAT and exFAT, some network shares, and under
// Wine): tried once a run for each volume, on the new file itself, to
// another temporary name beside it, while the old file is still held. Only an
// error that says so counts as "not offered"; another one tells nothing, and
// nothing is remembered.
renames_with_posix_semantics renames_with_posix_semantics_on(run_state::of_system& run,
                                                             new_file& file, std::uint64_t volume) {
    std::map<std::uint64_t, bool>& known_volumes = run.renames_with_posix_semantics_of_volumes;
    if (const auto known = known_volumes.find(volume); known != known_volumes.end()) {
        return known->second ? renames_with_posix_semantics::offered
                             : renames_with_posix_semantics::not_offered;
    }
    const std::wstring other_name = temporary_path_beside(file.temporary_path());
    if (rename_over(file.file().get(), other_name, rename_kind::posix_semantics)) {
        file.renamed_to(other_name);
        known_volumes[volume] = true;
        return renames_with_posix_semantics::offered;
    }
    if (says_not_offered(GetLastError())) {
        known_volumes[volume] = false;
        return renames_with_posix_semantics::not_offered;
    }
    return renames_with_posix_semantics::unknown;
}

// The open file's count of links (names) and whether its deletion is pending.
std::optional<FILE_STANDARD_INFO> names_of(HANDLE file) {
    FILE_STANDARD_INFO information{};
    if (GetFileInformationByHandleEx(file, FileStandardInfo, &information, sizeof information) ==
        0) {
        return std::nullopt;
    }
    return information;
}

// Whether the rename took the old file's name from it: it has a link fewer
// than before, or its deletion is pending, as Windows shows a file that a
// rename with POSIX semantics replaced. A file that was moved away keeps its
// links.
bool lost_its_name(const FILE_STANDARD_INFO& before, const FILE_STANDARD_INFO& after) {
    return after.DeletePending != FALSE || after.NumberOfLinks < before.NumberOfLinks;
}

// Whether the open file still has a name: a link, and no deletion pending.
// One that another program renamed a file over, or deleted, has none.
bool still_named(const FILE_STANDARD_INFO& names) {
    return names.NumberOfLinks > 0 && names.DeletePending == FALSE;
}

// Whether the held file still holds exactly `bytes_as_read` and looks as it
// did when it was read, to its change time.
[[nodiscard]] bool holds_what_was_read(HANDLE file, const file_snapshot& as_read,
                                       std::string_view bytes_as_read) {
    const std::optional<file_snapshot> snapshot = snapshot_of(file);
    if (!snapshot || *snapshot != as_read) {
        return false;
    }
    return holds_exactly(
        bytes_as_read, [&](char* buffer, std::size_t size) -> std::optional<std::size_t> {
            DWORD got = 0;
            if (ReadFile(file, buffer, static_cast<DWORD>(size), &got, nullptr) == 0) {
                return std::nullopt;
            }
            return got;
        });
}

// Whether the open file is the one that was read, with the size and last
// write time it had then. The holds keep out every writer that Windows
// sharing binds, but not those it does not (a Linux process under Wine, a
// writer on a network share's server), whose writes show here. Its change
// time is no sign here: a change of its attributes or access list, which is
// given to the new file, moves it too, and so (under Wine) does the loss of
// its name in a rename that replaces it.
[[nodiscard]] bool unwritten_since_the_read(HANDLE file, const file_snapshot& as_read) {
    const std::optional<file_snapshot> now = snapshot_of(file);
    return now && now->identity == as_read.identity && now->size == as_read.size &&
           now->modification_time == as_read.modification_time;
}

enum class carried_when { before_the_rename, after_the_rename };

// A change of what the old file carries since the new file was given
// `given` (which no hold prevents: it takes no access to the data), looked at
// through a handle of the old file, is given to the new one too, and `given`
// then says what the new file has. Before the rename a file made read-only
// meanwhile is not to be replaced: it is left as it is (`changed`); after it,
// the new file is made read-only too.
[[nodiscard]] phase_end carry_what_changed(carried_attributes& given, HANDLE old_handle,
                                           HANDLE new_handle, carried_when when) {
    std::optional<carried_attributes> now = carried_attributes_of(old_handle);
    if (!now) {
        return replace_outcome::swap_failed;
    }
    if (when == carried_when::before_the_rename &&
        (now->attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return replace_outcome::changed;
    }
    if (!carry_changes(given, *now, new_handle)) {
        return replace_outcome::swap_failed;
    }
    given = std::move(*now);
    return the_next_phase;
}

// One file's replacement on Windows: its phases, which replace_in_phases runs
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

    carried_attributes carried_;
    std::vector<named_stream> streams_;
    std::optional<new_file> new_file_;
    // On the old file, from the last checks until the swap.
    std::optional<hold_against_writers> hold_;

    const std::wstring& target() const { return location_.file.path; }
    std::uint64_t volume() const { return location_.file.snapshot.identity.volume; }

    phase_end last_look(carried_attributes& given);
    replace_outcome swap_holding_the_old_file();
    replace_outcome after_a_refused_rename(DWORD error, hold_against_writers& hold,
                                           const carried_attributes& given);
    replace_outcome swap_after_letting_go(hold_against_writers& hold, carried_attributes given);
};

// The last look before the rename, once every hold that the rename does not
// need has been let go, so that nothing another program does before it goes
// unseen: the name still leads to the file that was read, whose size and
// last write time are those it had then (a program that Windows sharing does
// not bind may have renamed another file over it, or written to it, since
// the last checks; after a let-go, one that sharing binds may have too), and
// a change of what it carries is given to the new file, but a file made
// read-only is left alone. The look's own handle, which shares everything and
// takes no access to the data, is closed before the rename: a classic rename
// fails while anybody has the file open.
phase_end replacement::last_look(carried_attributes& given) {
    const handle look = opened_for_a_look(target());
    if (!look.valid() || !unwritten_since_the_read(look.get(), as_read_)) {
        return replace_outcome::changed;
    }
    return carry_what_changed(given, look.get(), new_file_->file().get(),
                              carried_when::before_the_rename);
}

// Where a rename cannot replace an open file, the old file is let go, looked
// at a last time, and renamed over; the rename then fails if anybody opened
// the file meanwhile.
replace_outcome replacement::swap_after_letting_go(hold_against_writers& hold,
                                                   carried_attributes given) {
    hold.let_go();
    if (const phase_end refused = last_look(given)) {
        return *refused;
    }
    return rename_over(new_file_->file().get(), target(), rename_kind::classic)
               ? replace_outcome::replaced
               : replace_outcome::swap_failed;
}

// Holding the old file across the rename: a second hold that shares deletion,
// which the rename needs, takes over from the first, which did not (so that
// nobody could rename or delete the old file during the checks), and must
// lead to the file that was read. Then the last look, and the file's names
// through the second hold. A change of what the old file carries in the
// moment after the look is given to the new file through the second hold,
// which still leads to the old file; that the rename replaced the old file
// shows in its names, and a write to it up to the rename in its size or last
// write time.
replace_outcome replacement::swap_holding_the_old_file() {
    hold_against_writers hold_for_the_rename(target(), true);
    if (hold_for_the_rename.taken() != hold_state::held) {
        return replace_outcome::swap_failed;
    }
    hold_->let_go();
    HANDLE old_handle = hold_for_the_rename.file().get();
    HANDLE new_handle = new_file_->file().get();
    if (identity_of(old_handle) != as_read_.identity) {
        return replace_outcome::changed;
    }
    carried_attributes given = carried_;
    if (const phase_end refused = last_look(given)) {
        return *refused;
    }
    // Last: a file that another program renamed over or deleted up to here
    // has no name left (or its deletion pending); and the rename must take
    // one of these links.
    const std::optional<FILE_STANDARD_INFO> before = names_of(old_handle);
    if (!before || !still_named(*before)) {
        return before ? replace_outcome::changed : replace_outcome::swap_failed;
    }
    if (!rename_over(new_handle, target(), rename_kind::posix_semantics)) {
        return after_a_refused_rename(GetLastError(), hold_for_the_rename, given);
    }
    const std::optional<FILE_STANDARD_INFO> after = names_of(old_handle);
    if (carry_what_changed(given, old_handle, new_handle, carried_when::after_the_rename) ||
        !after || !lost_its_name(*before, *after) ||
        !unwritten_since_the_read(old_handle, as_read_)) {
        return replace_outcome::replaced_but_changed_meanwhile;
    }
    return replace_outcome::replaced;
}

// A rename with POSIX semantics that the volume refused, though it renamed
// the new file so: where somebody holds the old file without sharing its
// deletion, the file is left alone; where access was denied and the old file
// shows why (it is read-only now, its access list or what else it carries
// changed since the last look, or it lost its name), too, and the volume
// keeps the rename for the next file. Otherwise the volume will not replace a
// file so: it is tried again the classic way, and the volume keeps the
// classic rename for the rest of the run.
replace_outcome replacement::after_a_refused_rename(DWORD error, hold_against_writers& hold,
                                                    const carried_attributes& given) {
    if (error == ERROR_SHARING_VIOLATION) {
        return replace_outcome::swap_failed;
    }
    if (error == ERROR_ACCESS_DENIED) {
        const std::optional<carried_attributes> now = carried_attributes_of(hold.file().get());
        const std::optional<FILE_STANDARD_INFO> names = names_of(hold.file().get());
        if (!now || *now != given || !names || !still_named(*names)) {
            return replace_outcome::changed;
        }
    }
    run_.renames_with_posix_semantics_of_volumes[volume()] = false;
    return swap_after_letting_go(hold, given);
}

phase_end replacement::locate() {
    location_ = locate_file(name_of_file_);
    return end_at(location_.problem);
}

phase_end replacement::refusal_before_writing() {
    located_file& located = location_.file;
    if (located.snapshot != as_read_) {
        return replace_outcome::changed;
    }
    if ((located.information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return replace_outcome::read_only;
    }
    std::optional<carried_attributes> carried = carried_attributes_of(located.file.get());
    std::optional<std::vector<named_stream>> streams =
        named_streams_of(located.file.get(), target());
    if (!carried || !streams) {
        return replace_outcome::cannot_carry;
    }
    carried_ = std::move(*carried);
    streams_ = std::move(*streams);
    located.file = handle();
    return the_next_phase;
}

phase_end replacement::write_the_new_file(const content_producer& write_content) {
    std::optional<new_file> made = new_file::create(target(), streams_);
    if (!made) {
        return replace_outcome::cannot_write;
    }
    new_file_.emplace(std::move(*made));
    return write_the_content(*new_file_, carried_, write_content);
}

// Nobody else has the old file open for writing (and nobody can open it so,
// nor rename or delete it, from now on), it is still the file that was read,
// and it holds byte for byte what was read, to its change time.
phase_end replacement::refusal_at_the_last_checks() {
    hold_.emplace(target(), false);
    if (const phase_end refused = end_at(hold_->taken())) {
        return refused;
    }
    if (!holds_what_was_read(hold_->file().get(), as_read_, bytes_as_read_) ||
        !name_leads_to(target(), as_read_.identity)) {
        return replace_outcome::changed;
    }
    return the_next_phase;
}

replace_outcome replacement::swap() {
    if (!carry_right_before_the_swap(carried_, new_file_->file().get())) {
        return replace_outcome::cannot_carry;
    }
    if (!new_file_->ready_to_take_the_name()) {
        return replace_outcome::swap_failed;
    }
    replace_outcome outcome = replace_outcome::swap_failed;
    switch (renames_with_posix_semantics_on(run_, *new_file_, volume())) {
        case renames_with_posix_semantics::offered:
            outcome = swap_holding_the_old_file();
            break;
        case renames_with_posix_semantics::not_offered:
            outcome = swap_after_letting_go(*hold_, carried_);
            break;
        case renames_with_posix_semantics::unknown:
            break;
    }
    if (new_content_under_the_name(outcome)) {
        new_file_->commit();
        run_.folders_of_replaced_files.insert(folder_of(target()));
    }
    return outcome;
}

}  // namespace

void flush_folders_of_replaced_files(run_state& run) {
    // Until its folder is on disk, a crash may leave a replaced file's new
    // name unrecorded: the name then holds the old file, whole, as the new
    // file was flushed before the swap.
    std::set<std::wstring>& folders = run.system().folders_of_replaced_files;
    for (const std::wstring& folder_path : folders) {
        const handle folder(CreateFileW(folder_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        share_everything, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        // One that cannot be flushed leaves a crash nothing worse than the
        // old file whole under the name; its files have been reported already.
        if (folder.valid()) {
            std::ignore = FlushFileBuffers(folder.get());
        }
    }
    folders.clear();
}

replace_outcome replace_file(run_state& run, const std::filesystem::path& name_of_file,
                             const file_snapshot& as_read, std::string_view bytes_as_read,
                             const content_producer& write_content) {
    replacement one_file(run, name_of_file, as_read, bytes_as_read);
    return replace_in_phases(one_file, write_content);
}

}  // namespace platform
