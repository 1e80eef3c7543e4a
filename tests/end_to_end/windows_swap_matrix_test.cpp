// Every moment of one repair by the Windows program against every way it can
// be stopped and everything another program may do to the file in that
// moment.
//
// A plain run under the call stopper (tests/support/call_stopper.cpp) names
// the moments: right before and right after each of its calls that act on a
// file, from the read of the file to the prompt. A call that the program makes one day is two
// moments more without a word here. For every moment and every action the
// test takes a fresh folder, starts the program held at that moment, acts
// (kills it, presses Ctrl+C, or is the other program), lets it go on, and
// checks:
// - every byte that any program wrote is under the file's name (a hand that
//   a client appended follows the old or the repaired content, in order);
// - the name holds what the action's row in the table below allows at that
//   kind of moment: after a kill the old file until the rename that replaces
//   it and the new one from then on; after Ctrl+C the new one only once it is
//   flushed, and never the old one again once an earlier moment finished it;
//   a stopped program leaves the old file untouched;
// - an attribute or access list that another program set stays;
// - the status line tells the truth, and the exit code how the run ended;
// - interrupted, the program leaves nothing behind; a next run leaves nothing
//   in the folder but the folder's own files.
// What the file system refuses in that moment (a sharing violation, as the
// program holds the file) is noted: nothing was written, so nothing can be
// lost, and the file must be as the program alone leaves it.
// The matrix runs on both of the program's swaps: the classic rename, which
// Wine offers, and the rename with POSIX semantics, which the call stopper
// performs as Windows documents it (tests/support/posix_rename_emulation.h).
// Up to the flush of the new file both take the same calls, which the classic
// matrix covers; the POSIX one takes the moments from there on. The guarantees
// (docs/guarantees.md) name one moment on each, right before the rename that
// replaces the file: before the classic rename, an append, a move with a new
// file, a deletion or a change of attributes or access list made then is not
// caught; before the rename with POSIX semantics, a move with a new file loses
// the new one (and the line is red) and a deleted file comes back; before
// either, a save by renaming a new file over the name is lost and the line is
// green. There, and only there, the table allows that loss. Under Wine a
// Linux process, which no sharing rule binds, saves so too, at the moments of
// the POSIX path's second hold; one that appends from the last open of the
// file before the rename on is seen, but right before the classic rename.
// Each action on each path is a test of its own, so that they can run side by
// side; each gathers its failing cells and reports them together at its end.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <optional>
#include <tuple>

#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "tests/support/end_to_end.h"
#include "tests/support/held_program_windows.h"
#include "tests/support/posix_rename_emulation.h"
#include "tests/support/swap_matrix.h"
#include "tests/support/test_support_windows.h"

