// The rewrite on Linux against other programs, other users, signals and odd
// file systems: nobody loses a byte, a repaired file keeps everything it
// carries, and nothing is ever left behind. Where a race needs a precise
// moment, the fault injection library holds the program there.

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/end_to_end.h"
#include "tests/support/loop_file_system.h"
#include "tests/support/posix_program.h"
#include "tests/support/repair_moments.h"

namespace end_to_end {
namespace {

using test_support::file_descriptor;
using test_support::held_program;
using test_support::mounted_file_system;
using test_support::no_such_file;
using test_support::open_in_another_process;
using test_support::program_launch;
using test_support::program_result;
using test_support::status_of;
using test_support::superuser;
using test_support::temporary_folder;
using test_support::wait_for_lease_breaking_on;

// ---- The order of the calls ------------------------------------------------------

// The calls of a logged run that the moments of repair_moments.h and the swap
// itself depend on, each as its point name and what it does.
std::vector<std::string> landmarks_of(const std::string& log) {
    std::vector<std::string> landmarks;
    std::istringstream lines(log);
    bool lease_taken = false;
    for (std::string line; std::getline(lines, line);) {
        const std::string point = line.substr(0, line.find(' '));
        const std::string call = point.substr(0, point.find('#'));
        const auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
        std::string what;
        const bool right_after_a_lease = std::exchange(lease_taken, false);
        if (call == "fstat" && right_after_a_lease) {
            what = "the leased file looked at";
        } else if ((call == "openat" || call == "open") && has("\"hands.txt\"") && has("O_PATH")) {
            what = "the name looked at as a place";
        } else if (call == "open" && has("\"/proc/self/fd/")) {
            what = "that very file opened";
        } else if (call == "openat" && has("\"hands.txt\"") && has("O_NOFOLLOW")) {
            what = "the file opened by its name";
        } else if (call == "openat" && has("O_TMPFILE")) {
            what = has("=> -1") ? "no unnamed file here" : "an unnamed new file made";
        } else if (call == "openat" && has("O_CREAT")) {
            what = "a new file made under a temporary name";
        } else if (call == "write" && !has("fd 1 ")) {
            what = "the new content written";
        } else if (call == "fsync") {
            what = has("(folder)") ? "the folder flushed" : "the new file flushed";
        } else if (call == "fcntl(F_SETLEASE)") {
            what = has("F_WRLCK") ? "a lease taken" : "a lease given up";
            lease_taken = has("F_WRLCK");
        } else if (call == "pread") {
            what = "the old file's bytes compared";
        } else if (call == "fstatat") {
            what = has("\"hands.txt\"") ? "the name looked at" : "a temporary name looked at";
        } else if (call == "linkat") {
            what = "a file linked under a temporary name";
        } else if (call == "renameat2" && has("RENAME_NOREPLACE")) {
            what = "the new file renamed to the name that records it";
        } else if (call == "renameat2") {
            what = has("=> 0") ? "the names exchanged" : "no exchange here";
        } else if (call == "renameat") {
            what = "the new file renamed over the name";
        } else if (call == "unlinkat") {
            what = "a temporary name removed";
        } else if (call == "fcntl(F_GETLEASE)") {
            what = "a lease looked at";
        } else if (call == "flistxattr") {
            what = "what a file carries looked at";
        } else if (call == "flock") {
            what = has("LOCK_UN") ? "the folder let go" : "the folder held against other runs";
        }
        if (!what.empty()) {
            landmarks.push_back(point + ": " + what);
        }
    }
    return landmarks;
}

TEST(posix_swap, the_calls_of_a_repair_come_in_the_order_its_moments_assume) {
    // The moments that the tests hold the program at (repair_moments.h), and
    // the swap itself, rest on this order: what is checked under the leases,
    // when the swap begins, when the old file goes.
    struct order_case {
        const char* what;
        std::vector<std::string> faults;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> read_and_look_again = {
        // Before anything of the folder is looked at, for the whole run.
        "flock#1: the folder held against other runs",
        "fstatat#1: the name looked at",  // the read, in a folder of the user's alone
        "openat#2: the file opened by its name",
        "openat#3: the name looked at as a place",  // the replacement
        "open#2: that very file opened",
        // Whether the file system offers leases, before anything is made.
        "fcntl(F_SETLEASE)#1: a lease taken", "fcntl(F_SETLEASE)#2: a lease given up",
        "flistxattr#1: what a file carries looked at",  // the old file
    };
    // The new file's own attributes, then all it carries once finished.
    const std::vector<std::string> new_file_finished = {
        "flistxattr#2: what a file carries looked at",
        "flistxattr#3: what a file carries looked at",
    };
    const std::vector<std::string> last_checks = {
        "fsync#1: the new file flushed",
        "fcntl(F_SETLEASE)#3: a lease taken",  // on the new file
        "fcntl(F_SETLEASE)#4: a lease taken",  // on the old file
        // The look at the old file that its comparison begins with: a change
        // of what it carries from here on is given to the new file in the swap.
        "fstat#10: the leased file looked at", "pread#1: the old file's bytes compared",
        "pread#2: the old file's bytes compared",
        "fstatat#2: the name looked at",  // the last check
    };
    const std::vector<std::string> leases_given_up_and_folder_flushed = {
        "fcntl(F_SETLEASE)#5: a lease given up", "fcntl(F_SETLEASE)#6: a lease given up",
        "fsync#2: the folder flushed",
        "flock#2: the folder let go",  // before the closing prompt
    };
    const auto joined = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const std::vector<std::string>& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    const order_case cases[] = {
        {"an unnamed new file and an exchange of names",
         {},
         joined({read_and_look_again,
                 {"openat#4: an unnamed new file made", "write#1: the new content written"},
                 new_file_finished,
                 last_checks,
                 {"linkat#1: a file linked under a temporary name",  // the swap begins
                  "renameat2#1: the names exchanged",
                  "fstatat#3: a temporary name looked at",  // the old file under it
                  // What changed meanwhile is carried (a look, and a look
                  // again), then the last look at the old file's lease before
                  // its last name goes, and the looks that tell whether
                  // anybody reached it or changed it until then.
                  "flistxattr#4: what a file carries looked at",
                  "flistxattr#5: what a file carries looked at",
                  "fcntl(F_GETLEASE)#1: a lease looked at", "unlinkat#1: a temporary name removed",
                  "fcntl(F_GETLEASE)#2: a lease looked at",
                  "flistxattr#6: what a file carries looked at"},
                 leases_given_up_and_folder_flushed})},
        {"no unnamed files and no exchange of names",
         {"HAND_HISTORY_FAULT_NO_TMPFILE=1", "HAND_HISTORY_FAULT_NO_EXCHANGE=1"},
         joined(
             {read_and_look_again,
              {"openat#4: no unnamed file here", "openat#5: a new file made under a temporary name",
               "write#1: the new content written",
               "renameat2#1: the new file renamed to the name that records it"},
              new_file_finished,
              last_checks,
              {"renameat2#2: no exchange here",
               "linkat#1: a file linked under a temporary name",  // the old file's backup
               "fcntl(F_GETLEASE)#1: a lease looked at", "fstatat#3: the name looked at",
               "renameat#1: the new file renamed over the name",
               "flistxattr#4: what a file carries looked at",
               "flistxattr#5: what a file carries looked at",
               "fcntl(F_GETLEASE)#2: a lease looked at", "fstatat#4: a temporary name looked at",
               "unlinkat#1: a temporary name removed",  // the backup
               "fcntl(F_GETLEASE)#3: a lease looked at",
               "flistxattr#6: what a file carries looked at"},
              leases_given_up_and_folder_flushed})},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        write_bytes(folder.path() / "hands.txt", repairable_hand("Hero", "$10", "\n"));
        const fs::path log = folder.path() / "calls.log";
        program_launch logged;
        logged.inject_faults = true;
        logged.environment = c.faults;
        logged.environment.push_back("HAND_HISTORY_FAULT_LOG=" + log.string());

        const program_result result = test_support::run_program(folder.path(), logged);

        ASSERT_EQ(result.output, done_line("hands.txt") + std::string(closing_prompt));
        EXPECT_EQ(landmarks_of(read_bytes(log)), c.calls)
            << "The calls of a repair came in another order. Tests hold the program at moments "
               "named in tests/support/repair_moments.h, which rest on this order; see which "
               "of them still name what they say.";
    }
}

// ---- Other programs ------------------------------------------------------------

TEST(posix_swap, an_edit_of_the_same_size_between_the_read_and_the_swap_is_kept) {
    temporary_folder folder;
    const fs::path file = folder.path() / "hands.txt";
    const std::string hand = repairable_hand();
    write_bytes(file, hand);
    // Held after the new file is written, right before the last checks.
    held_program program(folder.path(), {repair_moments::before_the_last_checks});
    ASSERT_TRUE(program.wait_until_held());
    // Another program edits a card in place and puts the time back, to the
    // nanosecond: size, time and inode all say that nothing changed.
    std::string edited = hand;
    edited.replace(edited.find("[Ah Ac]"), 7, "[Kh Kc]");
    const struct stat before = status_of(file);
    {
        const file_descriptor editor(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(editor.valid());
        ASSERT_EQ(::pwrite(editor.get(), edited.data(), edited.size(), 0),
                  static_cast<ssize_t>(edited.size()));
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(editor.get(), times), 0);
    }
    program.go_on();
    const program_result result = program.finish();

    EXPECT_EQ(read_bytes(file), edited);
    EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
}

// The name in `folder` under which the file `status` describes stands now.
std::string name_of(const fs::path& folder, const struct stat& status) {
    for (const std::string& name : listing_of(folder)) {
        struct stat now {};
        if (::lstat((folder / name).c_str(), &now) == 0 && now.st_ino == status.st_ino) {
            return name;
        }
    }
    return {};
}

// How a client that opens a file by name in the moment of the swap fares.
enum class client_outcome {
    // Its hand is in the file.
    kept,
    // Its open failed with "no such file", and the file is the old one,
    // whole: it was told, so it can try again. Path-based FUSE file systems
    // may answer so, since they drop the old file's hidden name when the
    // program lets go of it.
    told_no_such_file,
};

// A poker client opens today's file in `folder` to append a hand, after the
// program's last check and before its swap (`swap_at`); the program, held
// there, then goes on. The bytes are read back from `stored_in`, the folder
// as the file system below a FUSE file system holds it (its own view may show
// an old size for a while), or `folder` itself.
client_outcome a_client_opening_during_the_swap(const fs::path& folder, const std::string& swap_at,
                                                const std::vector<std::string>& faults,
                                                const fs::path& stored_in) {
    const fs::path file = folder / "today.txt";
    const std::string hand = repairable_hand();
    write_bytes(file, hand);
    program_launch launch;
    launch.environment.insert(launch.environment.end(), faults.begin(), faults.end());

    held_program program(folder, {swap_at}, launch);
    EXPECT_TRUE(program.wait_until_held());
    const std::string client_hand = "Client Hand #1\n" + repairable_hand("Client");
    const ino_t old_inode = status_of(file).st_ino;
    const pid_t client = open_in_another_process(file, client_hand);
    // The lease holds the client's open back until the swap is over.
    EXPECT_TRUE(wait_for_lease_breaking_on(old_inode)) << "the client's open was not held back";
    program.go_on();
    const program_result result = program.finish();
    const int client_status = test_support::wait_for(client);

    EXPECT_EQ(result.output, error_line("today.txt") + std::string(closing_prompt));
    EXPECT_EQ(other_entries(folder, {"today.txt"}), std::vector<std::string>{});
    EXPECT_TRUE(WIFEXITED(client_status)) << client_status;
    if (WEXITSTATUS(client_status) == no_such_file) {
        EXPECT_EQ(read_bytes(stored_in / "today.txt"), hand);
        return client_outcome::told_no_such_file;
    }
    EXPECT_EQ(WEXITSTATUS(client_status), 0);
    EXPECT_EQ(read_bytes(stored_in / "today.txt"), hand + client_hand);
    return client_outcome::kept;
}

// A moment of the swap, on a file system that lacks what `faults` take away.
struct swap_case {
    const char* what;
    const char* held_at;
    std::vector<std::string> faults;
};

TEST(posix_swap, a_client_that_opens_the_file_during_the_swap_keeps_what_it_writes) {
    // Some network and FUSE file systems have no exchange of names, nor
    // unnamed files.
    const swap_case cases[] = {
        {"names exchanged", repair_moments::exchange, {}},
        {"no exchange of names",
         repair_moments::rename_over_the_name,
         {"HAND_HISTORY_FAULT_NO_EXCHANGE=1"}},
        {"no exchange, no unnamed files",
         repair_moments::rename_over_the_name,
         {"HAND_HISTORY_FAULT_NO_EXCHANGE=1", "HAND_HISTORY_FAULT_NO_TMPFILE=1"}},
    };
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        EXPECT_EQ(
            a_client_opening_during_the_swap(folder.path(), c.held_at, c.faults, folder.path()),
            client_outcome::kept);
    }
}

TEST(posix_swap, when_the_old_and_the_new_file_are_both_opened_in_the_swap_nothing_is_thrown_away) {
    const swap_case cases[] = {
        {"names exchanged", repair_moments::after_the_exchange, {}},
        {"no exchange of names",
         repair_moments::after_the_rename,
         {"HAND_HISTORY_FAULT_NO_EXCHANGE=1"}},
    };
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path file = folder.path() / "today.txt";
        const std::string hand = repairable_hand();
        write_bytes(file, hand);
        const struct stat old_status = status_of(file);
        program_launch launch;
        launch.environment.insert(launch.environment.end(), c.faults.begin(), c.faults.end());

        held_program program(folder.path(), {c.held_at}, launch);
        ASSERT_TRUE(program.wait_until_held());
        // Right after the swap, a tracker that looked the name up a moment
        // before opens the old file, while the poker client appends a hand to
        // the file under the name, which is the new one by now. Each open
        // waits for the program to let go of its file.
        const std::string old_name = name_of(folder.path(), old_status);
        ASSERT_NE(old_name, "today.txt");
        const pid_t tracker = open_in_another_process(folder.path() / old_name, "");
        ASSERT_TRUE(wait_for_lease_breaking_on(old_status.st_ino));
        const std::string client_hand = "Client Hand #1\n" + repairable_hand("Client");
        const pid_t client = open_in_another_process(file, client_hand);
        ASSERT_TRUE(wait_for_lease_breaking_on(status_of(file).st_ino));
        program.go_on();
        const program_result result = program.finish();

        EXPECT_EQ(test_support::wait_for(tracker), 0);
        EXPECT_EQ(test_support::wait_for(client), 0);
        // The client's hand is in the repaired file, and the old file stays,
        // whole, under a name of its own that no later run removes.
        EXPECT_EQ(read_bytes(file), repaired(hand, "Hero", "$10") + client_hand);
        EXPECT_EQ(result.output, done_line("today.txt") + std::string(closing_prompt));
        test_support::run_program(folder.path(), "");
        const std::vector<std::string> others = other_entries(folder.path(), {"today.txt"});
        ASSERT_EQ(others.size(), 1u);
        EXPECT_TRUE(others.front().starts_with(".hand_history_repair-") &&
                    others.front().ends_with(".kept"))
            << others.front();
        EXPECT_EQ(read_bytes(folder.path() / others.front()), hand);
    }
}

TEST(posix_swap, an_open_that_reaches_the_old_file_before_its_last_name_goes_is_never_green) {
    // After the swap the old file keeps a name (the temporary one, or the
    // backup without an exchange) while what changed meanwhile is carried,
    // until the program removes that name. An open that reaches it up to the
    // last look at its lease puts it back; one that reaches it after that
    // look, before the name goes, writes into a file that no name leads to
    // any more: the new content stays under the name, and the line is red.
    const std::vector<std::string> no_exchange = {"HAND_HISTORY_FAULT_NO_EXCHANGE=1"};
    struct late_open_case {
        const char* what;
        const char* held_at;
        std::vector<std::string> faults;
        bool put_back;
    };
    const late_open_case cases[] = {
        {"exchanged, in the carry", repair_moments::carry_begins, {}, true},
        {"exchanged, in the carry's look again", repair_moments::carrys_look_again, {}, true},
        {"exchanged, after the last look at the lease",
         repair_moments::after_the_last_look_at_the_lease,
         {},
         false},
        {"exchanged, right before the name goes", repair_moments::old_files_name_goes, {}, false},
        {"renamed, right after the rename", repair_moments::after_the_rename, no_exchange, true},
        {"renamed, in the carry", repair_moments::carry_begins, no_exchange, true},
        {"renamed, after the last look at the lease",
         repair_moments::after_the_last_look_at_the_lease_without_exchange, no_exchange, false},
        {"renamed, right before the name goes", repair_moments::old_files_name_goes, no_exchange,
         false},
    };
    for (const late_open_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path file = folder.path() / "today.txt";
        const std::string hand = repairable_hand();
        write_bytes(file, hand);
        const struct stat old_status = status_of(file);
        program_launch launch;
        launch.environment.insert(launch.environment.end(), c.faults.begin(), c.faults.end());

        held_program program(folder.path(), {c.held_at}, launch);
        ASSERT_TRUE(program.wait_until_held());
        // A client that looked the name up right before the swap reaches the
        // old file now and appends a hand; its open waits for the program to
        // let go of the file.
        const std::string old_name = name_of(folder.path(), old_status);
        ASSERT_FALSE(old_name.empty());
        ASSERT_NE(old_name, "today.txt");
        const std::string client_hand = "Client Hand #1\n" + repairable_hand("Client");
        const pid_t client = open_in_another_process(folder.path() / old_name, client_hand);
        ASSERT_TRUE(wait_for_lease_breaking_on(old_status.st_ino));
        program.go_on();
        const program_result result = program.finish();
        EXPECT_EQ(test_support::wait_for(client), 0);

        EXPECT_EQ(result.output, error_line("today.txt") + std::string(closing_prompt));
        EXPECT_EQ(read_bytes(file),
                  c.put_back ? hand + client_hand : repaired(hand, "Hero", "$10"));
        EXPECT_EQ(other_entries(folder.path(), {"today.txt"}), std::vector<std::string>{});
    }
}

TEST(posix_swap,
     a_new_file_opened_in_the_moment_a_swap_is_undone_stays_with_what_its_opener_wrote) {
    temporary_folder folder;
    const fs::path file = folder.path() / "today.txt";
    const std::string hand = repairable_hand("Hero", "$10", "\n");
    write_bytes(file, hand);
    const ino_t old_inode = status_of(file).st_ino;
    // After the last check a tracker opens the old file, so the swap will be
    // undone; in the moment before the undo, a client opens the name, which
    // leads to the new file then.
    held_program program(folder.path(), {repair_moments::after_the_last_check,
                                         repair_moments::undoing_the_exchange});
    ASSERT_TRUE(program.wait_until_held());
    const pid_t tracker = open_in_another_process(file, "");
    ASSERT_TRUE(wait_for_lease_breaking_on(old_inode));
    program.go_on();
    ASSERT_TRUE(program.wait_until_held(1));
    const ino_t new_inode = status_of(file).st_ino;
    ASSERT_NE(new_inode, old_inode);
    const std::string client_hand = "Client Hand #1\n";
    const pid_t client = open_in_another_process(file, client_hand);
    ASSERT_TRUE(wait_for_lease_breaking_on(new_inode));
    program.go_on(1);
    const program_result result = program.finish();

    EXPECT_EQ(test_support::wait_for(tracker), 0);
    EXPECT_EQ(test_support::wait_for(client), 0);
    // The old file is back under its name; the new one stays where the
    // client found it, with the client's hand, under a name of its own.
    EXPECT_EQ(read_bytes(file), hand);
    EXPECT_EQ(result.output, error_line("today.txt") + std::string(closing_prompt));
    const std::vector<std::string> others = other_entries(folder.path(), {"today.txt"});
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others.front().ends_with(".kept")) << others.front();
    EXPECT_EQ(read_bytes(folder.path() / others.front()),
              repaired(hand, "Hero", "$10") + client_hand);
}

