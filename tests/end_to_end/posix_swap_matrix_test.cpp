// Every moment of one repair against every way the program can be stopped and
// everything another program may do to the file in that moment.
//
// A logged run names the moments: right before the program first opens the
// file, and right after each call it makes from there to the flush of the
// folder at the end (right after one call is right before the next). A call
// that the program makes one day is a moment of its own without a word here.
// For every moment and every action the test takes a fresh folder, starts
// the program held at that moment, acts, lets the program go on, and checks:
// - every byte that any program wrote is under the file's name (a hand that
//   another program appended follows the old or the repaired content);
// - the name holds the old file or the repaired one, whole;
// - a mode, ACL or extended attribute that another program set stays;
// - the status line tells the truth;
// - a next run leaves nothing in the folder but the folder's own files.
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
#include "tests/support/swap_matrix.h"

namespace end_to_end {
namespace {

using test_support::extended_attribute_of;
using test_support::mounted_file_system;
using test_support::pause_point;
using test_support::program_launch;
using test_support::program_result;
using test_support::running_program;
using test_support::temporary_folder;

// ---- The file and what other programs write ----------------------------------

constexpr mode_t mode_at_first = 0644;
constexpr mode_t changed_mode = 0640;
const char* const acl_attribute = "system.posix_acl_access";
const std::string& changed_acl() {
    static const std::string acl = test_support::access_control_list({{65534, 06}}, 06, 04, 04);
    return acl;
}
const char* const tracker_attribute = "user.tracker";
const std::string tracker_value = "seen by the tracker";

std::optional<std::string> content_of(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return read_bytes(file);
}

// ---- Other programs -------------------------------------------------------------

// Another program, in a process of its own: an open that the program's lease
// holds back stalls it, not the test. It reports on a pipe: "!" once what it
// does can be seen (after its first hand, for one that keeps appending),
// then, as it ends, its outcome ("appended N", "no such file", "done" or
// what failed). One that keeps on stops when its stop pipe is closed.
class other_program {
  public:
    using work = std::function<std::string(const std::function<void()>& visible, int stop)>;

