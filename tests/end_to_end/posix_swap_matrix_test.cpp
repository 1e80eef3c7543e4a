// Every moment of one repair against every way the program can be stopped and
// everything another program may do to the file in that moment, each cell
// judged by what docs/guarantees.md promises for it.
//
// A logged run names the moments: right before the program first opens the
// file, and right after each call it makes from there to the flush of the
// folder at the end (right after one call is right before the next). A call
// that the program makes one day is a moment of its own without a word here.
// The page's table for the way the swap goes (with an exchange of names, or
// with a rename) has a row for each stretch of those moments, which begins
// where tests/support/repair_moments.h says, and a column for each action
// below. For every moment and every action the test takes a fresh folder,
// starts the program held at that moment, acts, lets the program go on, and
// checks what the cell promises:
// - every byte that any program wrote is under a name, and the names hold
//   what the cell allows: the old file or the repaired one, whole, with what
//   the other program did where it is kept, or where the cell says it is
//   lost, what that loss leaves;
// - a mode, ACL or extended attribute that another program set stays where
//   it is kept, and is gone where it is lost;
// - the status line has the cell's colour and tells the truth, and the run
//   ended as it was stopped;
// - killed, a temporary file is left for the next run exactly where the cell
//   says so; interrupted, the program leaves nothing behind; a next run
//   leaves nothing in the folder but the folder's own files.
// The whole matrix runs on the ordinary temporary folder, on tmpfs, on a FUSE
// file system (bindfs) that has neither unnamed files nor an exchange of
// names, and on XFS and btrfs, each on an image of its own. Failing cells are
// gathered and reported together at the end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/end_to_end.h"
#include "tests/support/loop_file_system.h"
#include "tests/support/posix_program.h"
#include "tests/support/repair_moments.h"
#include "tests/support/swap_matrix.h"

namespace end_to_end {
namespace {

using test_support::extended_attribute_of;
using test_support::file_descriptor;
using test_support::held_program;
using test_support::mounted_file_system;
using test_support::program_launch;
using test_support::program_result;
using test_support::temporary_folder;

// ---- What other programs change ----------------------------------------------------

constexpr mode_t mode_at_first = 0644;
constexpr mode_t changed_mode = 0640;
const char* const acl_attribute = "system.posix_acl_access";
const std::string& changed_acl() {
    static const std::string acl = test_support::access_control_list({{65534, 06}}, 06, 04, 04);
    return acl;
}
const char* const tracker_attribute = "user.tracker";
const std::string tracker_value = "seen by the tracker";

// ---- Other programs -------------------------------------------------------------

// Another program, in a process of its own: an open that the program's lease
// holds back stalls it, not the test. It does its work, which calls `visible`
// once what it does can be seen (after its first hand, for one that keeps
// appending), stops once `stop` can be read (for one that keeps on), and
// gives its outcome: "appended N", "done", "no such file" or what failed.
class other_program {
  public:
    using work = std::string (*)(const fs::path& file, const std::function<void()>& visible,
                                 int stop);

    other_program(work what, const fs::path& file) {
        test_support::pipe_ends report = test_support::new_pipe();
        test_support::pipe_ends stop = test_support::new_pipe();
        pid_ = ::fork();
        if (pid_ == 0) {
            report.reading = file_descriptor();
            stop.writing = file_descriptor();
            const auto say = [&](std::string_view text) {
                (void)!::write(report.writing.get(), text.data(), text.size());
            };
            say(what(
                file, [&] { say("!"); }, stop.reading.get()));
            ::_exit(0);
        }
        report_ = std::move(report.reading);
        stop_ = std::move(stop.writing);
    }
    ~other_program() {
        if (pid_ > 0) {
            finish(false);
        }
    }
    other_program(const other_program&) = delete;
    other_program& operator=(const other_program&) = delete;

    enum class progress { visible, held_back, neither };

    // Waits until what it does can be seen or until the kernel holds it back
    // for a lease of `program`'s, whichever comes first.
    progress wait_until_visible_or_held_back(pid_t program) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd report{report_.get(), POLLIN, 0};
            if (::poll(&report, 1, 1) == 1) {
                return progress::visible;  // something said, or it ended
            }
            if (lease_breaking_for(program)) {
                return progress::held_back;
            }
        }
        return progress::neither;
    }

