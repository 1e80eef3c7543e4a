// What a killed run leaves on Linux, and what the next run does with it: it
// removes a leftover only where the leftover's name shows it to be the
// program's own file, as the program last had it; it keeps one that another
// program wrote into under a kept name; it leaves alone, after one look at the
// name, a file that only fits the pattern of the names; and it leaves the
// files of another run in its swap alone. Leftovers are made by killing the
// real program at exact calls (the fault injection library).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "tests/support/end_to_end.h"
#include "tests/support/posix_program.h"
#include "tests/support/repair_moments.h"

namespace end_to_end {
namespace {

using test_support::file_descriptor;
using test_support::held_program;
using test_support::open_in_another_process;
using test_support::program_launch;
using test_support::program_result;
using test_support::status_of;
using test_support::temporary_folder;
using test_support::wait_for_lease_breaking_on;

constexpr std::string_view hand_history = "hands.txt";

const std::string& old_hands() {
    static const std::string content = repairable_hand("Hero", "$10", "\n");
    return content;
}

const std::string& repaired_hands() {
    static const std::string content = repaired(old_hands(), "Hero", "$10");
    return content;
}

const std::string client_hand = "Client Hand #1\n";

// As a poker client leaves it: its last write set its modification time and
// change time alike.
void put_hand_history(const fs::path& folder) {
    write_bytes(folder / hand_history, "");
    fs::permissions(folder / hand_history, fs::perms(0644));
    write_bytes(folder / hand_history, old_hands());
}

// Runs the program in `folder` as `launch` says, killed right at `moment`.
void run_killed_at(const fs::path& folder, const std::string& moment,
                   const std::vector<std::string>& faults = {}, program_launch launch = {}) {
    launch.inject_faults = true;
    launch.environment = faults;
    launch.environment.push_back("HAND_HISTORY_FAULT_SIGNAL=" + moment + ":" +
                                 std::to_string(SIGKILL));
    const program_result killed = test_support::run_program(folder, launch);
    ASSERT_EQ(killed.signal, SIGKILL) << "the program never came to " << moment;
}

// The names in `folder` besides the hand history, of the program's pattern.
std::vector<std::string> leftovers_in(const fs::path& folder) {
    return other_entries(folder, {std::string(hand_history)});
}

std::string joined(const std::vector<std::string>& names) {
    return testing::PrintToString(names);
}

// ---- Leftovers of kills -----------------------------------------------------------

// What another program does to a leftover after the kill, through the
// leftover's own name: nothing, or a write of its own.
using act_on_leftover = std::function<void(const fs::path& leftover)>;

// A poker client that had the file open appends its hand; then a sync tool
// sets an attribute, which sets the change time past the modification time.
void append_a_hand_then_tag(const fs::path& leftover) {
    {
        const file_descriptor client(::open(leftover.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(client.valid());
        ASSERT_EQ(::write(client.get(), client_hand.data(), client_hand.size()),
                  static_cast<ssize_t>(client_hand.size()));
    }
    // The sync tool looks at the file first, so the change it makes has a
    // time of its own.
    status_of(leftover);
    ASSERT_EQ(::setxattr(leftover.c_str(), "user.synced", "1", 1, 0), 0);
}

// A tracker edits a card in place and puts the times back, to the nanosecond.
void edit_in_place_and_put_the_time_back(const fs::path& leftover) {
    const struct stat before = status_of(leftover);
    const file_descriptor tracker(::open(leftover.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(tracker.valid());
    const std::string card = "Kh";
    const std::string content = read_bytes(leftover);
    ASSERT_EQ(
        ::pwrite(tracker.get(), card.data(), card.size(), static_cast<off_t>(content.find("Ah"))),
        2);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(tracker.get(), times), 0);
}

struct kill_case {
    const char* what;
    std::string moment;
    std::vector<std::string> faults;
    act_on_leftover act;  // on every leftover, or nothing
    // What a kept leftover holds after the next run; nothing where none may
    // stay.
    std::optional<std::string> kept;
};

void PrintTo(const kill_case& c, std::ostream* out) {
    *out << c.what;
}

const std::vector<std::string> no_unnamed_files = {"HAND_HISTORY_FAULT_NO_TMPFILE=1"};
const std::vector<std::string> no_exchange = {"HAND_HISTORY_FAULT_NO_TMPFILE=1",
                                              "HAND_HISTORY_FAULT_NO_EXCHANGE=1"};

class after_a_kill : public testing::TestWithParam<kill_case> {};

TEST_P(after_a_kill, the_next_run_removes_only_what_holds_nothing_but_the_programs_own_bytes) {
    const kill_case& c = GetParam();
    temporary_folder folder;
    const fs::path& here = folder.path();
    put_hand_history(here);
    run_killed_at(here, c.moment, c.faults);
    const std::vector<std::string> left = leftovers_in(here);
    ASSERT_FALSE(left.empty()) << "the kill at " << c.moment << " left nothing";
    for (const std::string& name : left) {
        ASSERT_TRUE(name.starts_with(".hand_history_repair-") && name.ends_with(".tmp")) << name;
        if (c.act) {
            c.act(here / name);
        }
    }

    const program_result next = test_support::run_program(here, "");

    EXPECT_EQ(next.exit_status, 0);
    const std::vector<std::string> after = leftovers_in(here);
    if (!c.kept) {
        EXPECT_EQ(after, std::vector<std::string>{}) << "left by the kill: " << joined(left);
    } else {
        ASSERT_EQ(after.size(), 1u) << joined(after);
        EXPECT_TRUE(after.front().ends_with(".kept")) << after.front();
        EXPECT_EQ(read_bytes(here / after.front()), *c.kept);
    }
    EXPECT_EQ(read_bytes(here / hand_history), repaired_hands());
}

std::string edited(std::string content) {
    content.replace(content.find("Ah"), 2, "Kh");
    return content;
}

INSTANTIATE_TEST_SUITE_P(
    moments, after_a_kill,
    testing::Values(
        kill_case{"the new file, named for the swap", repair_moments::exchange, {}, {}, {}},
        kill_case{"the old file, right after the exchange",
                  repair_moments::after_the_exchange,
                  {},
                  {},
                  {}},
        kill_case{"the old file, which a client then wrote into",
                  repair_moments::after_the_exchange,
                  {},
                  append_a_hand_then_tag,
                  old_hands() + client_hand},
        kill_case{"the old file, edited in place with its time put back",
                  repair_moments::after_the_exchange,
                  {},
                  edit_in_place_and_put_the_time_back,
                  edited(old_hands())},
        kill_case{"no unnamed files: the new file while it is written",
                  repair_moments::new_file_being_written,
                  no_unnamed_files,
                  {},
                  {}},
        kill_case{"no unnamed files: the new file, named for the swap",
                  repair_moments::exchange_without_unnamed_files,
                  no_unnamed_files,
                  {},
                  {}},
        kill_case{"no exchange: the new file and a second name of the old one",
                  repair_moments::rename_over_the_name,
                  no_exchange,
                  {},
                  {}},
        kill_case{"no exchange: the old file after the rename",
                  repair_moments::after_the_rename,
                  no_exchange,
                  {},
                  {}},
        kill_case{"no exchange: the old file after the rename, which a client then wrote into",
                  repair_moments::after_the_rename, no_exchange, append_a_hand_then_tag,
                  old_hands() + client_hand}),
    [](const testing::TestParamInfo<kill_case>& tested) {
        return "case_" + std::to_string(tested.index);
    });

// ---- Whose leftover, in whose folder ---------------------------------------------

TEST(posix_leftovers, every_leftover_goes_with_the_next_run_that_can_take_it_for_its_own) {
    // What a killed run leaves belongs to the hand history's owner. The
    // owner's next run removes it where the owner may remove names in the
    // folder, and so does the superuser's where nobody but the superuser
    // can put a name into it; in a shared folder the superuser's run leaves
    // another user's file alone (that user may have planted it), and the
    // owner's run removes it. Without root the tests run as a user, whose
    // own file it is.
    constexpr uid_t owner = 4321;
    const bool superuser = test_support::superuser();
    enum class runner { the_files_owner, the_superuser };
    const auto launch_of = [&](runner who) {
        program_launch launch;
        if (who == runner::the_files_owner && superuser) {
            launch.user = owner;
            launch.group = owner;
        }
        return launch;
    };
    struct whose_case {
        const char* what;
        runner killed_run;
        std::string moment;
        std::vector<std::string> faults;
        mode_t folder_mode;
        // In turn: each but the last leaves the leftover as it is; after the
        // last, nothing is left.
        std::vector<runner> next_runs;
    };
    const whose_case cases[] = {
        {"the owner's new file while it is written, no unnamed files",
         runner::the_files_owner,
         repair_moments::new_file_being_written,
         no_unnamed_files,
         0755,
         {runner::the_files_owner}},
        {"the superuser's run on the owner's file, in the superuser's own folder",
         runner::the_superuser,
         repair_moments::after_the_exchange,
         {},
         0755,
         {runner::the_superuser}},
        {"the same without an exchange, after the rename",
         runner::the_superuser,
         repair_moments::after_the_rename,
         no_exchange,
         0755,
         {runner::the_superuser}},
        {"the superuser's run on the owner's file, in a shared folder",
         runner::the_superuser,
         repair_moments::after_the_exchange,
         {},
         01777,
         {runner::the_superuser, runner::the_files_owner}},
    };
    for (const whose_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.killed_run == runner::the_superuser && !superuser) {
            continue;  // another user's file needs root
        }
        temporary_folder folder;
        const fs::path& here = folder.path();
        put_hand_history(here);
        ASSERT_EQ(::chmod(here.c_str(), c.folder_mode), 0);
        if (superuser) {
            ASSERT_EQ(::chown((here / hand_history).c_str(), owner, owner), 0);
            if (c.killed_run == runner::the_files_owner) {
                ASSERT_EQ(::chown(here.c_str(), owner, owner), 0);
            }
        }
        run_killed_at(here, c.moment, c.faults, launch_of(c.killed_run));
        const std::vector<std::string> left = leftovers_in(here);
        ASSERT_FALSE(left.empty()) << "the kill at " << c.moment << " left nothing";

        for (std::size_t next = 0; next < c.next_runs.size(); ++next) {
            const program_result result =
                test_support::run_program(here, launch_of(c.next_runs[next]));
            EXPECT_EQ(result.exit_status, 0);
            const bool last = next + 1 == c.next_runs.size();
            EXPECT_EQ(leftovers_in(here), last ? std::vector<std::string>{} : left)
                << "after next run " << next << "; left by the kill: " << joined(left);
        }
        EXPECT_EQ(read_bytes(here / hand_history), repaired_hands());
    }
}

TEST(posix_leftovers, a_hand_appended_while_the_next_run_looks_at_a_leftover_is_kept) {
    // The next run looks at the leftover's size, then opens it and takes its
    // lease: a client that appends a hand in between must not lose it.
    temporary_folder folder;
    const fs::path& here = folder.path();
    put_hand_history(here);
    run_killed_at(here, repair_moments::after_the_exchange);
    const std::vector<std::string> left = leftovers_in(here);
    ASSERT_EQ(left.size(), 1u) << joined(left);
    held_program program(here, {repair_moments::lease_on_a_leftover});
    ASSERT_TRUE(program.wait_until_held());
    EXPECT_EQ(test_support::wait_for(open_in_another_process(here / left.front(), client_hand)), 0);
    program.go_on();
    program.finish();

    const std::vector<std::string> after = leftovers_in(here);
    ASSERT_EQ(after.size(), 1u) << joined(after);
    EXPECT_TRUE(after.front().ends_with(".kept")) << after.front();
    EXPECT_EQ(read_bytes(here / after.front()), old_hands() + client_hand);
    EXPECT_EQ(read_bytes(here / hand_history), repaired_hands());
}

TEST(posix_leftovers, a_new_file_that_a_client_opened_as_the_swap_was_undone_is_kept_after_a_kill) {
    temporary_folder folder;
    const fs::path& here = folder.path();
    const fs::path file = here / hand_history;
    put_hand_history(here);
    const ino_t old_inode = status_of(file).st_ino;
    // After the last check a tracker opens the old file, so the swap will be
    // undone; before the undo a client opens the name, which leads to the new
    // file then, and waits for its lease. The run is killed right after the
    // undo: the client's hand goes into the new file, under its temporary
    // name by then.
    held_program program(
        here, {repair_moments::after_the_last_check, repair_moments::after_undoing_the_exchange});
    ASSERT_TRUE(program.wait_until_held());
    const pid_t tracker = open_in_another_process(file, "");
    ASSERT_TRUE(wait_for_lease_breaking_on(old_inode));
    program.go_on();
    ASSERT_TRUE(program.wait_until_held(1));
    // Undone: the old file is back under the name.
    ASSERT_EQ(status_of(file).st_ino, old_inode);
    const std::vector<std::string> left = leftovers_in(here);
    ASSERT_EQ(left.size(), 1u) << joined(left);
    const ino_t new_inode = status_of(here / left.front()).st_ino;
    ::kill(program.pid(), SIGKILL);
    program.finish();
    EXPECT_EQ(test_support::wait_for(tracker), 0);
    const pid_t client = open_in_another_process(here / left.front(), client_hand);
    EXPECT_EQ(test_support::wait_for(client), 0);
    ASSERT_EQ(status_of(here / left.front()).st_ino, new_inode);

    test_support::run_program(here, "");

    const std::vector<std::string> after = leftovers_in(here);
    ASSERT_EQ(after.size(), 1u) << joined(after);
    EXPECT_TRUE(after.front().ends_with(".kept")) << after.front();
    EXPECT_EQ(read_bytes(here / after.front()), repaired_hands() + client_hand);
    EXPECT_EQ(read_bytes(file), repaired_hands());
}

// ---- Names that only fit the pattern ---------------------------------------------

// The calls of a logged run that name `leaf`, each as its point name.
std::vector<std::string> calls_naming(const std::string& log, const std::string& leaf) {
    std::vector<std::string> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"" + leaf + "\"") != std::string::npos) {
            calls.push_back(line.substr(0, line.find('#')));
        }
    }
    return calls;
}

TEST(posix_leftovers, names_that_only_fit_the_pattern_are_left_alone_after_one_look) {
    temporary_folder folder;
    const fs::path& here = folder.path();
    put_hand_history(here);
    write_bytes(here / "other.txt", old_hands());
    const std::string random = "0123456789abcdef";
    const std::string a_record = "-1-2-3-4-5-6";
    // A user's own files, whose names happen to fit (one as an older version
    // of the program named its files); second names of a hand history, one
    // with its inode in the name as that older version wrote it, one whose
    // record is of other files; a user's file with no permission bits that
    // has another name.
    const std::string others_inode = [&] {
        std::ostringstream text;
        text << std::hex << status_of(here / "other.txt").st_ino;
        return text.str();
    }();
    std::ostringstream size;
    size << std::hex << old_hands().size();
    const std::vector<std::string> planted = {
        ".hand_history_repair-" + random + a_record + ".tmp",
        ".hand_history_repair-" + random + "-1.tmp",
        ".hand_history_repair-" + random + "-" + others_inode + ".tmp",
        ".hand_history_repair-fedcba9876543210-ffffffff-" + size.str() +
            "-0123456789abcdef-1-2-3.tmp",
        ".hand_history_repair-" + random + ".tmp",
    };
    write_bytes(here / planted[0], "a user's own notes\n");
    write_bytes(here / planted[1], "a user's own notes\n");
    fs::create_hard_link(here / "other.txt", here / planted[2]);
    fs::create_hard_link(here / "other.txt", here / planted[3]);
    write_bytes(here / planted[4], "");
    fs::create_hard_link(here / planted[4], here / "a-second-name");
    fs::permissions(here / planted[4], fs::perms::none);
    // Another program keeps every other one open all the while, as another
    // user's may.
    test_support::pipe_ends stop = test_support::new_pipe();
    const pid_t holder = ::fork();
    if (holder == 0) {
        stop.writing = file_descriptor();
        for (std::size_t held = 0; held < planted.size(); held += 2) {
            ::open((here / planted[held]).c_str(), O_RDONLY);
        }
        char nothing = 0;
        (void)!::read(stop.reading.get(), &nothing, 1);
        ::_exit(0);
    }
    stop.reading = file_descriptor();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const temporary_folder logs;
    const fs::path log = logs.path() / "calls.log";
    program_launch logged;
    logged.inject_faults = true;
    logged.environment.push_back("HAND_HISTORY_FAULT_LOG=" + log.string());

    const program_result result = test_support::run_program(here, logged);
    stop.writing = file_descriptor();
    test_support::wait_for(holder);

    EXPECT_EQ(read_bytes(here / hand_history), repaired_hands());
    for (const std::string& name : planted) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::exists(here / name));
        // At most one look at the name alone: never opened, never leased.
        const std::vector<std::string> calls = calls_naming(read_bytes(log), name);
        EXPECT_TRUE(calls.empty() || calls == std::vector<std::string>{"fstatat"})
            << testing::PrintToString(calls);
    }
    EXPECT_EQ(read_bytes(here / planted[0]), "a user's own notes\n");
    EXPECT_EQ(read_bytes(here / planted[2]), old_hands());
}