// The file another program opens in the moment of the swap, which the program
// then keeps for its opener.
enum class opened_in_the_swap {
    // The new file, by the name, in the moment before the swap is undone
    // (a tracker opened the old file after the last check).
    new_file_as_the_swap_is_undone,
    // The old file, by its temporary name, right after the swap, while a
    // client opens the name, the new file by then.
    old_file,
};

struct keep_case {
    const char* what;
    opened_in_the_swap opened;
    // Where the program is held first: where the tracker opens the old
    // file, or right after the swap.
    const char* held_at;
    // What the file system lacks.
    std::vector<std::string> faults;
    // What the opener of the kept file appends to it; nothing: it only reads.
    std::string opener_writes;
};

// Runs the program on `file` in its folder with a file kept for its opener,
// as `c` says, where no file can be given a kept name.
program_result run_keeping_a_file_for_its_opener(const fs::path& file, const keep_case& c) {
    const fs::path folder = file.parent_path();
    const struct stat old_status = status_of(file);
    const bool new_file = c.opened == opened_in_the_swap::new_file_as_the_swap_is_undone;
    program_launch launch;
    launch.environment.insert(launch.environment.end(), c.faults.begin(), c.faults.end());
    launch.environment.push_back("HAND_HISTORY_FAULT_KEEP_FAILS=1");
    // Where the new file is opened, held again at the exchange that undoes
    // the swap.
    std::vector<std::string> moments = {c.held_at};
    if (new_file) {
        moments.emplace_back(repair_moments::undoing_the_exchange);
    }

    held_program program(folder, moments, launch);
    EXPECT_TRUE(program.wait_until_held());
    std::vector<pid_t> openers;
    if (new_file) {
        openers.push_back(open_in_another_process(file, ""));
        EXPECT_TRUE(wait_for_lease_breaking_on(old_status.st_ino));
        program.go_on();
        EXPECT_TRUE(program.wait_until_held(1));
        const ino_t new_inode = status_of(file).st_ino;
        EXPECT_NE(new_inode, old_status.st_ino);
        openers.push_back(open_in_another_process(file, c.opener_writes));
        EXPECT_TRUE(wait_for_lease_breaking_on(new_inode));
        program.go_on(1);
    } else {
        const std::string old_name = name_of(folder, old_status);
        EXPECT_NE(old_name, "today.txt");
        openers.push_back(open_in_another_process(folder / old_name, c.opener_writes));
        EXPECT_TRUE(wait_for_lease_breaking_on(old_status.st_ino));
        openers.push_back(open_in_another_process(file, ""));
        EXPECT_TRUE(wait_for_lease_breaking_on(status_of(file).st_ino));
        program.go_on();
    }
    const program_result result = program.finish();
    for (const pid_t opener : openers) {
        EXPECT_EQ(test_support::wait_for(opener), 0);
    }
    return result;
}