    // Stops one that keeps on, waits for its end, and gives its outcome. A
    // file system that may answer that there is no such file turned the
    // client down, as another system refuses a call (`no_such_file_is_a_refusal`).
    other_program_report finish(bool no_such_file_is_a_refusal) {
        stop_ = file_descriptor();
        std::string said;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(report_.get(), buffer, sizeof buffer)) > 0 ||
               (got < 0 && errno == EINTR)) {
            said.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
        report_ = file_descriptor();
        const int status = test_support::wait_for(pid_);
        pid_ = -1;
        if (said.starts_with('!')) {
            said.erase(0, 1);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            said += " (ended with wait status " + std::to_string(status) + ")";
        }
        int hands = 0;
        char more = 0;
        if (said == "done") {
            return {};
        }
        if (std::sscanf(said.c_str(), "appended %d%c", &hands, &more) == 1) {
            return {other_program_report::outcome::done, "", hands};
        }
        if (said == "no such file" && no_such_file_is_a_refusal) {
            return {other_program_report::outcome::refused, said};
        }
        return {other_program_report::outcome::failed, said};
    }

  private:
    // Whether the kernel holds back somebody's open of a file on which
    // `holder` has a lease ("BREAKING", then the lease's type and holder).
    static bool lease_breaking_for(pid_t holder) {
        std::istringstream locks(read_bytes("/proc/locks"));
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string field;
            while (fields >> field && field != "BREAKING") {
            }
            std::string type;
            pid_t pid = 0;
            if (field == "BREAKING" && fields >> type >> pid && pid == holder) {
                return true;
            }
        }
        return false;
    }

    pid_t pid_ = -1;
    file_descriptor report_;
    file_descriptor stop_;
};

std::string failed(const char* call) {
    const char* name = ::strerrorname_np(errno);
    return std::string("failed: ") + call + " " + (name != nullptr ? name : "?");
}

std::string done_unless_failed(bool done, const char* call) {
    return done ? "done" : failed(call);
}

// Writes one hand, numbered `number`, to the end of the file.
bool append(const file_descriptor& file, int number) {
    const std::string hand = appended_hand(number);
    return ::write(file.get(), hand.data(), hand.size()) == static_cast<ssize_t>(hand.size());
}

// Closes `file` as a program that checks the close does.
bool closed(file_descriptor& file) {
    return ::close(file.release()) == 0;
}

// A poker client's turn: open, append one hand, close.
std::string append_a_hand(const fs::path& file, const std::function<void()>&, int) {
    file_descriptor client(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!client.valid()) {
        return errno == ENOENT ? "no such file" : failed("open");
    }
    if (!append(client, 0)) {
        return failed("write");
    }
    return closed(client) ? "appended 1" : failed("close");
}

// A poker client at a table: the file open all the while, a hand every few
// milliseconds until it is told to stop.
std::string keep_appending(const fs::path& file, const std::function<void()>& visible, int stop) {
    file_descriptor client(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!client.valid()) {
        return errno == ENOENT ? "no such file" : failed("open");
    }
    int count = 0;
    pollfd told_to_stop{stop, POLLIN, 0};
    do {
        if (!append(client, count)) {
            return failed("write");
        }
        if (++count == 1) {
            visible();
        }
    } while (::poll(&told_to_stop, 1, 2) == 0);
    return closed(client) ? "appended " + std::to_string(count) : failed("close");
}

// A client that starts a new file for a new day: today's goes to an archive.
std::string move_away_and_start_anew(const fs::path& file, const std::function<void()>&, int) {
    if (::rename(file.c_str(), (file.parent_path() / moved_name).c_str()) != 0) {
        return failed("rename");
    }
    file_descriptor created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!created.valid()) {
        return failed("open");
    }
    const std::string hand = new_days_hand();
    if (::write(created.get(), hand.data(), hand.size()) != static_cast<ssize_t>(hand.size())) {
        return failed("write");
    }
    return closed(created) ? "done" : failed("close");
}

std::string delete_the_file(const fs::path& file, const std::function<void()>&, int) {
    return done_unless_failed(::unlink(file.c_str()) == 0, "unlink");
}

std::string change_the_mode(const fs::path& file, const std::function<void()>&, int) {
    return done_unless_failed(::chmod(file.c_str(), changed_mode) == 0, "chmod");
}