// ---- Planted names ---------------------------------------------------------------------

// A file of `size` bytes, a hole but for its first line, planted under a name
// that records its own inode as the old file of a swap, with `recorded_size`
// and a digest that does not fit; the name.
std::string plant(const fs::path& folder, std::uint64_t size, std::uint64_t recorded_size) {
    const fs::path planting = folder / "planting";
    write_bytes(planting, "planted\n");
    fs::resize_file(planting, size);
    std::ostringstream name;
    name << std::hex << ".hand_history_repair-0123456789abcdef-" << status_of(planting).st_ino
         << "-" << recorded_size << "-0123456789abcdef-1-2-3.tmp";
    fs::rename(planting, folder / name.str());
    return name.str();
}

// What a logged run did to the file named `leaf`: the bytes it read of it and
// the leases it tried on it.
struct work_on_a_file {
    std::uint64_t bytes_read = 0;
    int leases_tried = 0;
};

work_on_a_file work_on(const std::string& log, const std::string& leaf) {
    work_on_a_file work;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("/" + leaf + "\"") == std::string::npos) {
            continue;
        }
        const std::string call = line.substr(0, line.find('#'));
        const std::size_t result = line.rfind("=> ");
        if ((call == "read" || call.starts_with("pread")) && result != std::string::npos) {
            work.bytes_read += std::stoull(line.substr(result + 3));
        }
        if (call == "fcntl(F_SETLEASE)" && line.find("F_WRLCK") != std::string::npos) {
            ++work.leases_tried;
        }
    }
    return work;
}

