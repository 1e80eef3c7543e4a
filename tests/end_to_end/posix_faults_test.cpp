// The real program under faults: a full disk, kills part-way through a
// rewrite, a poker client appending while it runs, files that change under it,
// and hostile names and content. Nothing may be lost.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "tests/support/end_to_end.h"
#include "tests/support/posix_program.h"

namespace end_to_end {
namespace {

using test_support::file_descriptor;
using test_support::run_program;
using test_support::temporary_folder;

// Hands to fill a file: `count` ordinary ones, then one to repair, far enough
// below the last "collected" for the rule to take it.
std::string many_hands(std::size_t count) {
    std::string hands;
    for (std::size_t hand = 0; hand < count; ++hand) {
        hands.append("Room Hand #")
            .append(std::to_string(hand))
            .append(
                ": Hold'em No Limit ($0.25/$0.50)\r\n"
                "Seat 1: Hero ($50 in chips)\r\nHero: folds\r\n*** SUMMARY ***\r\n"
                "Total pot $1.50 | Rake $0\r\nSeat 2: Villain collected ($1.50)\r\n\r\n");
    }
    for (int line = 0; line < 10; ++line) {
        hands.append("Player").append(std::to_string(line)).append(": folds\r\n");
    }
    return hands + repairable_hand();
}

// Equality of large contents, without a diff of megabytes on failure.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    const auto difference =
        std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size()
           << " were expected, first difference at byte " << (difference.first - actual.begin());
}

std::vector<std::string> dot_files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const std::string& name : listing_of(folder)) {
        if (name.starts_with('.')) {
            names.push_back(name);
        }
    }
    return names;
}

TEST(faults, a_full_disk_leaves_the_old_file_whole_and_the_run_goes_on) {
    temporary_folder folder;
    const test_support::mounted_file_system disk(test_support::mounted_file_system::kind::tmpfs,
                                                 folder.path() / "disk", "1m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a small tmpfs needs root; the full-disk case is not run";
    }
    const fs::path here = folder.path() / "disk";
    const std::string big = many_hands(3300);  // about 600 KB of a 1 MB file system
    ASSERT_GT(big.size(), 550'000u);
    write_bytes(here / "big.txt", big);
    write_bytes(here / "small.txt", repairable_hand());

    const test_support::program_result result = run_program(here, "\n");

    EXPECT_TRUE(same_bytes(read_bytes(here / "big.txt"), big));
    EXPECT_EQ(read_bytes(here / "small.txt"), repaired(repairable_hand(), "Hero", "$10"));
    EXPECT_TRUE(dot_files_in(here).empty());
    std::vector<std::string> expected;
    for (const std::string& name : listing_of(here)) {
        expected.push_back(name == "big.txt" ? error_line(name) : done_line(name));
    }
    EXPECT_EQ(report_of(result.output).status_lines, expected);
}

TEST(faults, a_kill_or_a_signal_at_any_moment_leaves_each_file_old_or_new_and_nothing_else) {
    temporary_folder folder;
    const std::vector<std::string> names = {"1.txt", "2.txt", "3.txt", "4.txt"};
    const std::string original = many_hands(25'000);  // about 4.5 MB a file
    const std::string repaired_file = repaired(original, "Hero", "$10");
    const fs::file_time_type old_time = an_old_time();
    const auto restore_folder = [&] {
        for (const std::string& name : names) {
            write_bytes(folder.path() / name, original);
            fs::last_write_time(folder.path() / name, old_time);
        }
    };

    test_support::program_launch output_thrown_away;
    output_thrown_away.output = test_support::program_launch::output_kind::thrown_away;

    // How long a whole run takes, so that stops fall all over it.
    restore_folder();
    const auto start = std::chrono::steady_clock::now();
    test_support::run_program(folder.path(), output_thrown_away);
    const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    for (const std::string& name : names) {
        ASSERT_TRUE(same_bytes(read_bytes(folder.path() / name), repaired_file));
    }

    std::mt19937 random(20261215);
    struct stop_case {
        int signal_number;
        int trials;
    };
    // The sanitizers make every run several times slower: a quarter of the
    // stops there, at moments spread as widely (the swap matrix holds the
    // program at every single call in both builds).
#ifdef PROGRAM_BUILT_WITH_SANITIZERS
    constexpr int share = 4;
#else
    constexpr int share = 1;
#endif
    for (const stop_case stop : {stop_case{SIGKILL, 100 / share}, stop_case{SIGINT, 20 / share},
                                 stop_case{SIGTERM, 20 / share}, stop_case{SIGHUP, 20 / share}}) {
        int finished_before = 0;
        int files_new = 0;
        int kills_in_the_swap = 0;
        for (int trial = 0; trial < stop.trials; ++trial) {
            SCOPED_TRACE(std::string(strsignal(stop.signal_number)) + ", trial " +
                         std::to_string(trial));
            restore_folder();
            test_support::running_program program(folder.path(), output_thrown_away);
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<std::int64_t>(0, whole_run.count() * 3 / 2)(random)));
            ::kill(program.pid(), stop.signal_number);
            const test_support::program_result stopped = program.finish();

            // Nothing else in the folder, and in the order of the listing:
            // files done, then at most one file in work, then files untouched.
            // (A stable partition: the names keep the listing's order.)
            std::vector<std::string> listing = listing_of(folder.path());
            const auto left_behind =
                std::stable_partition(listing.begin(), listing.end(), [&](auto& name) {
                    return std::find(names.begin(), names.end(), name) != names.end();
                });
            ASSERT_EQ(left_behind - listing.begin(), static_cast<std::ptrdiff_t>(names.size()));
            // Linux cannot put an unnamed file in the place of a named one, so
            // the new file has a name for the few microseconds of the swap. A
            // kill in that very moment, and only then, leaves it or the old
            // file under that name: one whole copy, never the only one, which
            // the next run removes.
            ASSERT_LE(listing.end() - left_behind, stop.signal_number == SIGKILL ? 1 : 0);
            for (auto name = left_behind; name != listing.end(); ++name) {
                ASSERT_TRUE(name->starts_with(".hand_history_repair-") && name->ends_with(".tmp"))
                    << *name;
                const std::string content = read_bytes(folder.path() / *name);
                ASSERT_TRUE(content == original || content == repaired_file) << *name;
                ++kills_in_the_swap;
            }
            const bool copy_left = left_behind != listing.end();
            listing.erase(left_behind, listing.end());
            bool untouched_from_here = false;
            for (const std::string& name : listing) {
                const std::string content = read_bytes(folder.path() / name);
                ASSERT_TRUE(content == original || content == repaired_file) << name;
                if (untouched_from_here) {
                    ASSERT_TRUE(same_bytes(content, original)) << name;
                    ASSERT_EQ(fs::last_write_time(folder.path() / name), old_time) << name;
                }
                untouched_from_here = untouched_from_here || content == original;
                files_new += content == repaired_file;
            }
            const bool ended_by_the_signal = stopped.signal == stop.signal_number;
            const bool ran_to_its_end = stopped.exit_status == 0;
            ASSERT_TRUE(ended_by_the_signal || (ran_to_its_end && !untouched_from_here))
                << "exit status " << stopped.exit_status << ", signal " << stopped.signal;
            finished_before += ran_to_its_end;
            if (copy_left) {
                test_support::run_program(folder.path(), output_thrown_away);
                std::vector<std::string> after_the_next_run = listing_of(folder.path());
                std::sort(after_the_next_run.begin(), after_the_next_run.end());
                ASSERT_EQ(after_the_next_run, names) << "the copy stays after the next run";
            }
        }
        std::cout << stop.trials << " stops by " << strsignal(stop.signal_number) << " in runs of "
                  << whole_run.count() / 1000 << " ms: " << files_new << " of "
                  << stop.trials * static_cast<int>(names.size()) << " files repaired, "
                  << finished_before << " runs had ended before, " << kills_in_the_swap
                  << " left a copy from the moment of the swap\n";
    }
}

