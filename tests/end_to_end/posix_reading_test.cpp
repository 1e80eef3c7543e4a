// Reading from the disk: a large file searched in pieces, and the next files
// asked for ahead of their turn where the reads wait for the disk (a file
// that changes between that and its turn is judged at its turn, as if it had
// not been asked for, and nothing of it is held meanwhile).

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "tests/support/end_to_end.h"
#include "tests/support/posix_program.h"
#include "tests/support/repair_moments.h"

namespace end_to_end {
namespace {

using test_support::held_moment;
using test_support::program_launch;
using test_support::running_program;
using test_support::temporary_folder;

// The descriptors that `pid` has open on `file`, by the paths they lead to.
std::vector<std::string> descriptors_on(pid_t pid, const fs::path& file) {
    std::vector<std::string> found;
    for (const fs::directory_entry& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(entry.path(), unreadable).string();
        if (target.starts_with(file.string())) {
            found.push_back(target);
        }
    }
    return found;
}

TEST(posix_read_ahead, a_file_that_changes_after_it_was_asked_for_is_judged_at_its_turn) {
    const std::string nothing_to_repair = "Seat 1: Hero ($50 in chips)\r\nHero: folds\r\n";
    const std::string hand = repairable_hand();
    const std::string refused = hand + "Villain collected $10 from pot\r\n";
    struct change_case {
        const char* what;
        std::string before;  // what the second file holds when the run begins
        std::function<void(const fs::path& file)> change;
        std::optional<std::string> after;  // what it holds after the run; nothing: gone
        bool repaired;
    };
    const change_case cases[] = {
        {"rewritten in place with a hand to repair", nothing_to_repair,
         [&](const fs::path& file) { write_bytes(file, hand); }, repaired(hand, "Hero", "$10"),
         true},
        {"rewritten in place so that the rule refuses it", hand,
         [&](const fs::path& file) { write_bytes(file, refused); }, refused, false},
        {"replaced by another file under its name", nothing_to_repair,
         [&](const fs::path& file) {
             write_bytes(file.string() + ".new", hand);
             fs::rename(file.string() + ".new", file);
         },
         repaired(hand, "Hero", "$10"), true},
        {"removed", hand, [](const fs::path& file) { fs::remove(file); }, std::nullopt, false},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        write_bytes(folder.path() / "a.txt", nothing_to_repair);
        write_bytes(folder.path() / "b.txt", nothing_to_repair);
        // The run takes them in the order of the listing.
        const std::vector<std::string> order = listing_of(folder.path());
        ASSERT_EQ(order.size(), 2u);
        const fs::path second = folder.path() / order[1];
        write_bytes(second, c.before);
        const held_moment asked_ahead(repair_moments::second_file_asked_ahead);
        const held_moment own_read(repair_moments::second_files_own_read_begins);
        program_launch launch;
        launch.environment.push_back("HAND_HISTORY_FAULT_NOT_CACHED=1");
        asked_ahead.add_to(launch);
        own_read.add_to(launch);

        running_program program(folder.path(), launch);
        ASSERT_TRUE(asked_ahead.wait_until_held(program))
            << "the second file was not asked for ahead of its turn";
        c.change(second);
        asked_ahead.go_on();
        ASSERT_TRUE(own_read.wait_until_held(program));
        // Between its request and its turn, nothing of the file is open.
        EXPECT_EQ(descriptors_on(program.pid(), second), std::vector<std::string>{});
        own_read.go_on();
        const test_support::program_result result = program.finish();

        EXPECT_EQ(result.output, error_line(order[0]) +
                                     (c.repaired ? done_line(order[1]) : error_line(order[1])) +
                                     std::string(test_support::closing_prompt));
        EXPECT_EQ(read_bytes(folder.path() / order[0]), nothing_to_repair);
        if (c.after) {
            EXPECT_EQ(read_bytes(second), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(second));
        }
        EXPECT_EQ(other_entries(folder.path(), order), std::vector<std::string>{});
    }
}

TEST(posix_read_ahead, each_file_is_asked_for_once_and_only_where_the_reads_wait_for_the_disk) {
    // In memory (the files were just written), nothing is asked ahead. Not
    // in memory, every file after the first is asked for exactly once, as
    // the window of files asked for moves on, and read at its own turn.
    struct asked_case {
        const char* what;
        bool in_memory;
    };
    for (const asked_case c : {asked_case{"in memory", true}, asked_case{"from the disk", false}}) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        for (int number = 0; number < 40; ++number) {
            write_bytes(folder.path() / ("hands " + std::to_string(number) + ".txt"),
                        "Seat 1: Hero ($50 in chips)\n");
        }
        const std::vector<std::string> order = listing_of(folder.path());
        const fs::path log = folder.path() / ".calls";
        program_launch launch;
        launch.inject_faults = true;
        launch.environment.push_back("HAND_HISTORY_FAULT_LOG=" + log.string());
        if (!c.in_memory) {
            launch.environment.push_back("HAND_HISTORY_FAULT_NOT_CACHED=1");
        }

        const test_support::program_result result =
            test_support::run_program(folder.path(), launch);

        ASSERT_EQ(report_of(result.output).status_lines.size(), order.size());
        std::map<std::string, int> asked;
        std::istringstream lines(read_bytes(log));
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("posix_fadvise#")) {
                const std::size_t name = line.find(folder.path().string() + "/");
                ASSERT_NE(name, std::string::npos) << line;
                const std::size_t begin = name + folder.path().string().size() + 1;
                ++asked[line.substr(begin, line.find('"', begin) - begin)];
            }
        }
        std::map<std::string, int> expected;
        if (!c.in_memory) {
            for (std::size_t file = 1; file < order.size(); ++file) {
                expected[order[file]] = 1;
            }
        }
        EXPECT_EQ(asked, expected);
    }
}

TEST(posix_reading, an_interruption_while_a_large_file_is_searched_abandons_it_at_once) {
    // 40 pieces without a marker: after the first piece from its start, the
    // signal comes, and no further piece is read.
    temporary_folder folder;
    const fs::path file = folder.path() / "large.txt";
    std::string content;
    while (content.size() < 10'000'000) {
        content += "Seat 1: Hero ($50 in chips)\r\nHero: folds\r\n";
    }
    write_bytes(file, content);
    const fs::path log = folder.path() / ".calls";
    program_launch launch;
    launch.inject_faults = true;
    launch.environment = {"HAND_HISTORY_FAULT_LOG=" + log.string(),
                          "HAND_HISTORY_FAULT_SIGNAL=after:read#1:" + std::to_string(SIGTERM)};

    const test_support::program_result result = test_support::run_program(folder.path(), launch);

    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.output, "");
    std::size_t bytes_read = 0;
    std::istringstream lines(read_bytes(log));
    for (std::string line; std::getline(lines, line);) {
        const bool a_read = line.starts_with("read#") || line.starts_with("preadv2#");
        if (a_read && line.find("large.txt") != std::string::npos) {
            bytes_read += std::stoul(line.substr(line.rfind("=> ") + 3));
        }
    }
    EXPECT_LT(bytes_read, content.size() / 10);
    EXPECT_EQ(read_bytes(file), content);
}

}  // namespace
}  // namespace end_to_end