TEST(posix_leftovers, a_planted_name_costs_no_more_than_its_recorded_size) {
    // Anybody who may write the folder (a shared sticky one, say) can plant a
    // name that records the file's own inode: the run compares the size
    // before it reads a byte, never reads past the recorded size, and does
    // not wait for a file in use. Another user's file in such a folder it
    // does not read at all, nor lease or rename: a run by the superuser
    // would otherwise read whatever size that user recorded. In a folder
    // that nobody but the superuser may write, only the superuser's own run
    // could have left it there.
    constexpr std::uint64_t huge = std::uint64_t{16} << 30;
    constexpr std::uint64_t small = 4096;
    constexpr mode_t private_folder = 0700;
    constexpr mode_t shared_folder = 01777;
    struct planted_case {
        const char* what;
        std::uint64_t size;
        std::uint64_t recorded_size;
        bool held_open;
        bool another_users;
        mode_t folder_mode;
        bool kept;  // under a kept name; otherwise left under its name
        std::uint64_t bytes_read;
    };
    const planted_case cases[] = {
        {"16 GiB of hole, 4 KiB recorded", huge, small, false, false, private_folder, true, 0},
        {"4 KiB, 16 GiB recorded", small, huge, false, false, private_folder, true, 0},
        {"the recorded size, another digest", small, small, false, false, private_folder, true,
         small},
        {"the recorded size, kept open by its planter", small, small, true, false, private_folder,
         false, 0},
        {"another user's in a shared folder, 16 GiB of hole, its size recorded", huge, huge, false,
         true, shared_folder, false, 0},
        {"another user's in the superuser's own folder, the recorded size, another digest", small,
         small, false, true, private_folder, true, small},
    };
    for (const planted_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.another_users && !test_support::superuser()) {
            continue;  // only the superuser's run could read it
        }
        temporary_folder folder;
        const fs::path& here = folder.path();
        ASSERT_EQ(::chmod(here.c_str(), c.folder_mode), 0);
        put_hand_history(here);
        const std::string name = plant(here, c.size, c.recorded_size);
        const ino_t planted_inode = status_of(here / name).st_ino;
        if (c.another_users) {
            ASSERT_EQ(::chown((here / name).c_str(), 4321, 4321), 0);
        }
        test_support::pipe_ends stop = test_support::new_pipe();
        pid_t holder = -1;
        if (c.held_open) {
            test_support::pipe_ends ready = test_support::new_pipe();
            holder = ::fork();
            if (holder == 0) {
                stop.writing = file_descriptor();
                const int held = ::open((here / name).c_str(), O_RDONLY);
                (void)!::write(ready.writing.get(), "!", 1);
                char nothing = 0;
                (void)!::read(stop.reading.get(), &nothing, 1);
                ::_exit(held >= 0 ? 0 : 1);
            }
            ready.writing = file_descriptor();
            char answer = 0;
            ASSERT_EQ(::read(ready.reading.get(), &answer, 1), 1);
        }
        const temporary_folder logs;
        const fs::path log = logs.path() / "calls.log";
        program_launch logged;
        logged.inject_faults = true;
        logged.environment.push_back("HAND_HISTORY_FAULT_LOG=" + log.string());

        const program_result result = test_support::run_program(here, logged);
        stop.writing = file_descriptor();
        if (holder > 0) {
            test_support::wait_for(holder);
        }

        EXPECT_EQ(result.output,
                  done_line(std::string(hand_history)) + std::string(closing_prompt));
        const std::vector<std::string> after = leftovers_in(here);
        ASSERT_EQ(after.size(), 1u) << joined(after);
        EXPECT_EQ(after.front().ends_with(".kept"), c.kept) << after.front();
        EXPECT_EQ(status_of(here / after.front()).st_ino, planted_inode);
        const work_on_a_file work = work_on(read_bytes(log), name);
        EXPECT_EQ(work.bytes_read, c.bytes_read);
        // Another user's in a shared folder: looked at, nothing more.
        EXPECT_LE(work.leases_tried, c.another_users && c.folder_mode == shared_folder ? 0 : 1);
    }
}