TEST(faults, not_one_byte_that_a_client_appends_while_the_program_runs_is_lost) {
    temporary_folder folder;
    const fs::path file = folder.path() / "today.txt";
    write_bytes(file, repairable_hand());

    // The client: every hand it appends has a cash-out to repair and a
    // numbered first line that a repair never touches.
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::thread client([&] {
        // Now and then a quick burst, mostly a pause about as long as a run.
        std::mt19937 random(20261215);
        std::uniform_int_distribution<int> pause(50, 4000);
        while (!stop) {
            const int number = appended;
            // Far enough below the last repaired hand for the rule to take it.
            std::string hand = "Client Hand #" + std::to_string(number) + ":\r\n";
            for (int line = 0; line < 10; ++line) {
                hand += "Player" + std::to_string(line) + ": folds\r\n";
            }
            hand += repairable_hand();
            const file_descriptor client_file(
                ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            ASSERT_TRUE(client_file.valid());
            ASSERT_EQ(::write(client_file.get(), hand.data(), hand.size()),
                      static_cast<ssize_t>(hand.size()));
            appended = number + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        }
    });
    const int runs = 150;
    int repaired_runs = 0;
    for (int run = 0; run < runs; ++run) {
        const test_support::program_result result = run_program(folder.path(), "\n");
        repaired_runs += result.output.starts_with(done_line("today.txt"));
    }
    stop = true;
    client.join();

    const std::string content = read_bytes(file);
    std::size_t position = 0;
    for (int number = 0; number < appended; ++number) {
        // Repaired files have the native line end, so the line end is left out.
        const std::string first_line = "Client Hand #" + std::to_string(number) + ":";
        const std::size_t found = content.find(first_line, position);
        ASSERT_NE(found, std::string::npos) << "hand " << number << " of " << appended << " lost";
        position = found + first_line.size();
    }
    EXPECT_TRUE(dot_files_in(folder.path()).empty());
    std::cout << runs << " runs while " << appended << " hands were appended: " << repaired_runs
              << " runs repaired the file, no hand lost\n";
}

TEST(faults, a_file_that_another_program_holds_open_is_left_alone) {
    temporary_folder folder;
    const std::string hand = repairable_hand();
    write_bytes(folder.path() / "open.txt", hand);
    write_bytes(folder.path() / "closed.txt", hand);
    // Another process opens the file, says so, and keeps it open.
    test_support::pipe_ends opened = test_support::new_pipe();
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int kept = ::open((folder.path() / "open.txt").c_str(), O_RDONLY);
        const char ready = kept >= 0 ? 'y' : 'n';
        (void)!::write(opened.writing.get(), &ready, 1);
        ::pause();
        ::_exit(0);
    }
    opened.writing = file_descriptor();
    char ready = 0;
    ASSERT_EQ(::read(opened.reading.get(), &ready, 1), 1);
    ASSERT_EQ(ready, 'y');

    const test_support::program_result result = run_program(folder.path(), "\n");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    EXPECT_EQ(read_bytes(folder.path() / "open.txt"), hand);
    EXPECT_EQ(read_bytes(folder.path() / "closed.txt"), repaired(hand, "Hero", "$10"));
    std::vector<std::string> expected;
    for (const std::string& name : listing_of(folder.path())) {
        expected.push_back(name == "open.txt" ? error_line(name) : done_line(name));
    }
    EXPECT_EQ(report_of(result.output).status_lines, expected);
}

