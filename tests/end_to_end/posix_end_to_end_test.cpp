// End-to-end cases that only Linux has: links, pipes, permission bits,
// ownership and a real terminal.

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/end_to_end.h"
#include "tests/support/posix_program.h"

namespace end_to_end {
namespace {

using test_support::program_launch;
using test_support::run_program;
using test_support::status_of;
using test_support::temporary_folder;

TEST(posix_end_to_end, a_link_stays_a_link_and_what_cannot_be_read_is_passed_over) {
    temporary_folder folder;
    const fs::path& here = folder.path();
    const std::string hand = repairable_hand();
    fs::create_directory(here / "real");
    write_bytes(here / "real" / "hands.log", hand);
    fs::create_symlink("real/hands.log", here / "link.txt");
    fs::create_symlink("nowhere/at/all", here / "dangling.txt");
    ASSERT_EQ(::mkfifo((here / "pipe.txt").c_str(), 0644), 0);
    write_bytes(here / "no-permissions.txt", hand);
    ::chmod((here / "no-permissions.txt").c_str(), 0);
    write_bytes(here / "last.txt", hand);

    // A named pipe must not make the program wait for a writer.
    const test_support::program_result result = run_program(here, "\n");

    EXPECT_TRUE(fs::is_symlink(here / "link.txt"));
    EXPECT_EQ(fs::read_symlink(here / "link.txt"), "real/hands.log");
    EXPECT_EQ(read_bytes(here / "real" / "hands.log"), repaired(hand, "Hero", "$10"));
    EXPECT_EQ(read_bytes(here / "last.txt"), repaired(hand, "Hero", "$10"));
    ::chmod((here / "no-permissions.txt").c_str(), 0644);
    EXPECT_EQ(read_bytes(here / "no-permissions.txt"), hand);
    std::vector<std::string> expected_status_lines;
    for (const std::string& name : listing_of(here)) {
        if (name == "link.txt" || name == "last.txt") {
            expected_status_lines.push_back(done_line(name));
        } else if (name != "real") {
            expected_status_lines.push_back(error_line(name));
        }
    }
    EXPECT_EQ(report_of(result.output).status_lines, expected_status_lines);
    EXPECT_EQ(listing_of(here / "real"), std::vector<std::string>{"hands.log"});
}

TEST(posix_end_to_end, a_rewritten_file_keeps_its_permissions_and_owner) {
    temporary_folder folder;
    const fs::path file = folder.path() / "hands.txt";
    write_bytes(file, repairable_hand());
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    const bool superuser = ::geteuid() == 0;
    if (superuser) {
        ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);
    }
    const struct stat before = status_of(file);

    run_program(folder.path(), "\n");

    const struct stat after = status_of(file);
    EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST(posix_end_to_end, names_are_shown_byte_for_byte_when_output_is_not_a_terminal) {
    temporary_folder folder;
    const std::string name = "odd \x1b[31m\xFF\xFE name\n.txt";
    write_bytes(folder.path() / name, repairable_hand());
    const test_support::program_result result = run_program(folder.path(), "\n");
    EXPECT_EQ(result.output, done_line(name) + std::string(prompt));
}

TEST(posix_end_to_end, output_that_nobody_reads_does_not_stop_the_run) {
    temporary_folder folder;
    for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
        write_bytes(folder.path() / name, repairable_hand());
    }
    program_launch nobody_reads;
    nobody_reads.output = program_launch::output_kind::unread;

    const test_support::program_result result =
        test_support::run_program(folder.path(), nobody_reads);

    EXPECT_EQ(result.exit_status, 0);
    for (const char* name : {"1.txt", "2.txt", "3.txt"}) {
        EXPECT_EQ(read_bytes(folder.path() / name), repaired(repairable_hand(), "Hero", "$10"));
    }
}

TEST(posix_end_to_end, on_a_terminal_status_lines_are_coloured_and_names_cannot_send_commands) {
    temporary_folder folder;
    write_bytes(folder.path() / "a.txt", repairable_hand());
    // C0 controls (an escape sequence), the 8-bit CSI and NEL of C1 in UTF-8,
    // and bytes that are not UTF-8 at all (a raw 8-bit CSI among them).
    write_bytes(folder.path() /
                    "b\x1b]0;x\x07 \xC2\x9B"
                    "2J\xC2\x85 \x9B"
                    "2J\xFF.txt",
                "nothing here\n");

    program_launch on_terminal;
    on_terminal.input = "\n";
    on_terminal.output = program_launch::output_kind::terminal;
    const test_support::program_result result =
        test_support::run_program(folder.path(), on_terminal);
    EXPECT_EQ(result.exit_status, 0);
    const std::string& shown = result.output;

    // The terminal turns each line feed into a carriage return and a line feed.
    std::string expected;
    for (const std::string& name : listing_of(folder.path())) {
        expected += name == "a.txt"
                        ? "\x1b[97;42mФайл a.txt исправлен\x1b[0m\r\n"
                        : "\x1b[97;41mВ файле b?]0;x? ?2J? ?2J?.txt ничего не найдено\x1b[0m\r\n";
    }
    expected += prompt;
    EXPECT_EQ(shown.substr(0, expected.size()), expected);
}

}  // namespace
}  // namespace end_to_end
