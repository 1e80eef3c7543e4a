// Every moment of one repair by the Windows program against every way it can
// be stopped and everything another program may do to the file in that
// moment.
//
// A plain run under the call stopper (tests/support/call_stopper.cpp) names
// the moments: right before and right after each of its calls, from the read
// of the file to the prompt. A call that the program makes one day is two
// moments more without a word here. For every moment and every action the
// test takes a fresh folder, starts the program held at that moment, acts
// (kills it, presses Ctrl+C, or is the other program), lets it go on, and
// checks:
// - every byte that any program wrote is under the file's name (a hand that
//   a client appended follows the old or the repaired content, in order);
// - the name holds the old file or the repaired one, whole: after a kill the
//   old one until the rename that replaces it and the new one from then on;
//   after Ctrl+C never the old one again once an earlier moment finished it;
// - an attribute or access list that another program set stays;
// - the status line tells the truth, and the exit code how the run ended;
// - a next run leaves nothing in the folder but the folder's own files.
// What the file system refuses in that moment (a sharing violation, as the
// program holds the file) is noted: nothing was written, so nothing can be
// lost, and the file must be as the program alone leaves it.
// The matrix runs on both of the program's swaps: the classic rename, which
// Wine offers, and the rename with POSIX semantics, which the call stopper
// performs as Windows documents it (tests/support/posix_rename_emulation.h).
// Up to the flush of the new file both take the same calls, which the classic
// matrix covers; the POSIX one takes the moments from there on. The README
// names one moment on each, right before the rename that replaces the file:
// before the classic rename, an append, a move with a new file, a deletion or
// a change of attributes or access list made then is not caught; before the
// rename with POSIX semantics, a move with a new file loses the new one (and
// the line is red) and a deleted file comes back. There, and only there, that
// loss is allowed.
// Each action on each path is a test of its own, so that they can run side by
// side; each gathers its failing cells and reports them together at its end.

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "tests/support/end_to_end.h"
#include "tests/support/held_program_windows.h"
#include "tests/support/swap_matrix.h"
#include "tests/support/test_support_windows.h"

