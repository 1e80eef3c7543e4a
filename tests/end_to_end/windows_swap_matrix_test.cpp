// Every moment of one repair by the Windows program against every way it can
// be stopped and everything another program may do to the file in that
// moment, on each of the program's three ways to rename: the classic rename,
// which Wine offers; the rename with POSIX semantics, which the call stopper
// performs as Windows documents it (tests/support/posix_rename_emulation.h);
// and the fallback on a volume that renames so but refuses the rename that
// replaces a file, where the program takes the classic one after all.
//
// A plain run under the call stopper (tests/support/call_stopper.cpp) names
// the moments: right before and right after each of its calls, from the read
// of the file to the prompt. A call that the program makes one day is two
// moments more without a word here. For every moment and every act the test
// takes a fresh folder, starts the program held at that moment, acts (kills
// it, presses Ctrl+C, or is the other program), lets it go on, and checks
// how the cell ended against the table of its path in docs/guarantees.md
// ("Moment by moment", its Windows tables), read from there: a row for each act
// (the acts' names are its rows' words), a column for each kind of moment,
// and in each cell the endings it allows (tests/support/promise_tables.h):
// - red and kept: the file left alone, and what the other program did stays
//   (for a stop: the old file under the name);
// - green and kept: repaired, and what the other program did stays (for a
//   stop: the new file under the name);
// - green and lost, red and lost: what the other program did is lost, and the
//   line is green or red;
// - left for the next run: a temporary file stays, which the next run
//   removes.
// Whatever the table allows, every cell also checks that the name holds
// either what keeps the other program's act (a hand that a client appended
// follows the old or the repaired content, in order; an attribute, access
// list or Unix mode that it set stays) or what loses it, and nothing else;
// that a green line has the repaired content under the name and a red one,
// where nothing was lost, has not; that a stopped program left the old file
// untouched and, once an earlier Ctrl+C finished the file, never has the old
// one again; that the exit code tells how the run ended; and that an
// interrupted run leaves nothing behind and a next run nothing but the
// folder's own files. What the file system refuses the other program in that
// moment (a sharing violation, as the program holds the file) is noted:
// nothing was done, so the file must be as the program alone leaves it.
//
// The kinds of moment rest on the calls of the plain run: the flush of the new
// file; the rename that replaces the old one (the last); and the instant
// before it, which begins right after the later of the last open of a name
// before the rename and the closing, after that open, of any handle opened
// before it (the call stopper says which open a CloseHandle closes), so that
// no look that comes before a let-go counts as the last one. Stops and most
// acts are tried before and after each call that acts on a file (an open, a
// setting, a write, a flush); those that the guarantees name for the swap's
// windows, before and after each of its calls, its looks among them, from
// the first hold to the closing of the new file: a Linux process (which no
// Windows sharing binds, as none binds a writer on a network share's server)
// renaming another file over the name, moving the file away and starting a
// new one, or appending; a Windows program doing the same, or setting the
// hidden or the read-only attribute. Up to the flush of the new file every
// path takes the classic path's calls, which the test checks: the moments
// before it are tried on the classic path alone.
// Each act on each path is a test of its own, so that they can run side by
// side; each gathers its failing cells and reports them together at its end,
// with how its cells ended, kind by kind.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <tuple>

#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "tests/support/end_to_end.h"
#include "tests/support/held_program_windows.h"
#include "tests/support/posix_rename_emulation.h"
#include "tests/support/swap_matrix.h"
#include "tests/support/test_support_windows.h"
#include "tests/support/windows_moments.h"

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

// Adds the attribute to the file's, as a user does in its properties.
other_program_report add_the_attribute(const fs::path& file, DWORD attribute) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return not_done("GetFileAttributesW");
    }
    return SetFileAttributesW(file.c_str(), attributes | attribute) != 0
               ? other_program_report{}
               : not_done("SetFileAttributesW");
}