namespace end_to_end {
namespace {

using platform::windows::handle;
using platform::windows::share_everything;
using platform::windows::utf8_from_wide;
using test_support::access_list_of;
using test_support::call_moment;
using test_support::held_call;
using test_support::held_program;
using test_support::program_call;
using test_support::program_result;
using test_support::rename_path;
using test_support::temporary_folder;

constexpr int exit_status_of_an_interruption = static_cast<int>(STATUS_CONTROL_C_EXIT);

// The file's identity, which a rename keeps: it tells the old file from the
// new one under the same name.
std::optional<std::uint64_t> identity_of(const fs::path& file) {
    const handle opened(CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, share_everything, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!opened.valid() || GetFileInformationByHandle(opened.get(), &information) == 0) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
           information.nFileIndexLow;
}

// ---- Other programs ---------------------------------------------------------------

// A call that did not go through: refused where the file system turned it
// down because the program holds the file, failed otherwise.
other_program_report not_done(const char* call, DWORD error = GetLastError()) {
    if (error == ERROR_SHARING_VIOLATION) {
        return {other_program_report::outcome::refused, std::string(call) + ": sharing violation"};
    }
    return {other_program_report::outcome::failed,
            std::string(call) + ": error " + std::to_string(error)};
}

bool append(const handle& client, int number) {
    return platform::windows::write_all(client.get(), appended_hand(number));
}

// Closes `file` as a program that checks the close does.
bool closed(handle& file) {
    return CloseHandle(file.release()) != 0;
}

// What another program does while the program is held. A client may keep
// the file open in `client` while the program goes on.
using work = other_program_report (*)(const fs::path& file, handle& client);

// Opens the file as a poker client opens it (for appending, sharing reading,
// writing and deletion) and appends hand #0.
other_program_report open_and_append(const fs::path& file, handle& client) {
    client = handle(CreateFileW(file.c_str(), FILE_APPEND_DATA, share_everything, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!client.valid()) {
        return not_done("CreateFileW(FILE_APPEND_DATA)");
    }
    if (!append(client, 0)) {
        return not_done("WriteFile");
    }
    return {other_program_report::outcome::done, "", 1};
}

// A poker client's turn: open, append one hand, close.
other_program_report append_a_hand(const fs::path& file, handle& client) {
    const other_program_report report = open_and_append(file, client);
    if (report.how == other_program_report::outcome::done && !closed(client)) {
        return not_done("CloseHandle");
    }
    return report;
}

// A client that starts a new file for a new day: today's goes to an archive.
other_program_report move_away_and_start_anew(const fs::path& file, handle&) {
    const fs::path moved = file.parent_path() / path_from_utf8(moved_name);
    if (MoveFileExW(file.c_str(), moved.c_str(), 0) == 0) {
        return not_done("MoveFileExW");
    }
    handle created(CreateFileW(file.c_str(), GENERIC_WRITE, share_everything, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!created.valid()) {
        return not_done("CreateFileW(CREATE_NEW)");
    }
    if (!platform::windows::write_all(created.get(), new_days_hand())) {
        return not_done("WriteFile");
    }
    return closed(created) ? other_program_report{} : not_done("CloseHandle");
}

other_program_report delete_the_file(const fs::path& file, handle&) {
    return DeleteFileW(file.c_str()) != 0 ? other_program_report{} : not_done("DeleteFileW");
}

other_program_report set_the_hidden_attribute(const fs::path& file, handle&) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return not_done("GetFileAttributesW");
    }
    return SetFileAttributesW(file.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN) != 0
               ? other_program_report{}
               : not_done("SetFileAttributesW");
}

// An access list that a new file never has (see everybody_may_write).
other_program_report change_the_access_list(const fs::path& file, handle&) {
    const std::optional<std::wstring> wanted = test_support::everybody_may_write(file);
    if (!wanted) {
        return {other_program_report::outcome::failed, "no access list to set"};
    }
    const DWORD error = test_support::set_access_list(file, *wanted);
    return error == ERROR_SUCCESS ? other_program_report{} : not_done("SetFileSecurityW", error);
}

// What the name holds, read as an editor reads it (sharing everything).
std::optional<std::string> bytes_under(const fs::path& file) {
    const handle opened(CreateFileW(file.c_str(), GENERIC_READ, share_everything, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    if (!opened.valid()) {
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(opened.get(), buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
        content.append(buffer, got);
    }
    return content;
}

// A program that saves the file as Windows 10 programs and sync tools do:
// what the name holds and hand #0 after it go to a new file beside it, which
// is then renamed over the name with POSIX semantics: by a Windows program,
// which the emulation makes as Windows does (the sharing rule binds it), or
// by a Linux process, which no sharing rule binds. A save that did not go
// through leaves nothing of its own.
other_program_report save_by_renaming(const fs::path& file, bool as_a_linux_process) {
    const std::optional<std::string> content = bytes_under(file);
    if (!content) {
        return not_done("CreateFileW(GENERIC_READ)");
    }
    const fs::path saved = fs::path(file).concat(L".saving");
    handle created(CreateFileW(saved.c_str(), GENERIC_WRITE | DELETE, share_everything, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!created.valid()) {
        return not_done("CreateFileW(CREATE_NEW)");
    }
    if (!platform::windows::write_all(created.get(), *content + appended_hand(0))) {
        return not_done("WriteFile");
    }
    DWORD error = ERROR_SUCCESS;
    if (as_a_linux_process) {
        created = handle();
        error = test_support::rename_as_a_linux_process(saved.native(), file.native());
    } else {
        const std::wstring target = L"\\\\?\\" + file.native();
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) +
                                          target.size() * sizeof(wchar_t));
        auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        rename->RootDirectory = nullptr;
        rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
        std::memcpy(rename->FileName, target.data(), rename->FileNameLength);
        const std::optional<test_support::emulated_call> renamed =
            test_support::perform_posix_rename(GetCurrentProcess(), created.get(), buffer,
                                               test_support::posix_renames::offered);
        error = renamed && renamed->succeeded ? ERROR_SUCCESS
                : renamed                     ? renamed->error
                                              : ERROR_INVALID_FUNCTION;
        created = handle();
    }
    if (error != ERROR_SUCCESS) {
        DeleteFileW(saved.c_str());
        return not_done("a rename with POSIX semantics", error);
    }
    return {other_program_report::outcome::done, "", 1};
}

other_program_report save_as_a_windows_program(const fs::path& file, handle&) {
    return save_by_renaming(file, false);
}

other_program_report save_as_a_linux_process(const fs::path& file, handle&) {
    return save_by_renaming(file, true);
}

// A client that no sharing rule binds (a Linux process under Wine, as a
// writer on a network share's server) appends hand #0.
other_program_report append_as_a_linux_process(const fs::path& file, handle&) {
    const DWORD error = test_support::append_as_a_linux_process(file.native(), appended_hand(0));
    if (error != ERROR_SUCCESS) {
        return not_done("open(2) and write(2)", error);
    }
    return {other_program_report::outcome::done, "", 1};
}

// A client at a table writes on once the program has ended.
other_program_report write_on(handle& client) {
    if (!append(client, 1)) {
        return not_done("WriteFile");
    }
    return closed(client) ? other_program_report{other_program_report::outcome::done, "", 2}
                          : not_done("CloseHandle");
}

// ---- What the file carries afterwards ----------------------------------------------------

// As the system shows it to any program.
std::wstring hidden_attribute_of(const fs::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0
               ? L"hidden"
               : L"not hidden";
}

// ---- The actions ----------------------------------------------------------------------

// The kinds of moment, in the order of a repair.
enum class moment_kind {
    before_the_new_file_is_flushed,
    until_the_rename,
    // Right before the rename that replaces the file, where the README names
    // what may be lost, on each path.
    right_before_the_classic_rename,
    right_before_the_posix_rename,
    after_the_rename,
};

// What the name may hold after a cell, by the kind of its moment.
struct may_hold {
    holdings before_the_new_file_is_flushed;
    holdings until_the_rename;
    holdings right_before_the_classic_rename;
    holdings right_before_the_posix_rename;
    holdings after_the_rename;

    holdings at(moment_kind kind) const {
        switch (kind) {
            case moment_kind::before_the_new_file_is_flushed:
                return before_the_new_file_is_flushed;
            case moment_kind::until_the_rename:
                return until_the_rename;
            case moment_kind::right_before_the_classic_rename:
                return right_before_the_classic_rename;
            case moment_kind::right_before_the_posix_rename:
                return right_before_the_posix_rename;
            case moment_kind::after_the_rename:
                break;
        }
        return after_the_rename;
    }
};

struct action_row {
    const char* name;       // for the messages
    const char* test_name;  // for the test's name
    // The program is stopped, or another program acts.
    stopped_by stop;
    work does;
    may_hold holds;
    // The other program's change as the system shows it, which the file
    // under the name must keep.
    std::wstring (*change_of)(const fs::path& file) = nullptr;
    // Where that change may be lost: right before the classic rename, as
    // the README names.
    bool change_lost_right_before_the_classic_rename = false;
    // Whether the row's cells start at the last open of the file before the
    // rename that replaces it (the second hold on the POSIX path, the last
    // look at the name on the classic one) rather than at the program's
    // first call.
    bool from_the_second_hold_on = false;
    // Whether the program sees the hands that it loses (by the old file's
    // size): the line is then red, but right before the classic rename, where
    // nothing holds the old file any more, as the README names.
    bool lost_hands_are_seen = false;
};

constexpr may_hold everywhere(holdings allowed) {
    return {allowed, allowed, allowed, allowed, allowed};
}

constexpr action_row all_actions[] = {
    {"TerminateProcess",
     "kill",
     stopped_by::a_kill,
     nullptr,
     {.before_the_new_file_is_flushed = the_old_file,
      .until_the_rename = the_old_file,
      .right_before_the_classic_rename = the_old_file,
      .right_before_the_posix_rename = the_old_file,
      .after_the_rename = the_repaired_file}},
    {"Ctrl+C",
     "ctrl_c",
     stopped_by::an_interruption,
     nullptr,
     {.before_the_new_file_is_flushed = the_old_file,
      .until_the_rename = old_or_repaired,
      .right_before_the_classic_rename = old_or_repaired,
      .right_before_the_posix_rename = old_or_repaired,
      .after_the_rename = the_repaired_file}},
    {"a client appends a hand",
     "append_a_hand",
     stopped_by::nothing,
     append_a_hand,
     {.before_the_new_file_is_flushed = old_or_repaired,
      .until_the_rename = old_or_repaired,
      .right_before_the_classic_rename = old_or_repaired | the_repaired_file_without_the_hands,
      .right_before_the_posix_rename = old_or_repaired,
      .after_the_rename = old_or_repaired}},
    {"a client appends a hand and keeps the file open", "keep_appending", stopped_by::nothing,
     open_and_append, everywhere(old_or_repaired)},
    {"a client moves the file away and starts a new one",
     "move_away_and_start_anew",
     stopped_by::nothing,
     move_away_and_start_anew,
     {.before_the_new_file_is_flushed = the_new_days_file,
      .until_the_rename = the_new_days_file,
      .right_before_the_classic_rename =
          the_new_days_file | the_repaired_file_over_the_new_days_file,
      .right_before_the_posix_rename = the_new_days_file | the_repaired_file_over_the_new_days_file,
      .after_the_rename = the_new_days_file}},
    {"another program deletes the file",
     "remove",
     stopped_by::nothing,
     delete_the_file,
     {.before_the_new_file_is_flushed = no_file,
      .until_the_rename = no_file,
      .right_before_the_classic_rename = no_file | the_repaired_file,
      .right_before_the_posix_rename = no_file | the_repaired_file,
      .after_the_rename = no_file}},
    // In the moment right before either rename no hold keeps a rename over
    // the name out (see docs/guarantees.md): that save is lost, and the
    // line is green.
    {"another program saves by renaming its new file over the name",
     "save_by_renaming",
     stopped_by::nothing,
     save_as_a_windows_program,
     {.before_the_new_file_is_flushed = old_or_repaired,
      .until_the_rename = old_or_repaired,
      .right_before_the_classic_rename = old_or_repaired | the_repaired_file_without_the_hands,
      .right_before_the_posix_rename = old_or_repaired | the_repaired_file_without_the_hands,
      .after_the_rename = old_or_repaired}},
    {"another program sets the hidden attribute", "change_attributes", stopped_by::nothing,
     set_the_hidden_attribute, everywhere(old_or_repaired), hidden_attribute_of, true},
    {"another program changes the access list", "change_access_list", stopped_by::nothing,
     change_the_access_list, everywhere(old_or_repaired), access_list_of, true},
};

// Under Wine only, from the second hold on, a Linux process, which no sharing
// rule binds (the first hold keeps every Windows program's rename and write
// out until the second is taken). On the POSIX path, it saves by renaming:
// the program must see that the name no longer leads to the file it held,
// but for the moment right before the rename, where the save is lost and the
// line is green, as for a Windows program.
constexpr action_row linux_actions[] = {
    {"a Linux process saves by renaming its new file over the name",
     "linux_save_by_renaming",
     stopped_by::nothing,
     save_as_a_linux_process,
     {.before_the_new_file_is_flushed = the_old_file,
      .until_the_rename = the_old_file,
      .right_before_the_classic_rename = the_old_file,
      .right_before_the_posix_rename = the_old_file | the_repaired_file_without_the_hands,
      .after_the_rename = the_repaired_file},
     nullptr,
     false,
     true},
};

// On both paths, it appends a hand: the program must see it, and leave the old
// file alone or, where the rename has replaced it already, make the line red;
// right before the classic rename the hand is lost and the line green, as for
// a Windows program.
constexpr action_row linux_actions_on_both_paths[] = {
    {"a Linux process appends a hand",
     "linux_append_a_hand",
     stopped_by::nothing,
     append_as_a_linux_process,
     {.before_the_new_file_is_flushed = old_or_repaired,
      .until_the_rename = old_or_repaired,
      .right_before_the_classic_rename = old_or_repaired | the_repaired_file_without_the_hands,
      .right_before_the_posix_rename = old_or_repaired | the_repaired_file_without_the_hands,
      .after_the_rename = old_or_repaired},
     nullptr,
     false,
     true,
     true},
};

// For the test's name and its messages.
void PrintTo(const action_row& row, std::ostream* out) {
    *out << row.name;
}

// ---- One repair's moments -----------------------------------------------------------

struct cell {
    held_call at;
    const action_row& row;
    rename_path path;
    moment_kind kind;

    holdings may_hold() const { return row.holds.at(kind); }
};

// The flush of the new file, which comes after its creation.
std::vector<program_call>::const_iterator flush_of_the_new_file(
    const std::vector<program_call>& calls) {
    const auto creation =
        std::find_if(calls.begin(), calls.end(), test_support::creates_the_new_file);
    return std::find_if(creation, calls.end(),
                        [](const program_call& call) { return call.key == "FlushFileBuffers"; });
}

// The moments of a plain run in order, each with its kind: on the POSIX path
// from the flush of the new file on.
std::vector<cell> cells_of(const std::vector<program_call>& calls, const action_row& row,
                           rename_path path) {
    const auto flush = flush_of_the_new_file(calls);
    const auto last_rename =
        std::find_if(calls.rbegin(), calls.rend(), test_support::is_rename).base() - 1;
    const moment_kind window = path == rename_path::classic
                                   ? moment_kind::right_before_the_classic_rename
                                   : moment_kind::right_before_the_posix_rename;
    const auto second_hold =
        std::find_if(std::make_reverse_iterator(last_rename), calls.rend(),
                     [](const program_call& call) { return call.key == "CreateFileW"; })
            .base() -
        1;
    std::vector<cell> cells;
    moment_kind kind = row.from_the_second_hold_on ? moment_kind::until_the_rename
                                                   : moment_kind::before_the_new_file_is_flushed;
    for (auto call = row.from_the_second_hold_on ? second_hold : calls.begin(); call != calls.end();
         ++call) {
        const bool taken =
            path == rename_path::classic || kind != moment_kind::before_the_new_file_is_flushed;
        if (taken) {
            cells.push_back({{*call, call_moment::before_the_call},
                             row,
                             path,
                             call == last_rename ? window : kind});
        }
        if (call == flush) {
            kind = moment_kind::until_the_rename;
        }
        if (call == last_rename) {
            kind = moment_kind::after_the_rename;
        }
        if (path == rename_path::classic || kind != moment_kind::before_the_new_file_is_flushed) {
            cells.push_back({{*call, call_moment::after_the_call}, row, path, kind});
        }
    }
    return cells;
}

// ---- One cell -----------------------------------------------------------------------------

// What the earlier cells of a sweep found, for what the later ones may show.
struct sweep {
    // An interruption at an earlier moment finished the file.
    bool finished_by_an_earlier_interruption = false;
    // The moments at which the file system refused the other program.
    std::vector<std::string> refused_at;
};

struct started {
    fs::file_time_type old_time;
    std::optional<std::uint64_t> old_identity;
    std::unique_ptr<held_program> program;
};

// Writes the old file, long ago, and starts the program, to be held at the
// cell's moment.
started start_held(const cell& c, const fs::path& file) {
    write_bytes(file, old_content());
    started result{an_old_time(), std::nullopt, nullptr};
    fs::last_write_time(file, result.old_time);
    result.old_identity = identity_of(file);
    result.program = std::make_unique<held_program>(file.parent_path(), "\n", c.at, c.path);
    return result;
}

struct acted {
    program_result run;
    other_program_report other;
    // Whether the name held the new file when the other program acted on it.
    bool new_file_under_the_name_then = false;
    // The other program's change, as the system showed it right after.
    std::wstring change_set;
};

// Kills the held program or presses Ctrl+C, or has the other program act
// while it is held, and lets it go on to its end.
acted act(const cell& c, const fs::path& file, const started& program,
          std::vector<std::string>& problems) {
    acted result;
    if (c.row.stop != stopped_by::nothing) {
        result.run = c.row.stop == stopped_by::a_kill ? program.program->kill()
                                                      : program.program->press_ctrl_c();
        return result;
    }
    result.new_file_under_the_name_then = identity_of(file) != program.old_identity;
    const std::wstring change_at_first = c.row.change_of ? c.row.change_of(file) : L"";
    handle client;
    result.other = c.row.does(file, client);
    const bool done = result.other.how == other_program_report::outcome::done;
    if (c.row.change_of) {
        result.change_set = c.row.change_of(file);
        if (done && result.change_set == change_at_first) {
            problems.push_back("the change that the other program made shows nowhere: " +
                               utf8_from_wide(result.change_set));
        }
    }
    result.run = program.program->go_on();
    if (done && client.valid()) {
        result.other = write_on(client);
    }
    if (result.other.how == other_program_report::outcome::failed) {
        problems.push_back("the other program failed: " + result.other.text);
    }
    return result;
}

// Every byte of every program's under a name, and the names as the row
// allows at this kind of moment; a stopped program leaves the old file
// untouched, and an interrupted one never abandons the file once an earlier
// interruption finished it. Whether the repaired content went under the name.
bool judge_the_name(const cell& c, const acted& done, const afterwards& after, const fs::path& file,
                    const started& program, sweep& so_far, std::vector<std::string>& problems) {
    judge_what_the_names_hold(after, c.may_hold(), done.other, problems);
    const holdings holding = holding_of(after);
    if (c.row.stop != stopped_by::nothing && holding == the_old_file &&
        fs::last_write_time(file) != program.old_time) {
        problems.push_back("stopped, it touched the old file");
    }
    if (c.row.stop == stopped_by::an_interruption) {
        if (holding == the_old_file && so_far.finished_by_an_earlier_interruption) {
            problems.push_back("the old file, where Ctrl+C earlier finished it");
        }
        so_far.finished_by_an_earlier_interruption =
            so_far.finished_by_an_earlier_interruption || holding == the_repaired_file;
    }
    return repaired_went_under_the_name(after, done.new_file_under_the_name_then);
}

// What the other program set stays on the file under the name.
void judge_what_the_file_carries(const cell& c, const acted& done, const fs::path& file,
                                 const afterwards& after, std::vector<std::string>& problems) {
    if (c.row.change_of == nullptr || done.other.how != other_program_report::outcome::done ||
        !after.under_the_name ||
        (c.row.change_lost_right_before_the_classic_rename &&
         c.kind == moment_kind::right_before_the_classic_rename)) {
        return;
    }
    const std::wstring now = c.row.change_of(file);
    if (now != done.change_set) {
        problems.push_back("the change that the other program made (" +
                           utf8_from_wide(done.change_set) + ") is gone from " +
                           what_is(after.under_the_name) + ", which has " + utf8_from_wide(now));
    }
}

// The exit code tells how the run ended, and the status line the truth.
// Where the rename with POSIX semantics replaced the file that another
// program started after moving the old one away, the program sees the old
// file still named and says so.
void judge_the_status_line(const cell& c, const acted& done, const afterwards& after,
                           bool repaired_under_the_name, std::vector<std::string>& problems) {
    const int exit_status = c.row.stop == stopped_by::a_kill ? test_support::exit_status_of_a_kill
                            : c.row.stop == stopped_by::an_interruption
                                ? exit_status_of_an_interruption
                                : 0;
    if (done.run.exit_status != exit_status) {
        problems.push_back(std::string(c.row.name) + ": it ended with exit code " +
                           std::to_string(done.run.exit_status) + ": " + shown(done.run.output));
    }
    const bool replaced_a_file_moved_in =
        c.kind == moment_kind::right_before_the_posix_rename &&
        holding_of(after) == the_repaired_file_over_the_new_days_file;
    const bool lost_hands_seen = c.row.lost_hands_are_seen &&
                                 c.kind != moment_kind::right_before_the_classic_rename &&
                                 holding_of(after) == the_repaired_file_without_the_hands;
    judge_the_output(c.row.stop, done.run.output,
                     repaired_under_the_name && !replaced_a_file_moved_in && !lost_hands_seen,
                     replaced_a_file_moved_in
                         ? "the swap replaced the file that the other program started"
                     : lost_hands_seen ? "the swap lost the hands that the other program appended"
                                       : truth_of(repaired_under_the_name),
                     true, problems);
}

// Interrupted, the program leaves nothing but the folder's own files; a next
// run leaves nothing else either.
void judge_what_is_left_behind(const cell& c, const acted& done, const fs::path& folder,
                               std::vector<std::string>& problems) {
    judge_what_is_left(
        folder, own_names(allowed_after(c.may_hold(), done.other)), c.row.stop,
        [&] { test_support::run_program(folder, "\n"); }, problems);
}

// Runs the program held at the cell's moment, acts, lets it go on, and gives
// what was wrong afterwards.
std::vector<std::string> problems_in(const cell& c, sweep& so_far, int tries = 1) {
    const temporary_folder folder;
    const fs::path file = folder.path() / path_from_utf8(file_name);
    const started program = start_held(c, file);
    if (!program.program->wait_until_held()) {
        // What it did instead, for the one who reads the failure.
        const program_result ended = program.program->go_on();
        // Having printed nothing at all, not even its prompt, it never ran:
        // Wine on a busy machine now and then ends a process it starts
        // before its first call. The cell is tried again, in a new folder.
        if (ended.output.empty() && tries < 3) {
            return problems_in(c, so_far, tries + 1);
        }
        return {"the program never came to this moment; it ended with " +
                std::to_string(ended.exit_status) + " and printed: " + ended.output};
    }
    std::vector<std::string> problems;
    const acted done = act(c, file, program, problems);
    if (done.other.how == other_program_report::outcome::refused) {
        so_far.refused_at.push_back(c.at.name());
    }
    const afterwards after = afterwards_in(folder.path(), done.other.hands);
    const bool repaired = judge_the_name(c, done, after, file, program, so_far, problems);
    judge_what_the_file_carries(c, done, file, after, problems);
    judge_the_status_line(c, done, after, repaired, problems);
    judge_what_is_left_behind(c, done, folder.path(), problems);
    return problems;
}

// ---- The matrix ---------------------------------------------------------------------------

// The calls of a plain run, which must repair the file, that act on a file
// (an open, a setting, a write, a flush), rather than look at one or close it.
std::vector<program_call> calls_of_a_repair(rename_path path) {
    const temporary_folder plain;
    write_bytes(plain.path() / path_from_utf8(file_name), old_content());
    std::vector<program_call> calls = test_support::calls_of_a_run(plain.path(), "\n", path);
    EXPECT_EQ(read_bytes(plain.path() / path_from_utf8(file_name)), repaired_content())
        << test_support::text_of(calls);
    std::erase_if(calls, [](const program_call& call) {
        return call.key != "CreateFileW" && !call.key.starts_with("SetFileInformationByHandle:") &&
               call.key != "WriteFile" && call.key != "FlushFileBuffers";
    });
    return calls;
}

bool same_calls(std::vector<program_call>::const_iterator first,
                std::vector<program_call>::const_iterator last,
                std::vector<program_call>::const_iterator other) {
    return std::equal(first, last, other, [](const program_call& one, const program_call& two) {
        return one.point() == two.point();
    });
}

class windows_swap_matrix : public testing::TestWithParam<std::tuple<action_row, rename_path>> {};

TEST_P(windows_swap_matrix, no_stop_and_no_other_program_at_any_moment_of_a_repair_loses_anything) {
    const auto& [row, path] = GetParam();
    // The plain run that names the moments.
    const std::vector<program_call> calls = calls_of_a_repair(path);
    // Where the moments sit rests on these, in this order.
    const auto flush = flush_of_the_new_file(calls);
    ASSERT_TRUE(std::any_of(flush, calls.end(), test_support::is_rename))
        << "no new file created, flushed and renamed in this order in the plain run:\n"
        << test_support::text_of(calls);
    if (path != rename_path::classic) {
        // The moments up to the flush are the classic matrix's.
        const std::vector<program_call> classic = calls_of_a_repair(rename_path::classic);
        const auto classic_flush = flush_of_the_new_file(classic);
        ASSERT_TRUE(flush - calls.begin() == classic_flush - classic.begin() &&
                    same_calls(calls.begin(), flush + 1, classic.begin()))
            << "up to the flush of the new file, the calls differ from the classic path's:\n"
            << test_support::text_of(calls) << "classic:\n"
            << test_support::text_of(classic);
    }

    const std::vector<cell> cells = cells_of(calls, row, path);
    std::cout << "the matrix, " << test_support::name_of(path) << ": " << cells.size()
              << " moments (of " << calls.size() << " calls, before and after each) x "
              << std::size(all_actions) << " actions = " << cells.size() * std::size(all_actions)
              << " cells; here " << cells.size() << " of them: " << row.name << "\n";
    sweep so_far;
    matrix_run matrix(std::string(row.name) + ", " + test_support::name_of(path), cells.size());
    for (const cell& c : cells) {
        matrix.run(c.at.name() + " / " + row.name, [&] { return problems_in(c, so_far); });
    }
    matrix.report();
    if (!so_far.refused_at.empty()) {
        std::cout << row.name << ": refused by the file system (the program held the file) at";
        for (const std::string& name : so_far.refused_at) {
            std::cout << " [" << name << "]";
        }
        std::cout << "\n";
    }
}

std::string test_name_of(
    const testing::TestParamInfo<std::tuple<action_row, rename_path>>& tested) {
    return std::string(std::get<0>(tested.param).test_name) + "_" +
           test_support::name_of(std::get<1>(tested.param));
}

INSTANTIATE_TEST_SUITE_P(actions, windows_swap_matrix,
                         testing::Combine(testing::ValuesIn(all_actions),
                                          testing::Values(rename_path::classic,
                                                          rename_path::posix)),
                         test_name_of);

INSTANTIATE_TEST_SUITE_P(linux_actions, windows_swap_matrix,
                         testing::Combine(testing::ValuesIn(linux_actions),
                                          testing::Values(rename_path::posix)),
                         test_name_of);

INSTANTIATE_TEST_SUITE_P(linux_actions_on_both_paths, windows_swap_matrix,
                         testing::Combine(testing::ValuesIn(linux_actions_on_both_paths),
                                          testing::Values(rename_path::classic,
                                                          rename_path::posix)),
                         test_name_of);

}  // namespace
}  // namespace end_to_end