namespace end_to_end {
namespace {

using test_support::access_list_of;
using test_support::call_moment;
using test_support::held_program;
using test_support::program_call;
using test_support::program_result;
using test_support::rename_path;
using test_support::temporary_folder;

constexpr int exit_status_of_an_interruption = static_cast<int>(STATUS_CONTROL_C_EXIT);

// ---- The file and what other programs write ----------------------------------

std::optional<std::string> content_of(const fs::path& file) {
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;
    }
    return read_bytes(file);
}

bool old_or_repaired(const std::optional<std::string>& content, const std::string& after) {
    return content == old_content() + after || content == repaired_content() + after;
}

// The file's identity, which a rename keeps: it tells the old file from the
// new one under the same name.
std::optional<std::uint64_t> identity_of(const fs::path& file) {
    const HANDLE opened = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(opened, &information) != 0;
    CloseHandle(opened);
    if (!known) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
           information.nFileIndexLow;
}

bool is_hidden(const fs::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

// ---- Other programs ---------------------------------------------------------------

// What another program did in the held moment, as it would tell it.
struct other_program_report {
    enum class outcome { done, refused, failed };
    outcome how = outcome::done;
    std::string text;  // what was refused or failed, for the messages
    int hands = 0;     // hands that a client appended
};

// A call that did not go through: refused where the file system turned it
// down because the program holds the file, failed otherwise.
other_program_report not_done(const char* call) {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
        return {other_program_report::outcome::refused, std::string(call) + ": sharing violation"};
    }
    return {other_program_report::outcome::failed,
            std::string(call) + ": error " + std::to_string(error)};
}

// A poker client's handle on today's file, opened as such clients open it:
// for appending, sharing reading, writing and deletion.
class client_handle {
  public:
    explicit client_handle(const fs::path& file)
        : handle_(CreateFileW(file.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~client_handle() { close(); }
    client_handle(const client_handle&) = delete;
    client_handle& operator=(const client_handle&) = delete;

    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }

    bool append(int number) {
        const std::string hand = appended_hand(number);
        DWORD written = 0;
        return WriteFile(handle_, hand.data(), static_cast<DWORD>(hand.size()), &written,
                         nullptr) != 0 &&
               written == hand.size();
    }

    bool close() {
        const bool closed = !open() || CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

  private:
    HANDLE handle_;
};

// Opens the file as a client does and appends hand #0; the handle stays open
// for the caller.
other_program_report open_and_append(const fs::path& file, std::unique_ptr<client_handle>& client) {
    client = std::make_unique<client_handle>(file);
    if (!client->open()) {
        return not_done("CreateFileW(FILE_APPEND_DATA)");
    }
    if (!client->append(0)) {
        return not_done("WriteFile");
    }
    return {other_program_report::outcome::done, "", 1};
}

// A client that starts a new file for a new day: today's goes to an archive.
other_program_report move_away_and_start_anew(const fs::path& file, const fs::path& moved) {
    if (MoveFileExW(file.c_str(), moved.c_str(), 0) == 0) {
        return not_done("MoveFileExW");
    }
    const HANDLE created = CreateFileW(file.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) {
        return not_done("CreateFileW(CREATE_NEW)");
    }
    const std::string hand = new_days_hand();
    DWORD written = 0;
    const bool whole =
        WriteFile(created, hand.data(), static_cast<DWORD>(hand.size()), &written, nullptr) != 0 &&
        written == hand.size();
    CloseHandle(created);
    return whole ? other_program_report{} : not_done("WriteFile");
}

// An access list that a new file never has: full access for the system and
// the file's owner, reading and writing for everybody. A grant, not a
// restriction: Wine keeps an access list as the file's mode bits and loses
// its protection from inheritance, so there a list that takes away the
// reading that the folder gives everybody gets it back with any repair,
// whatever the moment.
std::optional<std::wstring> everybody_may_write(const fs::path& file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    wchar_t* owner_text = nullptr;
    std::optional<std::wstring> list;
    if (ConvertSidToStringSidW(owner, &owner_text) != 0) {
        list = L"D:(A;;FA;;;SY)(A;;FA;;;" + std::wstring(owner_text) + L")(A;;FRFW;;;WD)";
        LocalFree(owner_text);
    }
    LocalFree(descriptor);
    return list;
}

other_program_report change_access_list(const fs::path& file) {
    const std::optional<std::wstring> wanted = everybody_may_write(file);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!wanted || ConvertStringSecurityDescriptorToSecurityDescriptorW(
                       wanted->c_str(), SDDL_REVISION_1, &descriptor, nullptr) == 0) {
        return {other_program_report::outcome::failed, "no access list to set"};
    }
    const bool set = SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptor) != 0;
    const other_program_report report = set ? other_program_report{} : not_done("SetFileSecurityW");
    LocalFree(descriptor);
    return report;
}

other_program_report set_hidden_attribute(const fs::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return not_done("GetFileAttributesW");
    }
    return SetFileAttributesW(file.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN) != 0
               ? other_program_report{}
               : not_done("SetFileAttributesW");
}

// ---- The actions ----------------------------------------------------------------------

enum class action {
    kill,
    ctrl_c,
    append_a_hand,
    keep_appending,
    move_away_and_start_anew,
    remove,
    change_attributes,
    change_access_list,
};

struct action_name {
    action what;
    const char* name;       // for the messages
    const char* test_name;  // for the test's name
};

constexpr action_name all_actions[] = {
    {action::kill, "TerminateProcess", "kill"},
    {action::ctrl_c, "Ctrl+C", "ctrl_c"},
    {action::append_a_hand, "a client appends a hand", "append_a_hand"},
    {action::keep_appending, "a client appends a hand and keeps the file open", "keep_appending"},
    {action::move_away_and_start_anew, "a client moves the file away and starts a new one",
     "move_away_and_start_anew"},
    {action::remove, "another program deletes the file", "remove"},
    {action::change_attributes, "another program sets the hidden attribute", "change_attributes"},
    {action::change_access_list, "another program changes the access list", "change_access_list"},
};