other_program_report set_the_hidden_attribute(const fs::path& file, handle&) {
    return add_the_attribute(file, FILE_ATTRIBUTE_HIDDEN);
}

other_program_report set_the_read_only_attribute(const fs::path& file, handle&) {
    return add_the_attribute(file, FILE_ATTRIBUTE_READONLY);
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

// A client that no sharing rule binds starts a new file for a new day, as
// move_away_and_start_anew does, through rename(2) and open(2).
other_program_report move_away_and_start_anew_as_a_linux_process(const fs::path& file, handle&) {
    const fs::path moved = file.parent_path() / path_from_utf8(moved_name);
    if (const DWORD error = test_support::rename_as_a_linux_process(file.native(), moved.native());
        error != ERROR_SUCCESS) {
        return not_done("rename(2)", error);
    }
    if (const DWORD error = test_support::create_as_a_linux_process(file.native(), new_days_hand());
        error != ERROR_SUCCESS) {
        return not_done("open(2) and write(2)", error);
    }
    return {};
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

// Its attributes that other programs set here, its access list and (under
// Wine, which keeps the access list and the read-only attribute so) its Unix
// permissions, as the system shows them to any program: a change that
// another program made must stay, and nothing may widen.
std::wstring carried_by(const fs::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    std::wstring text = attributes == INVALID_FILE_ATTRIBUTES       ? L"no attributes"
                        : (attributes & FILE_ATTRIBUTE_HIDDEN) != 0 ? L"hidden"
                                                                    : L"not hidden";
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        text += L", read-only";
    }
    const std::optional<unsigned> mode = test_support::linux_mode_of(file.native());
    wchar_t octal[16] = L"none";
    if (mode) {
        swprintf(octal, std::size(octal), L"%04o", *mode);
    }
    return text + L", " + access_list_of(file) + L", mode " + octal;
}

// ---- How a cell may end ----------------------------------------------------------------

// One bit each, so that a cell of a table can allow several.
enum ending : unsigned {
    // Left alone, the line red, and what the other program did stays; for a
    // stop, the old file under the name.
    red_kept = 1u << 0,
    // Repaired, the line green, and what the other program did stays; for a
    // stop, the new file under the name.
    green_kept = 1u << 1,
    // What the other program did is lost, and the line is green.
    green_lost = 1u << 2,
    // What the other program did is lost, and the line is red.
    red_lost = 1u << 3,
    // A temporary file of the program's is left, which the next run removes.
    next_run = 1u << 4,
};
using endings = unsigned;

constexpr endings kept = red_kept | green_kept;

// The endings in words, for the messages and the tallies.
std::string words_for(endings allowed) {
    const std::pair<ending, const char*> words[] = {
        {red_kept, "red and kept"},          {green_kept, "green and kept"},
        {green_lost, "green and lost"},      {red_lost, "red and lost"},
        {next_run, "left for the next run"},
    };
    std::string text;
    for (const auto& [bit, word] : words) {
        if ((allowed & bit) != 0) {
            text += (text.empty() ? "" : ", ") + std::string(word);
        }
    }
    return text.empty() ? "nothing" : text;
}

// ---- The acts ---------------------------------------------------------------------------

// At which moments an act is tried.
enum class moments_tried {
    // Before and after each call that acts on a file: CreateFileW,
    // SetFileInformationByHandle, WriteFile and FlushFileBuffers.
    calls_that_act,
    // Those, and before and after every call of the swap, from the first
    // hold to the closing of the new file, the looks among them.
    calls_that_act_and_the_whole_swap,
    // Every call of the swap alone: a Linux process, which nothing but a
    // hold tells from a Windows program.
    the_whole_swap,
};

struct act {
    const char* name;       // for the messages
    const char* test_name;  // for the test's name
    // The program is stopped, or another program acts.
    stopped_by stop;
    work does;
    // What the names may hold where the act stays, and where it is lost.
    holdings kept;
    holdings lost;
    // What the file carries, where the act changes that: the file under the
    // name must carry afterwards what the act left, or the act is lost.
    std::wstring (*carried)(const fs::path& file) = nullptr;
    moments_tried tried = moments_tried::calls_that_act;
};

constexpr act kill{"killed", "kill", stopped_by::a_kill, nullptr, old_or_repaired, 0};
constexpr act ctrl_c{"Ctrl+C", "ctrl_c", stopped_by::an_interruption, nullptr, old_or_repaired, 0};
constexpr act client_append{"a client appends a hand",
                            "append_a_hand",
                            stopped_by::nothing,
                            append_a_hand,
                            old_or_repaired,
                            the_repaired_file_without_the_hands,
                            nullptr,
                            moments_tried::calls_that_act_and_the_whole_swap};
constexpr act keep_appending{"a client appends a hand and keeps the file open",
                             "keep_appending",
                             stopped_by::nothing,
                             open_and_append,
                             old_or_repaired,
                             the_repaired_file_without_the_hands};
constexpr act move_away{"a client moves the file away and starts a new one",
                        "move_away_and_start_anew",
                        stopped_by::nothing,
                        move_away_and_start_anew,
                        the_new_days_file,
                        the_repaired_file_over_the_new_days_file,
                        nullptr,
                        moments_tried::calls_that_act_and_the_whole_swap};
constexpr act remove{"another program deletes the file",
                     "remove",
                     stopped_by::nothing,
                     delete_the_file,
                     no_file,
                     the_repaired_file};
constexpr act save{"another program saves by renaming its new file over the name",
                   "save_by_renaming",
                   stopped_by::nothing,
                   save_as_a_windows_program,
                   old_or_repaired,
                   the_repaired_file_without_the_hands,
                   nullptr,
                   moments_tried::calls_that_act_and_the_whole_swap};
constexpr act hide{"another program sets the hidden attribute",
                   "change_attributes",
                   stopped_by::nothing,
                   set_the_hidden_attribute,
                   old_or_repaired,
                   0,
                   carried_by,
                   moments_tried::calls_that_act_and_the_whole_swap};
constexpr act make_read_only{"another program sets the read-only attribute",
                             "set_read_only",
                             stopped_by::nothing,
                             set_the_read_only_attribute,
                             old_or_repaired,
                             0,
                             carried_by,
                             moments_tried::calls_that_act_and_the_whole_swap};
// Its Unix permissions left out: under Wine, which keeps an access list as
// them, the program's setting of the same list on the new file widens them
// (docs/guarantees.md).
constexpr act change_access_list{"another program changes the access list",
                                 "change_access_list",
                                 stopped_by::nothing,
                                 change_the_access_list,
                                 old_or_repaired,
                                 0,
                                 access_list_of};
constexpr act linux_save{"a Linux process saves by renaming its new file over the name",
                         "linux_save_by_renaming",
                         stopped_by::nothing,
                         save_as_a_linux_process,
                         old_or_repaired,
                         the_repaired_file_without_the_hands,
                         nullptr,
                         moments_tried::the_whole_swap};
constexpr act linux_move_away{"a Linux process moves the file away and starts a new one",
                              "linux_move_away_and_start_anew",
                              stopped_by::nothing,
                              move_away_and_start_anew_as_a_linux_process,
                              the_new_days_file,
                              the_repaired_file_over_the_new_days_file,
                              nullptr,
                              moments_tried::the_whole_swap};
constexpr act linux_append{"a Linux process appends a hand",
                           "linux_append_a_hand",
                           stopped_by::nothing,
                           append_as_a_linux_process,
                           old_or_repaired,
                           the_repaired_file_without_the_hands,
                           nullptr,
                           moments_tried::the_whole_swap};

// ---- The tables ----------------------------------------------------------------------

// The kinds of moment, in the order of a repair.
enum class moment_kind {
    // From the program's start to the flush of the new file.
    before_the_new_file_is_flushed,
    // From the flush to the last look: the holds, the last checks, the
    // let-go of every hold but one the rename needs.
    until_the_last_look,
    // From the last look (see the top of this file) to the rename that
    // replaces the file: what docs/guarantees.md names the instant.
    in_the_instant,
    // From the rename on.
    after_the_rename,
};

constexpr std::array<moment_kind, 4> all_kinds = {
    moment_kind::before_the_new_file_is_flushed, moment_kind::until_the_last_look,
    moment_kind::in_the_instant, moment_kind::after_the_rename};

// As the columns of the page's tables say it.
const char* name_of(moment_kind kind) {
    switch (kind) {
        case moment_kind::before_the_new_file_is_flushed:
            return "before the flush";
        case moment_kind::until_the_last_look:
            return "until the last look";
        case moment_kind::in_the_instant:
            return "the instant";
        case moment_kind::after_the_rename:
            break;
    }
    return "after the rename";
}

// The acts tried on each path, in the order of the rows of its table in
// docs/guarantees.md, from which each cell's endings are read.
constexpr const act* classic_acts[] = {
    &kill,        &ctrl_c, &client_append,  &keep_appending,     &move_away,  &remove,
    &save,        &hide,   &make_read_only, &change_access_list, &linux_save, &linux_move_away,
    &linux_append};
constexpr const act* posix_acts[] = {
    &kill,        &ctrl_c, &client_append,  &keep_appending,     &move_away,  &remove,
    &save,        &hide,   &make_read_only, &change_access_list, &linux_save, &linux_move_away,
    &linux_append};
// The other acts go there as on the POSIX path until the last look and as on
// the classic path from it.
constexpr const act* fallback_acts[] = {
    &client_append, &move_away,       &save,        &hide, &make_read_only,
    &linux_save,    &linux_move_away, &linux_append};

// The heading of a path's table in docs/guarantees.md.
std::string_view table_of(rename_path path) {
    switch (path) {
        case rename_path::classic:
            return "The classic rename";
        case rename_path::posix:
            return "With POSIX semantics";
        default:
            break;
    }
    return "The fallback";
}

// The endings a cell of the page allows.
endings endings_of(const promised_cell& cell) {
    endings allowed = 0;
    for (const promise& ending : cell.endings) {
        if (ending.of == promise::kind::stop) {
            allowed |= (ending.old_file ? endings{red_kept} : 0u) |
                       (ending.new_file ? endings{green_kept} : 0u) |
                       (ending.left != promise::leftover::none ? endings{next_run} : 0u);
        } else {
            allowed |= ending.kept ? (ending.green ? green_kept : red_kept)
                                   : (ending.green ? green_lost : red_lost);
        }
    }
    return allowed;
}

// How the act's cells may end on the path at each kind of moment, as the
// page's table says.
std::array<endings, all_kinds.size()> endings_of(const act& does, rename_path path) {
    std::array<endings, all_kinds.size()> may_end{};
    for (const moment_kind kind : all_kinds) {
        const promised_cell* cell = &promises_of(table_of(path)).at(does.name, name_of(kind));
        if (cell->as_on_the_classic_path) {
            cell = &promises_of(table_of(rename_path::classic)).at(does.name, name_of(kind));
        }
        may_end[static_cast<std::size_t>(kind)] = endings_of(*cell);
    }
    return may_end;
}

// An act on a path: one test.
struct matrix_row {
    const act* does;
    rename_path path;
};

template <std::size_t size>
std::vector<matrix_row> rows_of(const act* const (&acts)[size], rename_path path) {
    std::vector<matrix_row> rows;
    for (const act* does : acts) {
        rows.push_back({does, path});
    }
    return rows;
}

// The acts whose rows the path's table has, in the table's order.
std::vector<std::string> acts_on(rename_path path) {
    std::vector<std::string> names;
    const auto add = [&](const auto& acts) {
        for (const act* does : acts) {
            names.emplace_back(does->name);
        }
    };
    if (path == rename_path::classic) {
        add(classic_acts);
    } else if (path == rename_path::posix) {
        add(posix_acts);
    } else {
        add(fallback_acts);
    }
    return names;
}

void PrintTo(const matrix_row& tested, std::ostream* out) {
    *out << tested.does->name << ", " << test_support::name_of(tested.path);
}

// ---- One repair's moments -----------------------------------------------------------

// A moment of the plain run: right before or right after one of its calls.
struct moment {
    std::size_t call;  // in the calls of the plain run
    call_moment when;

    // In the order of the run: "after" a call comes right before "before"
    // the next.
    std::size_t order() const { return 2 * call + (when == call_moment::after_the_call ? 1 : 0); }
};

using windows_moments::landmarks;
using windows_moments::landmarks_of;

moment_kind kind_of(const moment& at, const landmarks& marks) {
    if (at.order() <= 2 * marks.flush) {
        return moment_kind::before_the_new_file_is_flushed;
    }
    if (at.order() <= 2 * marks.instant_begins) {
        return moment_kind::until_the_last_look;
    }
    return at.order() <= 2 * marks.rename ? moment_kind::in_the_instant
                                          : moment_kind::after_the_rename;
}

// Whether a call opens a file, sets something of one, writes one or flushes
// one, rather than looks at one or closes it.
bool acts_on_a_file(const program_call& call) {
    return call.key == "CreateFileW" || call.key.starts_with("SetFileInformationByHandle:") ||
           call.key == "WriteFile" || call.key == "FlushFileBuffers";
}

// Whether the act is tried at the moment, on the path.
bool tried_at(const moment& at, const program_call& call, const act& does, rename_path path,
              const landmarks& marks) {
    const bool in_the_swap =
        at.order() >= 2 * marks.first_hold && at.order() <= 2 * marks.new_file_closed + 1;
    // The moments up to the flush are the classic path's; the fallback's own
    // are those of its swap.
    const bool on_the_path =
        path == rename_path::classic ||
        (path == rename_path::posix ? at.order() > 2 * marks.flush : in_the_swap);
    switch (does.tried) {
        case moments_tried::calls_that_act:
            return on_the_path && acts_on_a_file(call);
        case moments_tried::calls_that_act_and_the_whole_swap:
            return (on_the_path && acts_on_a_file(call)) || in_the_swap;
        case moments_tried::the_whole_swap:
            break;
    }
    return in_the_swap;
}

struct cell {
    held_call at;
    const act& row_act;
    rename_path path;
    moment_kind kind;
    // What the page's table allows at the cell's kind of moment.
    endings allowed;

    const act& does() const { return row_act; }
    endings may_end() const { return allowed; }
};

// The moments of a plain run at which the row's act is tried, in order, each
// with its kind.
std::vector<cell> cells_of(const std::vector<program_call>& calls, const landmarks& marks,
                           const act& does, rename_path path) {
    const std::array<endings, all_kinds.size()> may_end = endings_of(does, path);
    std::vector<cell> cells;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        for (const call_moment when : {call_moment::before_the_call, call_moment::after_the_call}) {
            const moment at{index, when};
            if (tried_at(at, calls[index], does, path, marks)) {
                const moment_kind kind = kind_of(at, marks);
                cells.push_back({{calls[index], when},
                                 does,
                                 path,
                                 kind,
                                 may_end[static_cast<std::size_t>(kind)]});
            }
        }
    }
    return cells;
}