TEST(posix_swap, a_file_kept_for_its_opener_that_cannot_get_a_kept_name_waits_for_the_next_run) {
    // The kept name is refused (a failing disk): the file stays under its
    // temporary name, never removed with what its opener wrote, and the next
    // run, comparing it with the record in that name, gives it a kept name
    // where its opener wrote into it and removes it where it holds no byte
    // but those the program wrote or read.
    const std::string hand = repairable_hand("Hero", "$10", "\n");
    const std::string repaired_hand = repaired(hand, "Hero", "$10");
    const std::string opener_hand = "Client Hand #1\n";
    const keep_case cases[] = {
        {"the new file, written into as the swap is undone",
         opened_in_the_swap::new_file_as_the_swap_is_undone,
         repair_moments::after_the_last_check,
         {},
         opener_hand},
        {"the new file, only read as the swap is undone",
         opened_in_the_swap::new_file_as_the_swap_is_undone,
         repair_moments::after_the_last_check,
         {},
         ""},
        {"the old file, written into after the exchange",
         opened_in_the_swap::old_file,
         repair_moments::after_the_exchange,
         {},
         opener_hand},
        {"the old file, written into after the rename",
         opened_in_the_swap::old_file,
         repair_moments::after_the_rename,
         {"HAND_HISTORY_FAULT_NO_EXCHANGE=1"},
         opener_hand},
    };
    for (const keep_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path file = folder.path() / "today.txt";
        write_bytes(file, hand);

        const program_result result = run_keeping_a_file_for_its_opener(file, c);

        // An undone swap is not a repair; after a swap that held, the new
        // file has the name and the old one is what stays behind.
        const bool undone = c.opened == opened_in_the_swap::new_file_as_the_swap_is_undone;
        EXPECT_EQ(result.output, (undone ? error_line("today.txt") : done_line("today.txt")) +
                                     std::string(closing_prompt));
        EXPECT_EQ(read_bytes(file), undone ? hand : repaired_hand);
        const std::string left_behind = (undone ? repaired_hand : hand) + c.opener_writes;
        const std::vector<std::string> left = other_entries(folder.path(), {"today.txt"});
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(left.front().starts_with(".hand_history_repair-") &&
                    !left.front().ends_with(".kept"))
            << left.front();
        EXPECT_EQ(read_bytes(folder.path() / left.front()), left_behind);

        test_support::run_program(folder.path(), "");

        const std::vector<std::string> after = other_entries(folder.path(), {"today.txt"});
        if (c.opener_writes.empty()) {
            EXPECT_EQ(after, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(after.size(), 1u);
        EXPECT_TRUE(after.front().starts_with(".hand_history_repair-") &&
                    after.front().ends_with(".kept"))
            << after.front();
        EXPECT_EQ(read_bytes(folder.path() / after.front()), left_behind);
    }
}

TEST(posix_swap, without_an_exchange_or_hard_links_a_swap_the_old_file_was_opened_in_is_not_green) {
    // FAT and exFAT (through FUSE, say): the old file cannot be put back.
    temporary_folder folder;
    const fs::path file = folder.path() / "today.txt";
    const std::string hand = repairable_hand("Hero", "$10", "\n");
    write_bytes(file, hand);
    program_launch launch;
    launch.environment.insert(launch.environment.end(), {"HAND_HISTORY_FAULT_NO_TMPFILE=1",
                                                         "HAND_HISTORY_FAULT_NO_EXCHANGE=1",
                                                         "HAND_HISTORY_FAULT_NO_HARD_LINK=1"});

    held_program program(folder.path(), {repair_moments::rename_over_the_name}, launch);
    ASSERT_TRUE(program.wait_until_held());
    const ino_t old_inode = status_of(file).st_ino;
    const pid_t client = open_in_another_process(file, "Client Hand #1\n");
    ASSERT_TRUE(wait_for_lease_breaking_on(old_inode));
    program.go_on();
    const program_result result = program.finish();
    test_support::wait_for(client);

    // The repaired file is under the name, whole; what the client wrote into
    // the old file in that moment is gone (the README says so), and the line
    // does not claim a repair that cost it.
    EXPECT_EQ(read_bytes(file), repaired(hand, "Hero", "$10"));
    EXPECT_EQ(result.output, error_line("today.txt") + std::string(closing_prompt));
    EXPECT_EQ(other_entries(folder.path(), {"today.txt"}), std::vector<std::string>{});
}

// ---- Without leases ------------------------------------------------------------

// How a writer of today's file reaches it, all the while the program runs.
enum class writer_kind {
    keeps_it_open,  // opened for appending, as a poker client does
    mapped_it,      // mapped shared and writable, its descriptor closed
};

// A writer, in a process of its own, that reaches `file` and then waits; told to go on, it appends
// `hands` to the file or, where it mapped the file, writes over its first bytes with them.
class waiting_writer {
  public:
    waiting_writer(const fs::path& file, writer_kind kind, std::string hands)
        : hands_(std::move(hands)) {
        test_support::pipe_ends ready = test_support::new_pipe();
        pid_ = ::fork();
        if (pid_ == 0) {
            go_.writing = file_descriptor();
            ready.reading = file_descriptor();
            ::_exit(write_when_told(file.c_str(), kind, ready.writing.get()));
        }
        go_.reading = file_descriptor();
        ready.writing = file_descriptor();
        char answer = 0;
        reached_ = ::read(ready.reading.get(), &answer, 1) == 1;
    }

    bool reached() const { return reached_; }

    // Lets it write; whether all went well.
    bool write_now() {
        const bool told = ::write(go_.writing.get(), "!", 1) == 1;
        go_.writing = file_descriptor();
        const int status = test_support::wait_for(pid_);
        return told && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    std::string hands_;
    test_support::pipe_ends go_ = test_support::new_pipe();
    pid_t pid_ = -1;
    bool reached_ = false;

    // In the child: system calls alone.
    int write_when_told(const char* file, writer_kind kind, int ready) {
        const bool mapping = kind == writer_kind::mapped_it;
        const int descriptor = ::open(file, mapping ? O_RDWR : O_WRONLY | O_APPEND);
        void* mapped = mapping ? ::mmap(nullptr, hands_.size(), PROT_READ | PROT_WRITE, MAP_SHARED,
                                        descriptor, 0)
                               : MAP_FAILED;
        if (descriptor < 0 || (mapping && (mapped == MAP_FAILED || ::close(descriptor) != 0))) {
            return 1;
        }
        char told = 0;
        if (::write(ready, "!", 1) != 1 || ::read(go_.reading.get(), &told, 1) != 1) {
            return 1;
        }
        if (mapping) {
            std::memcpy(mapped, hands_.data(), hands_.size());
            return ::msync(mapped, hands_.size(), MS_SYNC);
        }
        return ::write(descriptor, hands_.data(), hands_.size()) ==
                       static_cast<ssize_t>(hands_.size())
                   ? 0
                   : 1;
    }
};

// What of a logged run is more than a look at the file itself and the one
// try of a lease: a file made, content written, a lease tried again, a look
// at other processes.
std::vector<std::string> beyond_the_file_itself(const std::string& log) {
    std::vector<std::string> found;
    int leases_tried = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
        const std::string call = line.substr(0, line.find('#'));
        leases_tried += call == "fcntl(F_SETLEASE)" ? 1 : 0;
        if (has("O_TMPFILE") || has("O_CREAT") || (call == "write" && !has("fd 1 ")) ||
            call == "fsync" || call == "linkat" || call.starts_with("rename") ||
            (has("\"/proc") && !has("\"/proc/self/fd/")) || leases_tried > 1) {
            found.push_back(line);
        }
    }
    return found;
}

TEST(posix_swap, without_leases_every_file_is_left_alone_before_anything_is_made) {
    // Some network file systems have no leases: nothing could hold back a
    // writer that opens the file in the moment of the swap, and no look at
    // the other processes can rule one out. Whoever writes the file, the
    // program leaves it alone at once.
    struct writer_case {
        const char* what;
        std::optional<writer_kind> kind;
        bool through_a_removed_second_name = false;
    };
    const writer_case cases[] = {
        {"no writer at all", std::nullopt},
        {"a writer that keeps it open", writer_kind::keeps_it_open},
        {"a writer that mapped the file and closed it", writer_kind::mapped_it},
        {"a writer that opened it through a second name, then removed that name",
         writer_kind::keeps_it_open, true},
    };
    for (const writer_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        temporary_folder elsewhere;
        const fs::path file = folder.path() / "today.txt";
        const std::string hand = repairable_hand("Hero", "$10", "\n");
        write_bytes(file, hand);
        const std::string hands =
            c.kind == writer_kind::mapped_it ? "*** KEPT ***" : appended_hands(8);
        std::optional<waiting_writer> writer;
        if (c.kind) {
            const fs::path second_name = folder.path() / "second.name";
            if (c.through_a_removed_second_name) {
                fs::create_hard_link(file, second_name);
            }
            writer.emplace(c.through_a_removed_second_name ? second_name : file, *c.kind, hands);
            ASSERT_TRUE(writer->reached());
            fs::remove(second_name);
        }
        const fs::path log = elsewhere.path() / "calls.log";
        program_launch launch;
        launch.inject_faults = true;
        launch.environment = {"HAND_HISTORY_FAULT_NO_LEASE=1",
                              "HAND_HISTORY_FAULT_LOG=" + log.string()};

        const program_result result = test_support::run_program(folder.path(), launch);

        EXPECT_EQ(result.output, error_line("today.txt") + std::string(closing_prompt));
        EXPECT_EQ(beyond_the_file_itself(read_bytes(log)), std::vector<std::string>{});
        EXPECT_EQ(other_entries(folder.path(), {"today.txt"}), std::vector<std::string>{});
        if (writer) {
            ASSERT_TRUE(writer->write_now());
        }
        EXPECT_EQ(read_bytes(file), !c.kind ? hand
                                    : c.kind == writer_kind::mapped_it
                                        ? hands + hand.substr(hands.size())
                                        : hand + hands);
    }
}

TEST(posix_swap, on_overlayfs_every_file_is_left_alone) {
    // A lease on a file of overlayfs is on the overlay's own file: a writer
    // through the folder above or below it is not held back, nor seen.
    temporary_folder folder;
    const mounted_file_system mounted(mounted_file_system::kind::overlay, folder.path() / "merged");
    if (!mounted.mounted()) {
        GTEST_SKIP() << "mounting overlayfs needs root";
    }
    const fs::path merged = folder.path() / "merged";
    const std::string hand = repairable_hand();
    write_bytes(folder.path() / "merged-below" / "below.txt", hand);
    write_bytes(merged / "above.txt", hand);

    const program_result result = test_support::run_program(merged, "");

    const std::string above = error_line("above.txt");
    const std::string below = error_line("below.txt");
    EXPECT_TRUE(result.output == above + below + std::string(closing_prompt) ||
                result.output == below + above + std::string(closing_prompt))
        << result.output;
    EXPECT_EQ(read_bytes(merged / "above.txt"), hand);
    EXPECT_EQ(read_bytes(merged / "below.txt"), hand);
    EXPECT_EQ(other_entries(merged, {"above.txt", "below.txt"}), std::vector<std::string>{});
}

TEST(posix_swap, in_a_folder_of_an_overlays_layers_every_file_is_left_alone) {
    // A plain folder (no overlay to statfs) that an overlay shows too: a
    // lease there holds back no writer through the overlay, which, once it
    // has shown the file, would go on showing the old one after a swap
    // removed it, and every hand written through it afterwards would be
    // lost. The overlay is mounted where only this test and its programs see
    // it.
    if (!superuser()) {
        GTEST_SKIP() << "mounting an overlay needs root";
    }
    if (const std::optional<std::string> why = test_support::enter_private_mount_namespace()) {
        GTEST_SKIP() << *why;
    }
    enum class layer { upper, lower };
    struct layer_case {
        const char* what;
        layer holding_the_file;
        const char* folder_in_the_layer;
        bool through_a_link;
    };
    const layer_case cases[] = {
        {"the upper folder", layer::upper, ".", false},
        {"a folder deep inside the upper folder", layer::upper, "deep/er", false},
        {"the lower folder", layer::lower, ".", false},
        {"a link from elsewhere to a file of the upper folder", layer::upper, ".", true},
    };
    for (const layer_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path merged = folder.path() / "merged";
        const fs::path lower = folder.path() / "merged-below";
        const mounted_file_system mounted(mounted_file_system::kind::overlay, merged);
        ASSERT_TRUE(mounted.mounted());
        const fs::path in_the_layer =
            (c.holding_the_file == layer::upper ? mounted.stored_in() : lower) /
            c.folder_in_the_layer;
        const fs::path in_the_overlay = merged / c.folder_in_the_layer;
        const std::string hand = repairable_hand();
        // The upper folder's file is written through the overlay, the lower
        // one's below it; either way the overlay shows it before the run.
        if (c.holding_the_file == layer::upper) {
            fs::create_directories(in_the_overlay);
            write_bytes(in_the_overlay / "hands.txt", hand);
        } else {
            write_bytes(in_the_layer / "hands.txt", hand);
        }
        ASSERT_EQ(read_bytes(in_the_overlay / "hands.txt"), hand);
        const fs::path elsewhere = folder.path() / "elsewhere";
        fs::create_directory(elsewhere);
        if (c.through_a_link) {
            fs::create_symlink(in_the_layer / "hands.txt", elsewhere / "hands.txt");
        }

        const program_result result =
            test_support::run_program(c.through_a_link ? elsewhere : in_the_layer, "");

        EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
        EXPECT_EQ(read_bytes(in_the_layer / "hands.txt"), hand);
        EXPECT_EQ(other_entries(in_the_layer, {"hands.txt", "deep"}), std::vector<std::string>{});
        // A client goes on writing through the overlay, and nothing is lost.
        const std::string client_hand = "Client Hand #1\n";
        ASSERT_EQ(test_support::wait_for(
                      open_in_another_process(in_the_overlay / "hands.txt", client_hand)),
                  0);
        EXPECT_EQ(read_bytes(in_the_overlay / "hands.txt"), hand + client_hand);
        EXPECT_EQ(read_bytes(mounted.stored_in() / c.folder_in_the_layer / "hands.txt"),
                  hand + client_hand);
    }
}

TEST(posix_swap, a_failure_of_the_last_step_undoes_the_swap) {
    temporary_folder folder;
    const fs::path file = folder.path() / "hands.txt";
    write_bytes(file, repairable_hand());
    program_launch launch;
    launch.inject_faults = true;
    // Removing the old file from its temporary name fails, once.
    launch.environment.push_back("HAND_HISTORY_FAULT_UNLINK_FAILS_ONCE=1");

    const program_result result = test_support::run_program(folder.path(), launch);

    EXPECT_EQ(read_bytes(file), repairable_hand());
    EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
}

// Whether this test may give the program a mount namespace of its own.
bool can_unshare_mounts() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    }
    return test_support::wait_for(child) == 0;
}