    explicit other_program(const work& what) {
        int report[2];
        int stop[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(stop[1]);
            const auto say = [&](std::string_view text) {
                (void)!::write(report[1], text.data(), text.size());
            };
            say(what([&] { say("!"); }, stop[0]));
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(stop[0]);
        report_ = report[0];
        stop_ = stop[1];
    }
    ~other_program() {
        if (pid_ > 0) {
            finish();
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
            pollfd report{report_, POLLIN, 0};
            if (::poll(&report, 1, 1) == 1) {
                return progress::visible;  // something said, or it ended
            }
            if (lease_breaking_for(program)) {
                return progress::held_back;
            }
        }
        return progress::neither;
    }

    // Stops one that keeps on, waits for its end, and gives its outcome.
    std::string finish() {
        ::close(stop_);
        std::string report;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(report_, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
            report.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
        ::close(report_);
        const int status = test_support::wait_for(pid_);
        pid_ = -1;
        if (!report.empty() && report.front() == '!') {
            report.erase(0, 1);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            report += " (ended with wait status " + std::to_string(status) + ")";
        }
        return report;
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
    int report_ = -1;
    int stop_ = -1;
};

std::string failed(const char* call) {
    const char* name = ::strerrorname_np(errno);
    return std::string("failed: ") + call + " " + (name != nullptr ? name : "?");
}

// A poker client's turn: open, append one hand, close.
std::string append_a_hand(const fs::path& file) {
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (descriptor < 0) {
        return errno == ENOENT ? "no such file" : failed("open");
    }
    const std::string hand = appended_hand(0);
    if (::write(descriptor, hand.data(), hand.size()) != static_cast<ssize_t>(hand.size())) {
        return failed("write");
    }
    return ::close(descriptor) == 0 ? "appended 1" : failed("close");
}

// A poker client at a table: the file open all the while, a hand every few
// milliseconds until it is told to stop.
std::string keep_appending(const fs::path& file, const std::function<void()>& visible, int stop) {
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (descriptor < 0) {
        return errno == ENOENT ? "no such file" : failed("open");
    }
    int count = 0;
    pollfd told_to_stop{stop, POLLIN, 0};
    do {
        const std::string hand = appended_hand(count);
        if (::write(descriptor, hand.data(), hand.size()) != static_cast<ssize_t>(hand.size())) {
            return failed("write");
        }
        if (++count == 1) {
            visible();
        }
    } while (::poll(&told_to_stop, 1, 2) == 0);
    return ::close(descriptor) == 0 ? "appended " + std::to_string(count) : failed("close");
}

// A client that starts a new file for a new day: today's goes to an archive.
std::string move_away_and_start_anew(const fs::path& file) {
    if (::rename(file.c_str(), (file.parent_path() / moved_name).c_str()) != 0) {
        return failed("rename");
    }
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        return failed("open");
    }
    const std::string hand = new_days_hand();
    if (::write(descriptor, hand.data(), hand.size()) != static_cast<ssize_t>(hand.size())) {
        return failed("write");
    }
    return ::close(descriptor) == 0 ? "done" : failed("close");
}

std::string done_unless_failed(bool done, const char* call) {
    return done ? "done" : failed(call);
}

// ---- The actions ----------------------------------------------------------------------

enum class action {
    kill,
    interrupt,
    append_a_hand,
    keep_appending,
    move_away_and_start_anew,
    remove,
    change_mode,
    change_acl,
    add_extended_attribute,
};

struct action_name {
    action what;
    const char* name;
};

constexpr action_name all_actions[] = {
    {action::kill, "SIGKILL"},
    {action::interrupt, "SIGINT"},
    {action::append_a_hand, "a client appends a hand"},
    {action::keep_appending, "a client keeps appending"},
    {action::move_away_and_start_anew, "a client moves the file away and starts a new one"},
    {action::remove, "another program deletes the file"},
    {action::change_mode, "another program changes the mode"},
    {action::change_acl, "another program changes the ACL"},
    {action::add_extended_attribute, "another program adds a user.* attribute"},
};

other_program::work work_of(action what, const fs::path& file) {
    switch (what) {
        case action::append_a_hand:
            return [file](const auto&, int) { return append_a_hand(file); };
        case action::keep_appending:
            return [file](const auto& visible, int stop) {
                return keep_appending(file, visible, stop);
            };
        case action::move_away_and_start_anew:
            return [file](const auto&, int) { return move_away_and_start_anew(file); };
        case action::remove:
            return [file](const auto&, int) {
                return done_unless_failed(::unlink(file.c_str()) == 0, "unlink");
            };
        case action::change_mode:
            return [file](const auto&, int) {
                return done_unless_failed(::chmod(file.c_str(), changed_mode) == 0, "chmod");
            };
        case action::change_acl:
            return [file](const auto&, int) {
                return done_unless_failed(
                    ::setxattr(file.c_str(), acl_attribute, changed_acl().data(),
                               changed_acl().size(), 0) == 0,
                    "setxattr");
            };
        case action::add_extended_attribute:
            return [file](const auto&, int) {
                return done_unless_failed(
                    ::setxattr(file.c_str(), tracker_attribute, tracker_value.data(),
                               tracker_value.size(), 0) == 0,
                    "setxattr");
            };
        default:
            return {};
    }
}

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
};

// Whether the file system in `folder` offers unnamed files and the exchange of
// names.
struct offered {
    bool unnamed_files = false;
    bool exchange = false;
};

offered offered_in(const fs::path& folder) {
    offered result;
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int unnamed = ::openat(descriptor, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    result.unnamed_files = unnamed >= 0;
    ::close(unnamed);
    write_bytes(folder / "first", "1");
    write_bytes(folder / "second", "2");
    result.exchange = ::renameat2(descriptor, "first", descriptor, "second", RENAME_EXCHANGE) == 0;
    fs::remove(folder / "first");
    fs::remove(folder / "second");
    ::close(descriptor);
    return result;
}

// The actions that the file system lets another program take; the others
// are named on the output as not checked.
std::vector<action_name> actions_possible_in(const fs::path& folder, const char* file_system) {
    const fs::path probe = folder / "probe";
    write_bytes(probe, "probe");
    std::vector<action_name> possible;
    for (const action_name& a : all_actions) {
        int refused = 0;
        if (a.what == action::change_acl &&
            ::setxattr(probe.c_str(), acl_attribute, changed_acl().data(), changed_acl().size(),
                       0) != 0) {
            refused = errno;
        }
        if (a.what == action::add_extended_attribute &&
            ::setxattr(probe.c_str(), tracker_attribute, tracker_value.data(), tracker_value.size(),
                       0) != 0) {
            refused = errno;
        }
        if (refused != 0) {
            std::cout << file_system << ": not checked: " << a.name << " (" << strerror(refused)
                      << ")\n";
        } else {
            possible.push_back(a);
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

// The moment right before the rename that puts the new file under the name
// where there is no exchange of names: the first renameat to the file's name
// after the first open of `file`; empty where there is none.
std::string moment_before_the_rename(const std::vector<std::string>& moments,
                                     const std::string& log) {
    std::istringstream lines(log);
    std::string previous;
    bool repairing = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string point = line.substr(0, line.find(' '));
        repairing = repairing ||
                    std::find(moments.begin(), moments.end(), "before:" + point) != moments.end();
        if (repairing && point.starts_with("renameat#") &&
            line.find("\"" + std::string(file_name) + "\" =>") != std::string::npos) {
            return "after:" + previous;
        }
        previous = point;
    }
    return {};
}

// ---- One cell ---------------------------------------------------------------------------

struct cell {
    const workplace& where;
    std::string folder_name;
    std::string moment;
    action_name what;
    // The one moment that the README names for file systems without an
    // exchange of names: between the last look at the name and the rename,
    // a file that another program moves away (and starts anew) or deletes
    // is replaced by, or comes back as, the repaired one.
    bool window_without_exchange = false;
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

// Runs the program held at the cell's moment, acts, lets it go on, and
// gives what was wrong afterwards.
std::vector<std::string> problems_in(const cell& c) {
    const fs::path folder = c.where.here / c.folder_name;
    const fs::path stored = c.where.stored / c.folder_name;
    fs::create_directory(folder);
    const fs::path file = folder / file_name;
    // As a poker client leaves it: its last write set its modification time
    // and change time alike.
    write_bytes(file, "");
    fs::permissions(file, static_cast<fs::perms>(mode_at_first));
    write_bytes(file, old_content());
    const ino_t old_inode = test_support::status_of(stored / file_name).st_ino;

    std::vector<std::string> problems;
    const pause_point held(c.moment);
    program_launch launch;
    held.add_to(launch);
    launch.environment.insert(launch.environment.end(), c.where.faults.begin(),
                              c.where.faults.end());
    running_program program(folder, launch);
    if (!held.wait_until_reached_by(program.pid())) {
        ::kill(program.pid(), SIGKILL);
        program.finish();
        fs::remove_all(folder);
        return {"the program never came to this moment"};
    }

    // Whether the name held the new file when the other program acted on it.
    bool new_file_under_the_name_then = false;
    std::unique_ptr<other_program> other;
    if (c.what.what == action::kill) {
        ::kill(program.pid(), SIGKILL);
    } else if (c.what.what == action::interrupt) {
        ::kill(program.pid(), SIGINT);
    } else {
        struct stat then {};
        new_file_under_the_name_then =
            ::lstat((stored / file_name).c_str(), &then) == 0 && then.st_ino != old_inode;
        other = std::make_unique<other_program>(work_of(c.what.what, file));
        if (other->wait_until_visible_or_held_back(program.pid()) ==
            other_program::progress::neither) {
            problems.push_back("the other program was neither done nor held back in 20 s");
        }
    }
    held.resume();
    const program_result run = program.finish();
    const std::string report = other ? other->finish() : "";

    // Every byte of every program's under the name; the name's file whole.
    const std::optional<std::string> under_the_name = content_of(stored / file_name);
    const auto old_or_repaired = [](const std::optional<std::string>& content,
                                    const std::string& after) {
        return content == old_content() + after || content == repaired_content() + after;
    };
    // Whether the repaired content was put under the name: it is there now,
    // or it was there when the other program moved or deleted the file.
    bool repaired_under_the_name =
        under_the_name && under_the_name->starts_with(repaired_content());
    switch (c.what.what) {
        case action::append_a_hand:
        case action::keep_appending: {
            // A client told that there is no such file appended nothing.
            int hands = 0;
            if (!(report == "no such file" && c.where.may_answer_no_such_file) &&
                std::sscanf(report.c_str(), "appended %d", &hands) != 1) {
                problems.push_back("the client: " + report);
            }
            if (!old_or_repaired(under_the_name, appended_hands(hands))) {
                problems.push_back(
                    "the name holds " + what_is(under_the_name) + ", but the client " +
                    (hands == 0 ? std::string("appended nothing")
                                : "appended hands #0 to #" + std::to_string(hands - 1) +
                                      " to the old or the repaired content"));
            }
            break;
        }
        case action::move_away_and_start_anew: {
            const std::optional<std::string> moved = content_of(stored / moved_name);
            if (c.window_without_exchange) {
                if (under_the_name != repaired_content() || moved != old_content()) {
                    problems.push_back("in the window the README names, the name holds " +
                                       what_is(under_the_name) + " and the moved file " +
                                       what_is(moved));
                }
                break;
            }
            if (under_the_name != new_days_hand()) {
                problems.push_back("the name holds " + what_is(under_the_name) +
                                   ", not the client's new file");
            }
            if (!old_or_repaired(moved, "")) {
                problems.push_back("the moved file holds " + what_is(moved));
            }
            repaired_under_the_name = repaired_under_the_name || moved == repaired_content();
            break;
        }
        case action::remove:
            if (c.window_without_exchange) {
                if (under_the_name != repaired_content()) {
                    problems.push_back("in the window the README names, the name holds " +
                                       what_is(under_the_name));
                }
                break;
            }
            if (under_the_name) {
                problems.push_back("the name holds " + what_is(under_the_name) +
                                   " after the other program deleted the file");
            }
            repaired_under_the_name = repaired_under_the_name || new_file_under_the_name_then;
            break;
        default:
            if (!old_or_repaired(under_the_name, "")) {
                problems.push_back("the name holds " + what_is(under_the_name));
            }
    }
    const bool appends =
        c.what.what == action::append_a_hand || c.what.what == action::keep_appending;
    if (other && !appends && !report.starts_with("done")) {
        problems.push_back("the other program: " + report);
    }

    // What the other program set stays.
    const fs::path stored_file = stored / file_name;
    if (c.what.what == action::change_mode && under_the_name) {
        const mode_t mode = test_support::status_of(stored_file).st_mode & 07777;
        if (mode != changed_mode) {
            char text[64];
            std::snprintf(text, sizeof text, "the mode is %04o, not the %04o the other program set",
                          mode, changed_mode);
            problems.push_back(text);
        }
    }
    if (c.what.what == action::change_acl && under_the_name &&
        extended_attribute_of(stored_file, acl_attribute) != changed_acl()) {
        problems.push_back("the ACL that the other program set is gone");
    }
    if (c.what.what == action::add_extended_attribute && under_the_name &&
        extended_attribute_of(stored_file, tracker_attribute) != tracker_value) {
        problems.push_back("the user.* attribute that the other program added is gone");
    }

    // The status line tells the truth. A kill may come before any line.
    const std::string green = done_line(file_name);
    const std::string red = error_line(file_name);
    const std::string truth = repaired_under_the_name
                                  ? "the repaired content was put under the name"
                                  : "the repaired content is not under the name";
    const auto shown = [](const std::string& output) {
        if (output.empty()) {
            return std::string("nothing");
        }
        std::string text = "\"";
        for (const char character : output) {
            text += character == '\n' ? std::string("\\n") : std::string(1, character);
        }
        return text + "\"";
    };
    if (c.what.what == action::kill) {
        const std::string wrong_line = repaired_under_the_name ? red : green;
        if (run.output.find(wrong_line) != std::string::npos) {
            problems.push_back("showed " + shown(run.output) + ", but " + truth);
        }
    } else if (c.what.what == action::interrupt) {
        if (run.signal != SIGINT) {
            problems.push_back("ended with exit status " + std::to_string(run.exit_status) +
                               ", signal " + std::to_string(run.signal) + ", not by SIGINT");
        }
        if (run.output != (repaired_under_the_name ? green : "")) {
            problems.push_back("showed " + shown(run.output) + ", but " + truth);
        }
    } else {
        if (run.exit_status != 0) {
            problems.push_back("ended with exit status " + std::to_string(run.exit_status) +
                               ", signal " + std::to_string(run.signal));
        }
        if (run.output != (repaired_under_the_name ? green : red) + std::string(prompt)) {
            problems.push_back("showed " + shown(run.output) + ", but " + truth);
        }
    }

    // A next run leaves nothing but the folder's own files. (Where nothing
    // else is there now, it has nothing to remove: it is left out, which
    // spares the matrix much of its time.)
    std::vector<std::string> own = {std::string(file_name)};
    if (c.what.what == action::move_away_and_start_anew) {
        own.emplace_back(moved_name);
    } else if (c.what.what == action::remove && !c.window_without_exchange) {
        own.clear();
    }
    wait_until_fuse_lets_go(stored);
    if (!other_entries(stored, own).empty()) {
        test_support::run_program(folder, "");
        wait_until_fuse_lets_go(stored);
    }
    for (const std::string& name : listing_of(stored)) {
        if (std::find(own.begin(), own.end(), name) == own.end()) {
            problems.push_back("after a next run, " + name + " is left, holding " +
                               what_is(content_of(stored / name)));
        }
    }
    fs::remove_all(folder);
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

class posix_swap_matrix : public testing::TestWithParam<file_system> {};

TEST_P(posix_swap_matrix, no_stop_and_no_other_program_at_any_moment_of_a_repair_loses_anything) {
    const std::string what = name_of(GetParam());
    temporary_folder root;
    std::unique_ptr<mounted_file_system> mounted;
    std::unique_ptr<test_support::image_folder> images;
    std::unique_ptr<test_support::loop_file_system> on_an_image;
    workplace where;
    where.here = where.stored = root.path() / "work";
    if (GetParam() == file_system::temporary_folder) {
        fs::create_directory(where.here);
    } else if (GetParam() == file_system::xfs || GetParam() == file_system::btrfs) {
        // On an image of its own, in a mount namespace of the test's own.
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
        images = std::make_unique<test_support::image_folder>();
        // XFS takes no less than 300 MB; the image holds only what is written.
        on_an_image = std::make_unique<test_support::loop_file_system>(
            type, images->path() / "image", where.here, 320ull << 20);
        ASSERT_FALSE(on_an_image->problem()) << *on_an_image->problem();
    } else {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting " << what << " needs root: the matrix on " << what
                         << " is not run";
        }
        mounted = std::make_unique<mounted_file_system>(GetParam() == file_system::tmpfs
                                                            ? mounted_file_system::kind::tmpfs
                                                            : mounted_file_system::kind::fuse,
                                                        where.here);
        if (!mounted->mounted()) {
            GTEST_SKIP() << "mounting " << what << " failed"
                         << (GetParam() == file_system::bindfs ? " (needs /dev/fuse and bindfs)"
                                                               : "")
                         << ": the matrix on " << what << " is not run";
        }
        where.stored = mounted->stored_in();
    }
    if (GetParam() == file_system::bindfs) {
        // The matrix covers the way without unnamed files and without
        // exchange here, whatever this bindfs offers.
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
        where.may_answer_no_such_file = true;
    }
    const std::vector<action_name> actions = actions_possible_in(where.here, what.c_str());

    // The logged run that names the moments; it must repair the file.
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
    ASSERT_EQ(logged_run.output, done_line(file_name) + std::string(prompt));
    ASSERT_EQ(read_bytes(where.stored / "logged" / file_name), repaired_content());
    fs::remove_all(logged);
    const std::vector<std::string> moments = moments_of_one_repair(read_bytes(log), file_name);
    ASSERT_FALSE(moments.empty()) << "no open of " << file_name
                                  << " followed by the flush of a folder in the log:\n"
                                  << read_bytes(log);
    const std::string before_the_rename = moment_before_the_rename(moments, read_bytes(log));
    ASSERT_EQ(before_the_rename.empty(), GetParam() != file_system::bindfs)
        << "the moment right before the rename without exchange: \"" << before_the_rename << "\"";

    // Under the sanitizers every run is slower by far: the matrix there takes
    // every fourth moment and the moment before the rename, a fixed sample;
    // the plain build takes them all.
#ifdef PROGRAM_BUILT_WITH_SANITIZERS
    constexpr std::size_t every = 4;
#else
    constexpr std::size_t every = 1;
#endif
    std::vector<std::string> sampled;
    for (std::size_t index = 0; index < moments.size(); ++index) {
        if (index % every == 0 || moments[index] == before_the_rename) {
            sampled.push_back(moments[index]);
        }
    }
    const std::size_t cells = sampled.size() * actions.size();
    std::cout << what << ": " << sampled.size() << " moments"
              << (every > 1 ? " (of " + std::to_string(moments.size()) + ")" : "") << " x "
              << actions.size() << " actions = " << cells << " cells\n";
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> failures;
    std::size_t failed_cells = 0;
    std::size_t number = 0;
    for (const std::string& moment : sampled) {
        for (const action_name& a : actions) {
            const bool in_the_window =
                moment == before_the_rename &&
                (a.what == action::move_away_and_start_anew || a.what == action::remove);
            const cell c{where, "cell-" + std::to_string(++number), moment, a, in_the_window};
            const std::vector<std::string> problems = problems_in(c);
            if (!problems.empty()) {
                ++failed_cells;
            }
            for (const std::string& problem : problems) {
                failures.push_back(moment + " / " + a.name + ": " + problem);
            }
        }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::cout << what << ": " << cells << " cells in " << seconds.count() << " s, " << failed_cells
              << " failed\n";
    if (!failures.empty()) {
        std::string all;
        for (const std::string& failure : failures) {
            all += failure + "\n";
        }
        ADD_FAILURE() << failed_cells << " of " << cells << " cells failed on " << what << ":\n"
                      << all;
    }
}

INSTANTIATE_TEST_SUITE_P(file_systems, posix_swap_matrix,
                         testing::Values(file_system::temporary_folder, file_system::tmpfs,
                                         file_system::bindfs, file_system::xfs, file_system::btrfs),
                         [](const testing::TestParamInfo<file_system>& tested) {
                             return name_of(tested.param);
                         });

}  // namespace
}  // namespace end_to_end