// ---- One cell -----------------------------------------------------------------------------

// What the earlier cells of a sweep found, for what the later ones may show
// and for the tally.
struct sweep {
    // An interruption at an earlier moment finished the file.
    bool finished_by_an_earlier_interruption = false;
    // The moments at which the file system refused the other program.
    std::vector<std::string> refused_at;
    // How many cells of each kind of moment ended each way.
    std::map<moment_kind, std::map<endings, int>> tally;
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
    // What the file carried right after the other program's change.
    std::wstring carried_then;
};

// Kills the held program or presses Ctrl+C, or has the other program act
// while it is held, and lets it go on to its end.
acted act_at(const cell& c, const fs::path& file, const started& program,
             std::vector<std::string>& problems) {
    acted result;
    const act& does = c.does();
    if (does.stop != stopped_by::nothing) {
        result.run = does.stop == stopped_by::a_kill ? program.program->kill()
                                                     : program.program->press_ctrl_c();
        return result;
    }
    result.new_file_under_the_name_then = identity_of(file) != program.old_identity;
    const std::wstring carried_at_first = does.carried ? does.carried(file) : L"";
    handle client;
    result.other = does.does(file, client);
    const bool done = result.other.how == other_program_report::outcome::done;
    if (does.carried) {
        result.carried_then = does.carried(file);
        if (done && result.carried_then == carried_at_first) {
            problems.push_back("the change that the other program made shows nowhere: " +
                               utf8_from_wide(result.carried_then));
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

// Whether the act stays, is lost, or neither (what the names hold then is
// wrong, and said so); how it was lost, for the message where that may not
// be.
enum class fate { stays, lost, neither };

fate fate_of(const cell& c, const acted& done, const afterwards& after, const fs::path& file,
             std::string& how_lost, std::vector<std::string>& problems) {
    const act& does = c.does();
    const bool refused = done.other.how == other_program_report::outcome::refused;
    // Refused, the other program did nothing: the file must be as the
    // program alone leaves it.
    const holdings kept_if = refused ? old_or_repaired : does.kept;
    const holdings lost_if = refused ? 0 : does.lost;
    const holdings holding = holding_of(after);
    if ((holding & kept_if) != 0) {
        const std::wstring now = refused || does.carried == nullptr ? L"" : does.carried(file);
        if (now == done.carried_then || refused) {
            return fate::stays;
        }
        how_lost = what_is(after.under_the_name) + " carries " + utf8_from_wide(now) +
                   ", where the other program left " + utf8_from_wide(done.carried_then);
        return fate::lost;
    }
    if ((holding & lost_if) != 0) {
        how_lost = "the name holds " + what_is(after.under_the_name) +
                   (after.moved ? " and the moved file " + what_is(after.moved) : "");
        return fate::lost;
    }
    problems.push_back("the name holds " + what_is(after.under_the_name) +
                       (after.moved ? " and the moved file " + what_is(after.moved) : "") +
                       ", where it may hold " + described(kept_if | lost_if, after.hands));
    return fate::neither;
}

// A stopped program leaves the old file untouched, and an interrupted one
// never abandons the file once an earlier interruption finished it.
void judge_the_stop(const cell& c, const afterwards& after, const fs::path& file,
                    const started& program, sweep& so_far, std::vector<std::string>& problems) {
    const stopped_by stop = c.does().stop;
    const holdings holding = holding_of(after);
    if (holding == the_old_file && fs::last_write_time(file) != program.old_time) {
        problems.push_back("stopped, it touched the old file");
    }
    if (stop == stopped_by::an_interruption) {
        if (holding == the_old_file && so_far.finished_by_an_earlier_interruption) {
            problems.push_back("the old file, where Ctrl+C earlier finished it");
        }
        so_far.finished_by_an_earlier_interruption =
            so_far.finished_by_an_earlier_interruption || holding == the_repaired_file;
    }
}

// The exit code tells how the run ended; the status line, which way the cell
// ended: where the act stays (and for a stop), green exactly where the
// repaired content went under the name.
std::optional<ending> judge_the_status_line(const cell& c, const acted& done, fate how,
                                            bool repaired_under_the_name,
                                            std::vector<std::string>& problems) {
    const stopped_by stop = c.does().stop;
    const int exit_status = stop == stopped_by::a_kill ? test_support::exit_status_of_a_kill
                            : stop == stopped_by::an_interruption ? exit_status_of_an_interruption
                                                                  : 0;
    if (done.run.exit_status != exit_status) {
        problems.push_back(std::string(c.does().name) + ": it ended with exit code " +
                           std::to_string(done.run.exit_status) + ": " + shown(done.run.output));
    }
    const ending kept_so = repaired_under_the_name ? green_kept : red_kept;
    if (stop != stopped_by::nothing || how == fate::stays) {
        const std::size_t before = problems.size();
        judge_the_output(stop, done.run.output, repaired_under_the_name,
                         truth_of(repaired_under_the_name), true, problems);
        return problems.size() == before ? std::optional<ending>(kept_so) : std::nullopt;
    }
    const std::string prompt(closing_prompt);
    if (done.run.output == done_line(file_name) + prompt) {
        return green_lost;
    }
    if (done.run.output == error_line(file_name) + prompt) {
        return red_lost;
    }
    problems.push_back("showed " + shown(done.run.output) + ", where one status line is due");
    return std::nullopt;
}

// Interrupted, the program leaves nothing but the folder's own files; a next
// run leaves nothing else either. Whether anything was left before that.
bool judge_what_is_left_behind(const cell& c, const fs::path& folder,
                               std::vector<std::string>& problems) {
    const std::vector<std::string> own = own_names(c.does().kept | c.does().lost);
    const bool left = !other_entries(folder, own).empty();
    judge_what_is_left(
        folder, own, c.does().stop, [&] { test_support::run_program(folder, "\n"); }, problems);
    return left;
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
    const acted done = act_at(c, file, program, problems);
    if (done.other.how == other_program_report::outcome::refused) {
        so_far.refused_at.push_back(c.at.name());
    }
    const afterwards after = afterwards_in(folder.path(), done.other.hands);
    std::string how_lost;
    const fate how = fate_of(c, done, after, file, how_lost, problems);
    if (c.does().stop != stopped_by::nothing) {
        judge_the_stop(c, after, file, program, so_far, problems);
    }
    const std::optional<ending> shown_so = judge_the_status_line(
        c, done, how, repaired_went_under_the_name(after, done.new_file_under_the_name_then),
        problems);
    const bool left = judge_what_is_left_behind(c, folder.path(), problems);
    if (how == fate::neither || !shown_so) {
        return problems;
    }
    const endings ended = *shown_so | (left ? endings{next_run} : endings{0});
    ++so_far.tally[c.kind][ended];
    if ((*shown_so & c.may_end()) == 0 || (left && (c.may_end() & next_run) == 0)) {
        problems.push_back("it ended " + words_for(ended) + ", where docs/guarantees.md says " +
                           words_for(c.may_end()) + " " + name_of(c.kind) +
                           (how_lost.empty() ? "" : " (" + how_lost + ")"));
    }
    return problems;
}

// ---- The matrix ---------------------------------------------------------------------------

// The calls of a plain run, which must repair the file.
std::vector<program_call> calls_of_a_repair(rename_path path) {
    const temporary_folder plain;
    write_bytes(plain.path() / path_from_utf8(file_name), old_content());
    std::vector<program_call> calls = test_support::calls_of_a_run(plain.path(), "\n", path);
    EXPECT_EQ(read_bytes(plain.path() / path_from_utf8(file_name)), repaired_content())
        << test_support::text_of(calls);
    return calls;
}

bool same_calls(std::vector<program_call>::const_iterator first,
                std::vector<program_call>::const_iterator last,
                std::vector<program_call>::const_iterator other) {
    return std::equal(first, last, other, [](const program_call& one, const program_call& two) {
        return one.point() == two.point();
    });
}

// How the cells ended, kind by kind.
void print_the_tally(const matrix_row& tested, const sweep& so_far) {
    std::cout << tested.does->name << ", " << test_support::name_of(tested.path) << ":";
    for (const moment_kind kind : all_kinds) {
        const auto counted = so_far.tally.find(kind);
        if (counted == so_far.tally.end()) {
            continue;
        }
        std::cout << "\n  " << name_of(kind) << ":";
        for (const auto& [ended, count] : counted->second) {
            std::cout << " " << count << " " << words_for(ended) << ";";
        }
    }
    std::cout << "\n";
}

class windows_swap_matrix : public testing::TestWithParam<matrix_row> {};

TEST_P(windows_swap_matrix, no_stop_and_no_other_program_at_any_moment_of_a_repair_loses_anything) {
    const matrix_row& tested = GetParam();
    ASSERT_EQ(promises_of(table_of(tested.path)).rows(), acts_on(tested.path))
        << "the rows under \"" << table_of(tested.path) << "\" are not the acts of its matrix";
    std::vector<std::string> kinds;
    for (const moment_kind kind : all_kinds) {
        kinds.emplace_back(name_of(kind));
    }
    ASSERT_EQ(promises_of(table_of(tested.path)).columns(), kinds)
        << "the columns under \"" << table_of(tested.path) << "\" are not the kinds of moment";
    // The plain run that names the moments.
    const std::vector<program_call> calls = calls_of_a_repair(tested.path);
    std::string missing;
    const std::optional<landmarks> marks = landmarks_of(calls, missing);
    ASSERT_TRUE(marks) << missing << " in the plain run:\n" << test_support::text_of(calls);
    if (tested.path != rename_path::classic) {
        // The moments up to the flush are the classic matrix's.
        const std::vector<program_call> classic = calls_of_a_repair(rename_path::classic);
        const std::optional<landmarks> classic_marks = landmarks_of(classic, missing);
        ASSERT_TRUE(classic_marks && classic_marks->flush == marks->flush &&
                    same_calls(calls.begin(),
                               calls.begin() + static_cast<std::ptrdiff_t>(marks->flush + 1),
                               classic.begin()))
            << "up to the flush of the new file, the calls differ from the classic path's:\n"
            << test_support::text_of(calls) << "classic:\n"
            << test_support::text_of(classic);
    }

    const std::vector<cell> cells = cells_of(calls, *marks, *tested.does, tested.path);
    std::cout << "the matrix, " << test_support::name_of(tested.path) << ": " << cells.size()
              << " moments (of " << calls.size() << " calls, before and after each) for "
              << tested.does->name << "\n";
    sweep so_far;
    matrix_run matrix(std::string(tested.does->name) + ", " + test_support::name_of(tested.path),
                      cells.size());
    for (const cell& c : cells) {
        matrix.run(c.at.name() + " (" + name_of(c.kind) + ") / " + c.does().name,
                   [&] { return problems_in(c, so_far); });
    }
    print_the_tally(tested, so_far);
    matrix.report();
    if (!so_far.refused_at.empty()) {
        std::cout << tested.does->name
                  << ": refused by the file system (the program held the file) at";
        for (const std::string& name : so_far.refused_at) {
            std::cout << " [" << name << "]";
        }
        std::cout << "\n";
    }
}

std::string test_name_of(const testing::TestParamInfo<matrix_row>& tested) {
    return std::string(tested.param.does->test_name) + "_" +
           test_support::name_of(tested.param.path);
}

INSTANTIATE_TEST_SUITE_P(classic, windows_swap_matrix,
                         testing::ValuesIn(rows_of(classic_acts, rename_path::classic)),
                         test_name_of);

INSTANTIATE_TEST_SUITE_P(posix, windows_swap_matrix,
                         testing::ValuesIn(rows_of(posix_acts, rename_path::posix)), test_name_of);

INSTANTIATE_TEST_SUITE_P(fallback, windows_swap_matrix,
                         testing::ValuesIn(rows_of(fallback_acts,
                                                   rename_path::posix_without_replacing_denied)),
                         test_name_of);

}  // namespace
}  // namespace end_to_end