TEST(posix_swap, without_proc_the_new_file_still_has_no_name_while_it_is_written) {
#ifdef PROGRAM_BUILT_WITH_SANITIZERS
    GTEST_SKIP() << "AddressSanitizer cannot run without /proc";
#endif
    if (!superuser() || !can_unshare_mounts()) {
        GTEST_SKIP() << "hiding /proc from the program needs root with CAP_SYS_ADMIN";
    }
    temporary_folder folder;
    const fs::path file = folder.path() / "hands.txt";
    write_bytes(file, repairable_hand());
    program_launch launch;
    launch.without_proc = true;

    held_program program(folder.path(), {repair_moments::new_file_written}, launch);
    ASSERT_TRUE(program.wait_until_held());
    EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
    program.go_on();
    const program_result result = program.finish();

    EXPECT_TRUE(result.exit_status == 0) << result.exit_status << " " << result.signal;
    EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
    EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
}

TEST(posix_swap, without_proc_a_name_is_opened_only_where_nobody_else_can_change_it) {
#ifdef PROGRAM_BUILT_WITH_SANITIZERS
    GTEST_SKIP() << "AddressSanitizer cannot run without /proc";
#endif
    if (!superuser() || !can_unshare_mounts()) {
        GTEST_SKIP() << "hiding /proc from the program and other users' files need root";
    }
    constexpr uid_t bob = 4322;
    struct folder_case {
        const char* what;
        mode_t folder_mode;
        uid_t file_owner;
        bool repaired;
    };
    const folder_case cases[] = {
        // Bob may put a named pipe under the name: in the moment between the
        // look at the name and the open, he does.
        {"a folder that another user may write", 0777, 0, false},
        // Only the file's owner, the folder's and the superuser may rename or
        // remove a file in a sticky folder.
        {"the run's own file in a sticky folder", 01777, 0, true},
        {"another user's file in a sticky folder", 01777, bob, false},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        ASSERT_EQ(::chmod(folder.path().c_str(), c.folder_mode), 0);
        const fs::path file = folder.path() / "a.txt";
        write_bytes(file, repairable_hand());
        ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_owner), 0);
        const fs::path pipe = folder.path() / ".pipe";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
        const file_descriptor notifications(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_GE(::inotify_add_watch(notifications.get(), pipe.c_str(), IN_OPEN), 0);
        // Right before the program tries to open what it looked at through
        // /proc, which is not there.
        program_launch launch;
        launch.without_proc = true;

        held_program program(folder.path(), {repair_moments::located_file_opened_for_the_read},
                             launch);
        const bool reached = program.wait_until_held();
        if (reached && !c.repaired) {
            fs::rename(folder.path() / "a.txt", folder.path() / ".a.txt");
            fs::rename(pipe, file);
        }
        program.go_on();
        const program_result result = program.finish();
        char events[4096];
        const bool pipe_opened = ::read(notifications.get(), events, sizeof events) > 0;

        EXPECT_TRUE(reached);
        EXPECT_FALSE(pipe_opened);
        EXPECT_EQ(result.output, (c.repaired ? done_line("a.txt") : error_line("a.txt")) +
                                     std::string(closing_prompt));
        if (c.repaired) {
            EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
        }
    }
}