TEST(posix_leftovers, an_interruption_during_the_clean_up_ends_the_run_before_any_repair) {
    temporary_folder folder;
    const fs::path& here = folder.path();
    put_hand_history(here);
    const std::uint64_t size = std::uint64_t{1} << 30;
    const std::string name = plant(here, size, size);
    const temporary_folder logs;
    const fs::path log = logs.path() / "calls.log";
    program_launch launch;
    launch.inject_faults = true;
    launch.environment = {"HAND_HISTORY_FAULT_LOG=" + log.string(),
                          "HAND_HISTORY_FAULT_SIGNAL=after:pread#1:" + std::to_string(SIGTERM)};

    const program_result result = test_support::run_program(here, launch);

    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(read_bytes(here / hand_history), old_hands());
    EXPECT_EQ(leftovers_in(here), std::vector<std::string>{name});
    // The read stopped at the piece in work when the signal came.
    EXPECT_LE(work_on(read_bytes(log), name).bytes_read, std::uint64_t{64} << 10);
}

// ---- Other runs ------------------------------------------------------------------------

// The opens of a logged run (as places too) of a file named one of `leaves`,
// or of anything through /proc/self/fd, where any of them may be reopened.
std::vector<std::string> opens_of_any(const std::string& log,
                                      const std::vector<std::string>& leaves) {
    std::vector<std::string> opens;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const bool names_one = std::any_of(leaves.begin(), leaves.end(), [&](auto& leaf) {
            return line.find("\"" + leaf + "\"") != std::string::npos;
        });
        if (line.starts_with("open") &&
            (names_one || line.find("\"/proc/self/fd/") != std::string::npos)) {
            opens.push_back(line);
        }
    }
    return opens;
}