std::string set_attribute(const fs::path& file, const char* name, const std::string& value) {
    return done_unless_failed(::setxattr(file.c_str(), name, value.data(), value.size(), 0) == 0,
                              "setxattr");
}

std::string change_the_acl(const fs::path& file, const std::function<void()>&, int) {
    return set_attribute(file, acl_attribute, changed_acl());
}

std::string add_an_attribute(const fs::path& file, const std::function<void()>&, int) {
    return set_attribute(file, tracker_attribute, tracker_value);
}

// ---- What the file carries afterwards ----------------------------------------------------

// Each gives what is wrong with the file under the name, if anything.
std::optional<std::string> changed_mode_kept(const fs::path& file) {
    const mode_t mode = test_support::status_of(file).st_mode & 07777;
    if (mode == changed_mode) {
        return std::nullopt;
    }
    char text[64];
    std::snprintf(text, sizeof text, "the mode is %04o, not the %04o the other program set", mode,
                  changed_mode);
    return text;
}

std::optional<std::string> changed_acl_kept(const fs::path& file) {
    if (extended_attribute_of(file, acl_attribute) == changed_acl()) {
        return std::nullopt;
    }
    return "the ACL that the other program set is gone";
}

std::optional<std::string> added_attribute_kept(const fs::path& file) {
    if (extended_attribute_of(file, tracker_attribute) == tracker_value) {
        return std::nullopt;
    }
    return "the user.* attribute that the other program added is gone";
}

// ---- The actions ----------------------------------------------------------------------

// A column of the page's tables: a way to stop the program, or what another
// program does, and what the names hold where that stays and where it is lost.
struct action_row {
    const char* name;  // the column's words
    // A signal stops the program, or another program acts.
    stopped_by stop;
    other_program::work does;
    fates_of_an_act fates = {old_or_repaired, old_or_repaired};
    // The other program's change, which the file under the name keeps where
    // the act stays, and has not where it is lost.
    std::optional<std::string> (*change_kept)(const fs::path& file) = nullptr;
    // Taken only where the file system takes it (tried on a file first).
    bool where_offered = false;
};

constexpr action_row all_actions[] = {
    {"SIGKILL", stopped_by::a_kill, nullptr},
    {"SIGINT", stopped_by::an_interruption, nullptr},
    {"a client appends a hand",
     stopped_by::nothing,
     append_a_hand,
     {old_or_repaired, the_repaired_file_without_the_hands}},
    {"a client keeps appending",
     stopped_by::nothing,
     keep_appending,
     {old_or_repaired, the_repaired_file_without_the_hands}},
    {"a client moves the file away and starts a new one",
     stopped_by::nothing,
     move_away_and_start_anew,
     {the_new_days_file, the_repaired_file_over_the_new_days_file}},
    // Lost, the deleted file comes back, repaired.
    {"another program deletes the file",
     stopped_by::nothing,
     delete_the_file,
     {no_file, the_repaired_file}},
    {"another program changes the mode",
     stopped_by::nothing,
     change_the_mode,
     {old_or_repaired, old_or_repaired},
     changed_mode_kept},
    {"another program changes the ACL",
     stopped_by::nothing,
     change_the_acl,
     {old_or_repaired, old_or_repaired},
     changed_acl_kept,
     true},
    {"another program adds a user.* attribute",
     stopped_by::nothing,
     add_an_attribute,
     {old_or_repaired, old_or_repaired},
     added_attribute_kept,
     true},
};

// ---- The file systems ---------------------------------------------------------------

enum class file_system { temporary_folder, tmpfs, bindfs, xfs, btrfs };

// Where the matrix runs: the program and the other programs work in `here`;
// the test reads what is stored from `stored` (below a FUSE file system, whose
// own view may show an old size for a while).
struct workplace {
    fs::path here;
    fs::path stored;
    // Settings that take from the program what the file system lacks but
    // would be offered through FUSE all the same.
    std::vector<std::string> faults;
    // A path-based FUSE file system may tell a client that opens the file in
    // the very moment of the swap that there is no such file.
    bool may_answer_no_such_file = false;
    // The page's table for the way the swap goes here, and where its rows
    // begin.
    const char* path = repair_moments::with_an_exchange_of_names;
    std::vector<stretch> stretches;
};

// Whether the file system in `folder` offers unnamed files and the exchange of
// names.
struct offered {
    bool unnamed_files = false;
    bool exchange = false;
};