TEST(posix_swap, a_repaired_files_line_is_out_before_the_next_file_is_touched) {
    temporary_folder folder;
    for (const char* name : {"1.txt", "2.txt"}) {
        write_bytes(folder.path() / name, repairable_hand());
    }
    // Each repair tries a lease, then takes two (see repair_moments.h).
    held_program program(folder.path(), {repair_moments::before_the_second_files_last_checks});
    ASSERT_TRUE(program.wait_until_held());
    const std::string shown_by_then = program.output_so_far();
    program.go_on();
    const program_result result = program.finish();

    const std::vector<std::string> listing = listing_of(folder.path());
    EXPECT_EQ(shown_by_then, done_line(listing.front()));
    EXPECT_EQ(shown_by_then + result.output,
              done_line(listing.front()) + done_line(listing.back()) + std::string(closing_prompt));
}

// ---- Odd file systems ------------------------------------------------------------------

struct file_system_case {
    const char* name;
    mounted_file_system::kind kind;
    const char* swap_at;
};

void PrintTo(const file_system_case& c, std::ostream* out) {
    *out << c.name;
}

class on_an_odd_file_system : public testing::TestWithParam<file_system_case> {};

TEST_P(on_an_odd_file_system, the_swap_keeps_the_same_promises) {
    const file_system_case& c = GetParam();
    temporary_folder folder;
    const mounted_file_system mounted(c.kind, folder.path() / "mounted");
    if (!mounted.mounted()) {
        GTEST_SKIP() << "mounting needs root"
                     << (c.kind == mounted_file_system::kind::fuse ? ", /dev/fuse and bindfs" : "");
    }
    const fs::path here = folder.path() / "mounted";
    // A repair keeps the permissions and leaves nothing else.
    fs::create_directory(here / "repair");
    write_bytes(here / "repair" / "hands.txt", repairable_hand());
    ASSERT_EQ(::chmod((here / "repair" / "hands.txt").c_str(), 0640), 0);
    const program_result repair = test_support::run_program(here / "repair", "");
    EXPECT_EQ(repair.output, done_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(read_bytes(here / "repair" / "hands.txt"),
              repaired(repairable_hand(), "Hero", "$10"));
    EXPECT_EQ(status_of(here / "repair" / "hands.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(other_entries(here / "repair", {"hands.txt"}), std::vector<std::string>{});

    // A client that opens the file in the moment of the swap.
    fs::create_directory(here / "client");
    const client_outcome client = a_client_opening_during_the_swap(here / "client", c.swap_at, {},
                                                                   mounted.stored_in() / "client");
    if (c.kind == mounted_file_system::kind::tmpfs) {
        EXPECT_EQ(client, client_outcome::kept);
    } else if (client == client_outcome::told_no_such_file) {
        std::cout << c.name << ": the client was told \"no such file\"\n";
    }

    // An interruption while the new file is written leaves nothing.
    fs::create_directory(here / "interrupted");
    write_bytes(here / "interrupted" / "hands.txt", repairable_hand());
    program_launch interrupted;
    interrupted.inject_faults = true;
    interrupted.environment.push_back(std::string("HAND_HISTORY_FAULT_SIGNAL=") +
                                      repair_moments::new_file_written + ":" +
                                      std::to_string(SIGINT));
    const program_result stopped = test_support::run_program(here / "interrupted", interrupted);
    EXPECT_TRUE(stopped.signal == SIGINT);
    EXPECT_EQ(read_bytes(here / "interrupted" / "hands.txt"), repairable_hand());
    EXPECT_EQ(other_entries(here / "interrupted", {"hands.txt"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(file_systems, on_an_odd_file_system,
                         testing::Values(file_system_case{"tmpfs", mounted_file_system::kind::tmpfs,
                                                          repair_moments::exchange},
                                         file_system_case{"fuse", mounted_file_system::kind::fuse,
                                                          repair_moments::rename_over_the_name}),
                         [](const testing::TestParamInfo<file_system_case>& parameter) {
                             return parameter.param.name;
                         });

// ---- Signals ----------------------------------------------------------------------

TEST(posix_swap, a_signal_finishes_the_file_in_work_only_if_its_swap_has_begun) {
    struct signal_case {
        const char* what;
        const char* at;
        bool swap_begun;
        bool no_unnamed_files = false;
    };
    const signal_case stages[] = {
        {"while the new file is written", repair_moments::new_file_written, false},
        {"while the new file is written under a name", repair_moments::new_file_written, false,
         true},
        {"after the last check", repair_moments::after_the_last_check, false},
        {"as the new file gets its name for the swap", repair_moments::swap_begins, true},
        {"during the exchange of names", repair_moments::exchange, true},
    };
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        for (const signal_case& stage : stages) {
            SCOPED_TRACE(std::string(strsignal(signal_number)) + ", " + stage.what);
            temporary_folder folder;
            const std::vector<std::string> names = {"1.txt", "2.txt", "3.txt"};
            const fs::file_time_type old_time = an_old_time();
            for (const std::string& name : names) {
                write_bytes(folder.path() / name, repairable_hand());
                fs::last_write_time(folder.path() / name, old_time);
            }
            program_launch launch;
            launch.inject_faults = true;
            launch.environment.push_back(std::string("HAND_HISTORY_FAULT_SIGNAL=") + stage.at +
                                         ":" + std::to_string(signal_number));
            if (stage.no_unnamed_files) {
                launch.environment.push_back("HAND_HISTORY_FAULT_NO_TMPFILE=1");
            }

            const program_result result = test_support::run_program(folder.path(), launch);

            EXPECT_TRUE(result.signal == signal_number)
                << result.exit_status << " " << result.signal;
            // The first file of the listing was in work; the others untouched.
            const std::vector<std::string> listing = listing_of(folder.path());
            ASSERT_EQ(listing.size(), names.size()) << testing::PrintToString(listing);
            const std::string& in_work = listing.front();
            EXPECT_EQ(
                read_bytes(folder.path() / in_work),
                stage.swap_begun ? repaired(repairable_hand(), "Hero", "$10") : repairable_hand());
            for (std::size_t later = 1; later < listing.size(); ++later) {
                EXPECT_EQ(read_bytes(folder.path() / listing[later]), repairable_hand());
                EXPECT_EQ(fs::last_write_time(folder.path() / listing[later]), old_time);
            }
            EXPECT_EQ(result.output, stage.swap_begun ? done_line(in_work) : "");
        }
    }
}

}  // namespace
}  // namespace end_to_end