// For the test's name and its messages.
void PrintTo(const action_name& a, std::ostream* out) {
    *out << a.name;
}

// ---- One repair's moments -----------------------------------------------------------

struct moment {
    program_call call;
    call_moment when;
    std::string name() const {
        return (when == call_moment::before_the_call ? "before " : "after ") + call.point();
    }
};

// Where a moment sits in the repair, for what must hold after it.
struct cell {
    moment at;
    action_name what;
    rename_path path;
    // After the flush of the new file: its swap may have begun (it begins
    // only once the new file is on disk).
    bool new_file_flushed = false;
    // After the rename that puts the new file under the name.
    bool renamed = false;
    // Right before the rename that replaces the file, which the README names.
    bool in_the_window = false;
};

// The flush of the new file, which comes after its creation.
std::vector<program_call>::const_iterator flush_of_the_new_file(
    const std::vector<program_call>& calls) {
    const auto creation =
        std::find_if(calls.begin(), calls.end(), test_support::creates_the_new_file);
    return std::find_if(creation, calls.end(),
                        [](const program_call& call) { return call.key == "FlushFileBuffers"; });
}

// The moments of a plain run in order, each with where it sits: on the POSIX
// path from the flush of the new file on.
std::vector<cell> cells_of(const std::vector<program_call>& calls, const action_name& what,
                           rename_path path) {
    const auto flush = flush_of_the_new_file(calls);
    const auto last_rename =
        std::find_if(calls.rbegin(), calls.rend(), test_support::is_rename).base() - 1;
    std::vector<cell> cells;
    bool new_file_flushed = false;
    bool renamed = false;
    for (auto call = calls.begin(); call != calls.end(); ++call) {
        if (path == rename_path::classic || new_file_flushed) {
            cells.push_back({{*call, call_moment::before_the_call},
                             what,
                             path,
                             new_file_flushed,
                             renamed,
                             call == last_rename});
        }
        new_file_flushed = new_file_flushed || call == flush;
        renamed = renamed || call == last_rename;
        if (path == rename_path::classic || new_file_flushed) {
            cells.push_back(
                {{*call, call_moment::after_the_call}, what, path, new_file_flushed, renamed});
        }
    }
    return cells;
}

// ---- One cell -----------------------------------------------------------------------------

// What the earlier cells of a sweep found, for what the later ones may show.
struct sweep {
    // An interruption at an earlier moment finished the file.
    bool finished_by_an_earlier_ctrl_c = false;
    // The moments at which the file system refused the other program.
    std::vector<std::string> refused_at;
};

std::string shown(const std::string& output) {
    if (output.empty()) {
        return "nothing";
    }
    std::string text = "\"";
    for (const char character : output) {
        text += character == '\n' ? std::string("\\n") : std::string(1, character);
    }
    return text + "\"";
}