offered offered_in(const fs::path& folder) {
    offered result;
    const file_descriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    result.unnamed_files =
        file_descriptor(::openat(descriptor.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600))
            .valid();
    write_bytes(folder / "first", "1");
    write_bytes(folder / "second", "2");
    result.exchange =
        ::renameat2(descriptor.get(), "first", descriptor.get(), "second", RENAME_EXCHANGE) == 0;
    fs::remove(folder / "first");
    fs::remove(folder / "second");
    return result;
}

// The actions that the file system lets another program take; the others
// are named on the output as not checked.
std::vector<action_row> actions_possible_in(const fs::path& folder,
                                            const std::string& file_system) {
    const fs::path probe = folder / "probe";
    write_bytes(probe, "probe");
    std::vector<action_row> possible;
    for (const action_row& row : all_actions) {
        const std::string tried = row.where_offered ? row.does(
                                                          probe, [] {}, -1)
                                                    : "done";
        if (tried != "done") {
            std::cout << file_system << ": not checked: " << row.name << " (" << tried << ")\n";
        } else {
            possible.push_back(row);
        }
    }
    fs::remove(probe);
    return possible;
}

// ---- One repair's moments ----------------------------------------------------------

// The point names of a logged run's calls, from the first open of `file` (the
// read) to the flush of a folder at the end: right before the first, right
// after each. Empty when the log holds no such stretch.
std::vector<std::string> moments_of_one_repair(const std::string& log, std::string_view file) {
    std::vector<std::pair<std::string, std::string>> calls;  // point name, what it did
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        calls.emplace_back(line.substr(0, space),
                           space == std::string::npos ? "" : line.substr(space + 1));
    }
    const auto call_of = [](const std::string& point) { return point.substr(0, point.find('#')); };
    const std::string quoted_file = "\"" + std::string(file) + "\"";
    const auto first = std::find_if(calls.begin(), calls.end(), [&](const auto& call) {
        const std::string name = call_of(call.first);
        return (name == "open" || name == "open64" || name == "openat" || name == "openat64") &&
               call.second.find(quoted_file) != std::string::npos;
    });
    const auto last = std::find_if(calls.rbegin(), calls.rend(), [&](const auto& call) {
        return call_of(call.first) == "fsync" && call.second.find("(folder)") != std::string::npos;
    });
    if (first == calls.end() || last == calls.rend() || last.base() <= first) {
        return {};
    }
    std::vector<std::string> moments = {"before:" + first->first};
    for (auto call = first; call != last.base(); ++call) {
        moments.push_back("after:" + call->first);
    }
    return moments;
}

// ---- One cell ---------------------------------------------------------------------------

struct cell {
    const workplace& where;
    std::string folder_name;
    std::string moment;
    const action_row& row;
    // What the page promises for the moment's stretch and the row's action.
    const promise& promised;

    holdings may_hold() const { return promised_holdings(promised, row.fates); }
};