TEST(faults, hostile_names_are_each_reported_once_and_the_run_goes_on) {
    temporary_folder folder;
    const std::string hand = repairable_hand();
    const std::vector<std::string> names = {"line\nfeed.txt",
                                            "invalid \xC3\x28 \xFF utf8.txt",
                                            std::string(251, 'n') + ".txt",
                                            "- starts with a dash.txt",
                                            "$(touch pwned).txt",
                                            "back\\slash *?.txt"};
    for (const std::string& name : names) {
        write_bytes(folder.path() / name, hand);
    }

    const test_support::program_result result = run_program(folder.path(), "\n");

    std::string expected;
    for (const std::string& name : listing_of(folder.path())) {
        expected += done_line(name);
        EXPECT_EQ(read_bytes(folder.path() / name), repaired(hand, "Hero", "$10"));
    }
    EXPECT_EQ(result.output, expected + std::string(closing_prompt));
    EXPECT_FALSE(fs::exists(folder.path() / "pwned"));
    EXPECT_EQ(listing_of(folder.path()).size(), names.size());
}

TEST(faults, hostile_content_gives_what_the_rule_says) {
    temporary_folder folder;
    const fs::path& here = folder.path();
    std::string nul_bytes = repairable_hand();
    nul_bytes.insert(0, std::string("\0\0\0", 3));
    nul_bytes.replace(nul_bytes.find("Board"), 5, std::string("Bo\0rd", 5));
    write_bytes(here / "nul-bytes.txt", nul_bytes);
    const std::string long_line = std::string(100 << 20, 'x') + "\r\n" + repairable_hand();
    write_bytes(here / "long-line.txt", long_line);
    write_bytes(here / "carriage-returns.txt", std::string(10 << 20, '\r'));
    std::string empty_lines(10'000'000, '\n');
    empty_lines += repairable_hand("Hero", "$10", "\n");
    write_bytes(here / "empty-lines.txt", empty_lines);
    write_bytes(
        here / "marker-cut.txt",
        "Hero cashed out the\r\nhand for $5\r\n*** SUMMARY ***\r\nTotal pot $10 | Rake $1\r\n");

    const test_support::program_result result = run_program(here, "\n");

    EXPECT_EQ(read_bytes(here / "nul-bytes.txt"), repaired(nul_bytes, "Hero", "$10"));
    EXPECT_TRUE(same_bytes(read_bytes(here / "long-line.txt"), repaired(long_line, "Hero", "$10")));
    EXPECT_TRUE(same_bytes(read_bytes(here / "carriage-returns.txt"), std::string(10 << 20, '\r')));
    EXPECT_TRUE(
        same_bytes(read_bytes(here / "empty-lines.txt"), repaired(empty_lines, "Hero", "$10")));
    std::string expected;
    for (const std::string& name : listing_of(here)) {
        const bool repairs = name != "carriage-returns.txt" && name != "marker-cut.txt";
        expected += repairs ? done_line(name) : error_line(name);
    }
    EXPECT_EQ(result.output, expected + std::string(closing_prompt));
}

}  // namespace
}  // namespace end_to_end