// Runs the program held at the cell's moment, acts, lets it go on, and gives
// what was wrong afterwards.
std::vector<std::string> problems_in(const cell& c, sweep& so_far) {
    const temporary_folder folder;
    const fs::path file = folder.path() / path_from_utf8(file_name);
    const fs::path moved = folder.path() / path_from_utf8(moved_name);
    write_bytes(file, old_content());
    const fs::file_time_type old_time = an_old_time();
    fs::last_write_time(file, old_time);
    const std::optional<std::uint64_t> old_identity = identity_of(file);
    const std::wstring access_list_at_first = access_list_of(file);

    held_program program(folder.path(), "\n", c.at.call, c.at.when, c.path);
    if (!program.wait_until_held()) {
        return {"the program never came to this moment"};
    }

    std::vector<std::string> problems;
    program_result run;
    other_program_report other;
    // Whether the name held the new file when the other program acted on it.
    bool new_file_under_the_name_then = false;
    // The access list as the other program left it, as the system shows it.
    std::wstring access_list_set;
    switch (c.what.what) {
        case action::kill:
            run = program.kill();
            break;
        case action::ctrl_c:
            run = program.press_ctrl_c();
            break;
        case action::append_a_hand:
        case action::keep_appending: {
            std::unique_ptr<client_handle> client;
            other = open_and_append(file, client);
            if (c.what.what == action::append_a_hand && !client->close()) {
                other = not_done("CloseHandle");
            }
            run = program.go_on();
            // A client at a table writes on once the program has ended.
            if (other.how == other_program_report::outcome::done && client->open()) {
                other = !client->append(1) ? not_done("WriteFile")
                        : !client->close() ? not_done("CloseHandle")
                                           : other_program_report{{}, "", 2};
            }
            break;
        }
        default:
            new_file_under_the_name_then = identity_of(file) != old_identity;
            if (c.what.what == action::move_away_and_start_anew) {
                other = move_away_and_start_anew(file, moved);
            } else if (c.what.what == action::remove) {
                other = DeleteFileW(file.c_str()) != 0 ? other_program_report{}
                                                       : not_done("DeleteFileW");
            } else if (c.what.what == action::change_attributes) {
                other = set_hidden_attribute(file);
            } else {
                other = change_access_list(file);
                access_list_set = access_list_of(file);
                if (other.how == other_program_report::outcome::done &&
                    access_list_set == access_list_at_first) {
                    problems.push_back("the access list the other program set shows nowhere: " +
                                       utf8_of(fs::path(access_list_set)));
                }
            }
            run = program.go_on();
    }
    const bool done = other.how == other_program_report::outcome::done;
    if (other.how == other_program_report::outcome::failed) {
        problems.push_back("the other program failed: " + other.text);
    } else if (other.how == other_program_report::outcome::refused) {
        so_far.refused_at.push_back(c.at.name());
    }

    // Every byte of every program's under the name; the name's file whole.
    const std::optional<std::string> under_the_name = content_of(file);
    const std::optional<std::string> moved_file = content_of(moved);
    // Whether the repaired content was put under the name: it is there now,
    // or it was there when the other program moved or deleted the file. (A
    // file that came back is a fault of its own, not of the status line.)
    bool repaired_under_the_name =
        under_the_name && under_the_name->starts_with(repaired_content());
    switch (c.what.what) {
        case action::kill: {
            const std::string& expected = c.renamed ? repaired_content() : old_content();
            if (under_the_name != expected) {
                problems.push_back("killed, the name holds " + what_is(under_the_name) + ", not " +
                                   what_is(expected));
            }
            break;
        }
        case action::ctrl_c:
            if (under_the_name == old_content()) {
                // Abandoned: untouched.
                if (so_far.finished_by_an_earlier_ctrl_c) {
                    problems.push_back("the old file, where Ctrl+C earlier finished it");
                }
                if (c.renamed) {
                    problems.push_back("the old file after the rename that replaces it");
                }
                if (fs::last_write_time(file) != old_time) {
                    problems.push_back("the abandoned file was touched");
                }
            } else if (under_the_name == repaired_content()) {
                if (!c.new_file_flushed) {
                    problems.push_back("finished before the new file was flushed");
                }
                so_far.finished_by_an_earlier_ctrl_c = true;
            } else {
                problems.push_back("the name holds " + what_is(under_the_name));
            }
            break;
        case action::append_a_hand:
        case action::keep_appending:
            if (!old_or_repaired(under_the_name, appended_hands(other.hands)) &&
                !(c.in_the_window && c.path == rename_path::classic &&
                  c.what.what == action::append_a_hand && under_the_name == repaired_content())) {
                problems.push_back("the name holds " + what_is(under_the_name) +
                                   ", but the client " +
                                   (other.hands == 0 ? std::string("appended nothing")
                                                     : "appended " + hands_named(other.hands) +
                                                           " to the old or the repaired content"));
            }
            break;
        case action::move_away_and_start_anew:
            if (!done) {
                if (!old_or_repaired(under_the_name, "") || moved_file) {
                    problems.push_back("the move was refused, yet the name holds " +
                                       what_is(under_the_name) + " and the moved file " +
                                       what_is(moved_file));
                }
                break;
            }
            repaired_under_the_name = repaired_under_the_name || moved_file == repaired_content();
            if (c.in_the_window && under_the_name == repaired_content() &&
                moved_file == old_content()) {
                break;
            }
            if (under_the_name != new_days_hand() || !old_or_repaired(moved_file, "")) {
                problems.push_back("the name holds " + what_is(under_the_name) +
                                   " and the moved file " + what_is(moved_file) +
                                   ", not the client's new file and the old or the repaired one");
            }
            break;
        case action::remove:
            if (!done) {
                if (!old_or_repaired(under_the_name, "")) {
                    problems.push_back("the deletion was refused, yet the name holds " +
                                       what_is(under_the_name));
                }
                break;
            }
            repaired_under_the_name = repaired_under_the_name || new_file_under_the_name_then;
            if (c.in_the_window && under_the_name == repaired_content()) {
                break;
            }
            if (under_the_name) {
                problems.push_back("the name holds " + what_is(under_the_name) +
                                   " after the other program deleted the file");
            }
            break;
        case action::change_attributes:
        case action::change_access_list:
            if (!old_or_repaired(under_the_name, "")) {
                problems.push_back("the name holds " + what_is(under_the_name));
            }
            if (done && under_the_name && !(c.in_the_window && c.path == rename_path::classic)) {
                if (c.what.what == action::change_attributes && !is_hidden(file)) {
                    problems.push_back("the hidden attribute that the other program set is gone: " +
                                       what_is(under_the_name));
                }
                if (c.what.what == action::change_access_list &&
                    access_list_of(file) != access_list_set) {
                    problems.push_back("the access list that the other program set (" +
                                       utf8_of(fs::path(access_list_set)) + ") is gone from " +
                                       what_is(under_the_name) + ", which has " +
                                       utf8_of(fs::path(access_list_of(file))));
                }
            }
            break;
    }

    // The status line tells the truth, and the exit code how the run ended.
    // Where the rename with POSIX semantics replaced the file that another
    // program started after moving the old one away, the program sees the old
    // file still named and says so.
    const bool replaced_a_file_moved_in = c.in_the_window && c.path != rename_path::classic &&
                                          c.what.what == action::move_away_and_start_anew && done &&
                                          under_the_name == repaired_content();
    repaired_under_the_name = repaired_under_the_name && !replaced_a_file_moved_in;
    const std::string green = done_line(file_name);
    const std::string red = error_line(file_name);
    const std::string truth =
        replaced_a_file_moved_in  ? "the swap replaced the file that the other program started"
        : repaired_under_the_name ? "the repaired content was put under the name"
                                  : "the repaired content is not under the name";
    if (c.what.what == action::kill) {
        if (run.exit_status != test_support::exit_status_of_a_kill) {
            problems.push_back("killed, it ended with exit code " +
                               std::to_string(run.exit_status) + ": " + shown(run.output));
        }
        if (run.output.find(repaired_under_the_name ? red : green) != std::string::npos) {
            problems.push_back("showed " + shown(run.output) + ", but " + truth);
        }
    } else if (c.what.what == action::ctrl_c) {
        if (run.exit_status != exit_status_of_an_interruption) {
            problems.push_back("interrupted, it ended with exit code " +
                               std::to_string(run.exit_status) + ": " + shown(run.output));
        }
        // Finished, the file is reported; abandoned, not at all. The prompt
        // shows only where Ctrl+C came once it was out.
        const report shown_report = report_of(run.output);
        if (shown_report.status_lines != (repaired_under_the_name ? std::vector<std::string>{green}
                                                                  : std::vector<std::string>{}) ||
            (!shown_report.after_last_line.empty() && shown_report.after_last_line != prompt)) {
            problems.push_back("showed " + shown(run.output) + ", but " + truth);
        }
        // Nothing left, even before a next run.
        if (listing_of(folder.path()) != std::vector<std::string>{std::string(file_name)}) {
            std::string left;
            for (const std::string& name : listing_of(folder.path())) {
                left += " " + name;
            }
            problems.push_back("interrupted, it left in the folder:" + left);
        }
    } else {
        if (run.exit_status != 0) {
            problems.push_back("ended with exit code " + std::to_string(run.exit_status));
        }
        if (run.output != (repaired_under_the_name ? green : red) + std::string(prompt)) {
            problems.push_back("showed " + shown(run.output) + ", but " + truth);
        }
    }

    // A next run leaves nothing but the folder's own files. (Where nothing
    // else is there now, it has nothing to remove: it is left out, which
    // spares the matrix a third of its time.)
    std::vector<std::string> own = {std::string(file_name)};
    if (c.what.what == action::move_away_and_start_anew) {
        own.emplace_back(moved_name);
    }
    if (!other_entries(folder.path(), own).empty()) {
        test_support::run_program(folder.path(), "\n");
    }
    for (const std::string& name : other_entries(folder.path(), own)) {
        problems.push_back("after a next run, " + name + " is left, holding " +
                           what_is(content_of(folder.path() / path_from_utf8(name))));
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

class windows_swap_matrix : public testing::TestWithParam<std::tuple<action_name, rename_path>> {};

TEST_P(windows_swap_matrix, no_stop_and_no_other_program_at_any_moment_of_a_repair_loses_anything) {
    const auto [what, path] = GetParam();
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

    const std::vector<cell> cells = cells_of(calls, what, path);
    std::cout << "the matrix, " << test_support::name_of(path) << ": " << cells.size()
              << " moments (of " << calls.size() << " calls, before and after each) x "
              << std::size(all_actions) << " actions = " << cells.size() * std::size(all_actions)
              << " cells; here " << cells.size() << " of them: " << what.name << "\n";
    const auto start = std::chrono::steady_clock::now();
    sweep so_far;
    std::vector<std::string> failures;
    std::size_t failed_cells = 0;
    for (const cell& c : cells) {
        std::vector<std::string> problems;
        try {
            problems = problems_in(c, so_far);
        } catch (const std::exception& error) {
            problems = {std::string("the cell could not be run: ") + error.what()};
        }
        if (!problems.empty()) {
            ++failed_cells;
        }
        for (const std::string& problem : problems) {
            failures.push_back(c.at.name() + " / " + what.name + ": " + problem);
        }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::cout << what.name << ", " << test_support::name_of(path) << ": " << cells.size()
              << " cells in " << seconds.count() << " s, " << failed_cells << " failed\n";
    if (!so_far.refused_at.empty()) {
        std::cout << what.name << ": refused by the file system (the program held the file) at";
        for (const std::string& name : so_far.refused_at) {
            std::cout << " [" << name << "]";
        }
        std::cout << "\n";
    }
    if (!failures.empty()) {
        std::string all;
        for (const std::string& failure : failures) {
            all += failure + "\n";
        }
        ADD_FAILURE() << failed_cells << " of " << cells.size() << " cells failed for " << what.name
                      << ", " << test_support::name_of(path) << ":\n"
                      << all;
    }
}

INSTANTIATE_TEST_SUITE_P(
    actions, windows_swap_matrix,
    testing::Combine(testing::ValuesIn(all_actions),
                     testing::Values(rename_path::classic, rename_path::posix)),
    [](const testing::TestParamInfo<std::tuple<action_name, rename_path>>& tested) {
        return std::string(std::get<0>(tested.param).test_name) + "_" +
               test_support::name_of(std::get<1>(tested.param));
    });

}  // namespace
}  // namespace end_to_end