// FUSE keeps a file that was removed while open under a hidden name of its
// own (".fuse_hidden...") until the last program lets go of it, which it
// learns a moment after that program ends: that moment is waited for.
void wait_until_fuse_lets_go(const fs::path& stored) {
    for (int waited = 0; waited < 2000; waited += 5) {
        const std::vector<std::string> names = listing_of(stored);
        if (std::none_of(names.begin(), names.end(), [](const std::string& name) {
                return name.starts_with(".fuse_hidden");
            })) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The cell's folder, where the program works, and where what it holds is
// read from.
struct cell_folder {
    fs::path here;
    fs::path stored;
};

struct started {
    ino_t old_inode = 0;
    std::unique_ptr<held_program> program;
};

// Writes the old file as a poker client leaves it (its last write set its
// modification time and change time alike) and starts the program, to be
// held at the cell's moment.
started start_held(const cell& c, const cell_folder& folder) {
    fs::create_directory(folder.here);
    const fs::path file = folder.here / file_name;
    write_bytes(file, "");
    fs::permissions(file, static_cast<fs::perms>(mode_at_first));
    write_bytes(file, old_content());
    started result;
    result.old_inode = test_support::status_of(folder.stored / file_name).st_ino;
    program_launch launch;
    launch.environment.insert(launch.environment.end(), c.where.faults.begin(),
                              c.where.faults.end());
    result.program =
        std::make_unique<held_program>(folder.here, std::vector<std::string>{c.moment}, launch);
    return result;
}

struct acted {
    program_result run;
    other_program_report other;
    // Whether the name held the new file when the other program acted on it.
    bool new_file_under_the_name_then = false;
};

// Stops the held program by the row's signal, or has the other program act
// while it is held; lets it go on, and waits for both ends.
acted act(const cell& c, const cell_folder& folder, const started& program,
          std::vector<std::string>& problems) {
    acted result;
    std::unique_ptr<other_program> other;
    const pid_t pid = program.program->pid();
    if (c.row.stop != stopped_by::nothing) {
        ::kill(pid, c.row.stop == stopped_by::a_kill ? SIGKILL : SIGINT);
    } else {
        struct stat then {};
        result.new_file_under_the_name_then =
            ::lstat((folder.stored / file_name).c_str(), &then) == 0 &&
            then.st_ino != program.old_inode;
        other = std::make_unique<other_program>(c.row.does, folder.here / file_name);
        if (other->wait_until_visible_or_held_back(pid) == other_program::progress::neither) {
            problems.push_back("the other program was neither done nor held back in 20 s");
        }
    }
    result.run = program.program->finish();
    if (other) {
        result.other = other->finish(c.where.may_answer_no_such_file);
    }
    if (result.other.how == other_program_report::outcome::failed) {
        problems.push_back("the other program: " + result.other.text);
    }
    return result;
}

// Every byte of every program's under a name, and the names as the row
// allows; whether the repaired content went under the name.
bool judge_the_name(const cell& c, const acted& done, const afterwards& after,
                    std::vector<std::string>& problems) {
    judge_what_the_names_hold(after, c.may_hold(), done.other, problems);
    return repaired_went_under_the_name(after, done.new_file_under_the_name_then);
}

// What the other program set stays on the file under the name where the page
// promises that it stays, and is gone where it promises that it is lost.
void judge_what_the_file_carries(const cell& c, const acted& done, const cell_folder& folder,
                                 const afterwards& after, std::vector<std::string>& problems) {
    if (c.row.change_kept == nullptr || done.other.how != other_program_report::outcome::done ||
        !after.under_the_name) {
        return;
    }
    const std::optional<std::string> problem = c.row.change_kept(folder.stored / file_name);
    if (c.promised.kept && problem) {
        problems.push_back(*problem);
    } else if (!c.promised.kept && !problem) {
        problems.push_back("the other program's change stayed, where the page promises \"" +
                           c.promised.words + "\"");
    }
}

// The run ended as it was stopped, and its status line tells the truth.
void judge_the_status_line(const cell& c, const acted& done, bool repaired,
                           std::vector<std::string>& problems) {
    const program_result& run = done.run;
    const int signal = c.row.stop == stopped_by::a_kill            ? SIGKILL
                       : c.row.stop == stopped_by::an_interruption ? SIGINT
                                                                   : 0;
    if (run.signal != signal || (signal == 0 && run.exit_status != 0)) {
        problems.push_back("ended with exit status " + std::to_string(run.exit_status) +
                           ", signal " + std::to_string(run.signal) + ", not " +
                           (signal == 0 ? std::string("exit status 0") : c.row.name));
    }
    judge_the_promised_output(c.promised, c.row.stop, run.output, repaired, false, problems);
}

// Interrupted, the program leaves nothing but the folder's own files; a next
// run leaves nothing else either.
void judge_what_is_left_behind(const cell& c, const acted& done, const cell_folder& folder,
                               std::vector<std::string>& problems) {
    wait_until_fuse_lets_go(folder.stored);
    judge_what_is_left(
        folder.stored, own_names(allowed_after(c.may_hold(), done.other)), c.row.stop,
        [&] {
            test_support::run_program(folder.here, "");
            wait_until_fuse_lets_go(folder.stored);
        },
        problems, c.promised.left_for_the_next_run());
}

// Runs the program held at the cell's moment, acts, lets it go on, and
// gives what was wrong afterwards.
std::vector<std::string> problems_in(const cell& c) {
    const cell_folder folder{c.where.here / c.folder_name, c.where.stored / c.folder_name};
    const started program = start_held(c, folder);
    if (!program.program->wait_until_held()) {
        ::kill(program.program->pid(), SIGKILL);
        program.program->finish();
        fs::remove_all(folder.here);
        return {"the program never came to this moment"};
    }
    std::vector<std::string> problems;
    const acted done = act(c, folder, program, problems);
    const afterwards after = afterwards_in(folder.stored, done.other.hands);
    const bool repaired = judge_the_name(c, done, after, problems);
    judge_what_the_file_carries(c, done, folder, after, problems);
    judge_the_status_line(c, done, repaired, problems);
    judge_what_is_left_behind(c, done, folder, problems);
    fs::remove_all(folder.here);
    return problems;
}

// ---- The matrix -------------------------------------------------------------------------

std::string name_of(file_system kind) {
    switch (kind) {
        case file_system::temporary_folder:
            return "temporary_folder";
        case file_system::tmpfs:
            return "tmpfs";
        case file_system::xfs:
            return "xfs";
        case file_system::btrfs:
            return "btrfs";
        default:
            return "bindfs";
    }
}

// For the test's name and its messages.
void PrintTo(file_system kind, std::ostream* out) {
    *out << name_of(kind);
}

// Under the sanitizers every run is slower by far: the matrix there takes
// every fourth moment and the first of each of the table's stretches, a
// fixed sample; the plain build takes them all.
#ifdef PROGRAM_BUILT_WITH_SANITIZERS
constexpr std::size_t every = 4;
#else
constexpr std::size_t every = 1;
#endif

// The moments taken, each with the words of its stretch.
std::vector<std::pair<std::string, std::string>> sampled(
    const std::vector<std::string>& moments, const std::vector<std::string>& stretches) {
    std::vector<std::pair<std::string, std::string>> taken;
    for (std::size_t index = 0; index < moments.size(); ++index) {
        if (index % every == 0 || index == 0 || stretches[index] != stretches[index - 1]) {
            taken.emplace_back(moments[index], stretches[index]);
        }
    }
    return taken;
}

class posix_swap_matrix : public testing::TestWithParam<file_system> {
  protected:
    // The file system under test, mounted where the matrix runs; the test is
    // skipped where that cannot be.
    void set_up_the_workplace() {
        where.here = where.stored = root.path() / "work";
        where.stretches.assign(std::begin(repair_moments::stretches_with_an_exchange_of_names),
                               std::end(repair_moments::stretches_with_an_exchange_of_names));
        if (GetParam() == file_system::temporary_folder) {
            fs::create_directory(where.here);
        } else if (GetParam() == file_system::xfs || GetParam() == file_system::btrfs) {
            mount_an_image();
        } else {
            mount_tmpfs_or_bindfs();
        }
    }

    // The moments of a logged run, which must repair the file.
    void name_the_moments() {
        const fs::path logged = where.here / "logged";
        fs::create_directory(logged);
        write_bytes(logged / file_name, old_content());
        fs::last_write_time(logged / file_name, an_old_time());
        const fs::path log = root.path() / "calls.log";
        program_launch logging;
        logging.inject_faults = true;
        logging.environment = where.faults;
        logging.environment.push_back("HAND_HISTORY_FAULT_LOG=" + log.string());
        const program_result logged_run = test_support::run_program(logged, logging);
        ASSERT_EQ(logged_run.output, done_line(file_name) + std::string(closing_prompt));
        ASSERT_EQ(read_bytes(where.stored / "logged" / file_name), repaired_content());
        fs::remove_all(logged);
        moments = moments_of_one_repair(read_bytes(log), file_name);
        ASSERT_FALSE(moments.empty())
            << "no open of " << file_name << " followed by the flush of a folder in the log:\n"
            << read_bytes(log);
        try {
            stretches = stretches_of(moments, where.stretches, promises_of(where.path));
        } catch (const std::exception& error) {
            FAIL() << error.what() << "\nThe moments of the run:\n" << read_bytes(log);
        }
    }

    const std::string what = name_of(GetParam());
    temporary_folder root;
    workplace where;
    std::vector<std::string> moments;
    // The words of each moment's stretch, in the page's table.
    std::vector<std::string> stretches;

  private:
    // On an image of its own, in a mount namespace of the test's own.
    void mount_an_image() {
        const test_support::image_file_system type = GetParam() == file_system::xfs
                                                         ? test_support::image_file_system::xfs
                                                         : test_support::image_file_system::btrfs;
        std::optional<std::string> missing = test_support::why_not_available(type);
        if (!missing) {
            missing = test_support::enter_private_mount_namespace();
        }
        if (missing) {
            GTEST_SKIP() << *missing << ": the matrix on " << what << " is not run";
        }
        images_ = std::make_unique<test_support::image_folder>();
        // XFS takes no less than 300 MB; the image holds only what is written.
        on_an_image_ = std::make_unique<test_support::loop_file_system>(
            type, images_->path() / "image", where.here, 320ull << 20);
        ASSERT_FALSE(on_an_image_->problem()) << *on_an_image_->problem();
    }

    void mount_tmpfs_or_bindfs() {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting " << what << " needs root: the matrix on " << what
                         << " is not run";
        }
        const bool bindfs = GetParam() == file_system::bindfs;
        mounted_ = std::make_unique<mounted_file_system>(
            bindfs ? mounted_file_system::kind::fuse : mounted_file_system::kind::tmpfs,
            where.here);
        if (!mounted_->mounted()) {
            GTEST_SKIP() << "mounting " << what << " failed"
                         << (bindfs ? " (needs /dev/fuse and bindfs)" : "") << ": the matrix on "
                         << what << " is not run";
        }
        where.stored = mounted_->stored_in();
        if (bindfs) {
            take_away_what_bindfs_offers();
            where.may_answer_no_such_file = true;
            where.path = repair_moments::with_a_rename;
            where.stretches.assign(std::begin(repair_moments::stretches_with_a_rename),
                                   std::end(repair_moments::stretches_with_a_rename));
        }
    }

    // The matrix covers the way without unnamed files and without exchange
    // on bindfs, whatever this bindfs offers.
    void take_away_what_bindfs_offers() {
        const offered by_bindfs = offered_in(where.here);
        if (by_bindfs.unnamed_files) {
            where.faults.push_back("HAND_HISTORY_FAULT_NO_TMPFILE=1");
        }
        if (by_bindfs.exchange) {
            where.faults.push_back("HAND_HISTORY_FAULT_NO_EXCHANGE=1");
        }
        std::cout << what << ": unnamed files "
                  << (by_bindfs.unnamed_files ? "offered, taken away" : "not offered")
                  << ", exchange of names "
                  << (by_bindfs.exchange ? "offered, taken away" : "not offered") << "\n";
    }

    std::unique_ptr<mounted_file_system> mounted_;
    std::unique_ptr<test_support::image_folder> images_;
    std::unique_ptr<test_support::loop_file_system> on_an_image_;
};

TEST_P(posix_swap_matrix, no_stop_and_no_other_program_at_any_moment_of_a_repair_loses_anything) {
    set_up_the_workplace();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    const std::vector<action_row> actions = actions_possible_in(where.here, what);
    name_the_moments();
    if (HasFatalFailure()) {
        return;
    }
    const std::vector<std::pair<std::string, std::string>> taken = sampled(moments, stretches);
    const std::size_t cells = taken.size() * actions.size();
    std::cout << what << ": " << taken.size() << " moments"
              << (every > 1 ? " (of " + std::to_string(moments.size()) + ")" : "") << " x "
              << actions.size() << " actions = " << cells << " cells\n";
    const promise_table& promises = promises_of(where.path);
    std::vector<std::string> columns;
    for (const action_row& row : all_actions) {
        columns.emplace_back(row.name);
    }
    ASSERT_EQ(promises.columns(), columns)
        << "the columns under \"" << where.path << "\" are not the matrix's actions";
    matrix_run matrix(what, cells);
    std::size_t number = 0;
    for (const auto& [moment, stretch] : taken) {
        for (const action_row& row : actions) {
            const cell c{where, "cell-" + std::to_string(++number), moment, row,
                         promises.at(stretch, row.name).only()};
            matrix.run(moment + " (" + stretch + ") / " + row.name, [&] { return problems_in(c); });
        }
    }
    matrix.report();
}

INSTANTIATE_TEST_SUITE_P(file_systems, posix_swap_matrix,
                         testing::Values(file_system::temporary_folder, file_system::tmpfs,
                                         file_system::bindfs, file_system::xfs, file_system::btrfs),
                         [](const testing::TestParamInfo<file_system>& tested) {
                             return name_of(tested.param);
                         });

}  // namespace
}  // namespace end_to_end