TEST(posix_leftovers, a_run_leaves_the_files_of_another_run_in_its_swap_alone) {
    // A second run in the folder, in this PID namespace or another one (a
    // sandbox or a container sharing the folder, which sees no lock or lease
    // of the first run's in its /proc), never opens a file of the first
    // run's swap: that open would break the first run's lease.
    struct concurrent_case {
        const char* what;
        const char* first_run_held_at;
        std::vector<std::string> faults;
        bool on_bindfs = false;
        bool in_another_pid_namespace = false;
    };
    const concurrent_case cases[] = {
        {"names exchanged", repair_moments::after_the_exchange, {}},
        {"no exchange, no unnamed files", repair_moments::after_the_rename, no_exchange},
        {"bindfs", repair_moments::after_the_rename, {}, true},
        {"names exchanged, the second run in another PID namespace",
         repair_moments::after_the_exchange,
         {},
         false,
         true},
        {"no exchange, the second run in another PID namespace", repair_moments::after_the_rename,
         no_exchange, false, true},
    };
    for (const concurrent_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.in_another_pid_namespace && !test_support::superuser()) {
            std::cout << "not checked from another PID namespace: making one needs root\n";
            continue;
        }
        temporary_folder folder;
        fs::path here = folder.path();
        fs::path stored = here;
        std::optional<test_support::mounted_file_system> fuse;
        if (c.on_bindfs) {
            fuse.emplace(test_support::mounted_file_system::kind::fuse, folder.path() / "fuse");
            if (!fuse->mounted()) {
                std::cout
                    << "not checked on bindfs: mounting it needs root, /dev/fuse and bindfs\n";
                continue;
            }
            here = folder.path() / "fuse";
            stored = fuse->stored_in();
        }
        put_hand_history(here);
        program_launch first;
        first.environment.insert(first.environment.end(), c.faults.begin(), c.faults.end());
        held_program first_run(here, {c.first_run_held_at}, first);
        ASSERT_TRUE(first_run.wait_until_held());
        const std::vector<std::string> in_the_swap = leftovers_in(stored);
        ASSERT_FALSE(in_the_swap.empty());

        const temporary_folder logs;
        const fs::path log = logs.path() / "calls.log";
        program_launch second;
        second.inject_faults = true;
        second.environment = c.faults;
        second.environment.push_back("HAND_HISTORY_FAULT_LOG=" + log.string());
        second.in_a_pid_namespace_of_its_own = c.in_another_pid_namespace;
        const program_result second_result = test_support::run_program(here, second);
        EXPECT_EQ(second_result.output, error_line(hand_history) + std::string(closing_prompt));
        EXPECT_EQ(leftovers_in(stored), in_the_swap);
        std::vector<std::string> files_of_the_swap = in_the_swap;
        files_of_the_swap.emplace_back(hand_history);
        EXPECT_EQ(opens_of_any(read_bytes(log), files_of_the_swap), std::vector<std::string>{});
        first_run.go_on();
        const program_result first_result = first_run.finish();

        EXPECT_EQ(first_result.output, done_line(hand_history) + std::string(closing_prompt));
        EXPECT_EQ(read_bytes(stored / hand_history), repaired_hands());
        EXPECT_EQ(leftovers_in(stored), std::vector<std::string>{});
    }
}

TEST(posix_leftovers, a_run_through_a_link_leaves_the_file_of_another_runs_swap_alone) {
    // The second run works in another folder, through a link to the file that
    // the first run is swapping: it may look at that file as a place to find
    // its folder, but neither reads it nor asks for it ahead, as either open
    // would break the first run's lease.
    temporary_folder folder;
    const fs::path first_folder = folder.path() / "first";
    const fs::path second_folder = folder.path() / "second";
    fs::create_directories(first_folder);
    fs::create_directories(second_folder);
    put_hand_history(first_folder);
    fs::create_symlink(first_folder / hand_history, second_folder / "linked.txt");
    held_program first_run(first_folder, {repair_moments::after_the_exchange});
    ASSERT_TRUE(first_run.wait_until_held());

    const temporary_folder logs;
    const fs::path log = logs.path() / "calls.log";
    program_launch second;
    second.inject_faults = true;
    second.environment = {"HAND_HISTORY_FAULT_LOG=" + log.string()};
    const program_result second_result = test_support::run_program(second_folder, second);
    std::vector<std::string> opens;
    for (const std::string& open : opens_of_any(read_bytes(log), {std::string(hand_history)})) {
        if (open.find("O_PATH") == std::string::npos) {
            opens.push_back(open);
        }
    }
    const program_result first_result = first_run.finish();

    EXPECT_EQ(second_result.output, error_line("linked.txt") + std::string(closing_prompt));
    EXPECT_EQ(opens, std::vector<std::string>{});
    EXPECT_EQ(first_result.output, done_line(hand_history) + std::string(closing_prompt));
    EXPECT_EQ(read_bytes(first_folder / hand_history), repaired_hands());
    EXPECT_EQ(leftovers_in(first_folder), std::vector<std::string>{});
}

// ---- Links ---------------------------------------------------------------------------------

TEST(posix_leftovers, what_a_kill_leaves_beside_the_file_a_link_leads_to_is_removed_by_a_next_run) {
    temporary_folder folder;
    const fs::path user = folder.path() / "user";
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directories(user);
    fs::create_directories(elsewhere);
    put_hand_history(elsewhere);
    fs::create_symlink("../elsewhere/" + std::string(hand_history), user / "a.txt");
    run_killed_at(user, repair_moments::after_the_exchange);
    ASSERT_FALSE(leftovers_in(elsewhere).empty());

    const program_result next = test_support::run_program(user, "");

    EXPECT_EQ(next.exit_status, 0);
    EXPECT_EQ(leftovers_in(elsewhere), std::vector<std::string>{});
    EXPECT_EQ(read_bytes(elsewhere / hand_history), repaired_hands());
    EXPECT_EQ(listing_of(user), std::vector<std::string>{"a.txt"});
}

// ---- What another program changed in the moment of the swap ------------------------

TEST(posix_leftovers, a_change_made_to_the_new_file_under_its_name_stays_beside_one_of_the_old) {
    temporary_folder folder;
    const fs::path& here = folder.path();
    const fs::path file = here / hand_history;
    put_hand_history(here);
    const ino_t old_inode = status_of(file).st_ino;
    held_program program(here, {repair_moments::after_the_exchange});
    ASSERT_TRUE(program.wait_until_held());
    // The old file, under its temporary name now, gets an attribute; the new
    // one, under the name, a mode of its own.
    std::string old_name;
    for (const std::string& name : leftovers_in(here)) {
        if (status_of(here / name).st_ino == old_inode) {
            old_name = name;
        }
    }
    ASSERT_FALSE(old_name.empty());
    ASSERT_EQ(::setxattr((here / old_name).c_str(), "user.tracker", "seen", 4, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    program.go_on();
    const program_result result = program.finish();

    EXPECT_EQ(result.output, done_line(hand_history) + std::string(closing_prompt));
    EXPECT_EQ(read_bytes(file), repaired_hands());
    EXPECT_EQ(status_of(file).st_mode & 07777, 0600u);
    EXPECT_EQ(test_support::extended_attribute_of(file, "user.tracker"), "seen");
}

}  // namespace
}  // namespace end_to_end
