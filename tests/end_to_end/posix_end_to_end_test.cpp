// End-to-end cases that only Linux has: links, pipes and devices, permission
// bits, ownership, long paths, limits and a real terminal.

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tests/support/end_to_end.h"
#include "tests/support/posix_program.h"

namespace end_to_end {
namespace {

using test_support::file_descriptor;
using test_support::program_launch;
using test_support::run_program;
using test_support::status_of;
using test_support::superuser;
using test_support::temporary_folder;

// Whether the program opened the file `watched` (opening it only as a place,
// O_PATH, does not count) while `run` ran.
template <typename action>
bool opened_while(const fs::path& watched, const action& run) {
    const file_descriptor notifications(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    EXPECT_GE(::inotify_add_watch(notifications.get(), watched.c_str(), IN_OPEN), 0) << watched;
    run();
    char events[4096];
    return ::read(notifications.get(), events, sizeof events) > 0;
}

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
    EXPECT_EQ(result.output, done_line(name) + std::string(closing_prompt));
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
    // A right-to-left override, with which "c<RLO>txt.exe.txt" would show as
    // "ctxt.exe.txt" reversed in part: a name passing for another.
    write_bytes(folder.path() / "c\xE2\x80\xAEtxt.exe.txt", "nothing here\n");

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
        expected += name == "a.txt" ? "\x1b[97;42mФайл a.txt исправлен\x1b[0m\r\n"
                    : name[0] == 'b'
                        ? "\x1b[97;41mВ файле b?]0;x? ?2J? ?2J?.txt ничего не найдено"
                          "\x1b[0m\r\n"
                        : "\x1b[97;41mВ файле c?txt.exe.txt ничего не найдено\x1b[0m\r\n";
    }
    expected += closing_prompt;
    EXPECT_EQ(shown.substr(0, expected.size()), expected);
}

}  // namespace
}  // namespace end_to_end

namespace end_to_end {
namespace {

TEST(posix_end_to_end, links_of_other_users_and_anything_but_regular_files_are_never_opened) {
    if (!superuser()) {
        GTEST_SKIP() << "links of another user and device files need root";
    }
    constexpr uid_t other_user = 4321;
    temporary_folder folder;
    const fs::path& here = folder.path();
    // A folder that another user may write to, as a shared download folder.
    fs::create_directory(here / "shared");
    ASSERT_EQ(::chmod((here / "shared").c_str(), 01777), 0);
    // Files of the superuser's elsewhere: hand histories with CR LF line ends,
    // which a repair on Linux would turn into LF.
    fs::create_directory(here / "private");
    const std::string hand = repairable_hand();
    write_bytes(here / "private" / "root-only.log", hand);
    ASSERT_EQ(::chmod((here / "private" / "root-only.log").c_str(), 0600), 0);
    write_bytes(here / "private" / "other-users.log", hand);
    ASSERT_EQ(::chown((here / "private" / "other-users.log").c_str(), other_user, other_user), 0);
    write_bytes(here / "private" / "superusers.log", hand);
    // A device (a copy of /dev/null) and a named pipe.
    ASSERT_EQ(::mknod((here / "private" / "device").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    ASSERT_EQ(::mkfifo((here / "private" / "pipe").c_str(), 0666), 0);
    const auto link_of = [&](const std::string& target, const std::string& name, uid_t owner) {
        fs::create_symlink(here / "private" / target, here / "shared" / name);
        ASSERT_EQ(::lchown((here / "shared" / name).c_str(), owner, owner), 0);
    };
    link_of("root-only.log", "planted.txt", other_user);
    link_of("other-users.log", "theirs.txt", other_user);
    link_of("superusers.log", "own.txt", 0);
    link_of("device", "device.txt", 0);
    link_of("pipe", "pipe.txt", 0);
    ASSERT_EQ(
        ::mknod((here / "shared" / "device-here.txt").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);

    test_support::program_result result;
    const bool device_opened = opened_while(here / "private" / "device", [&] {
        const bool pipe_opened = opened_while(here / "private" / "pipe", [&] {
            const bool device_here_opened = opened_while(here / "shared" / "device-here.txt", [&] {
                result = run_program(here / "shared", "\n");
            });
            EXPECT_FALSE(device_here_opened);
        });
        EXPECT_FALSE(pipe_opened);
    });
    EXPECT_FALSE(device_opened);

    // In a sticky folder that everybody may write, another user's link is
    // not followed at all, not even to that user's own file (the kernel's
    // rule for such folders, whatever the system's setting).
    EXPECT_EQ(read_bytes(here / "private" / "root-only.log"), hand);
    EXPECT_EQ(read_bytes(here / "private" / "other-users.log"), hand);
    EXPECT_EQ(read_bytes(here / "private" / "superusers.log"), repaired(hand, "Hero", "$10"));
    std::vector<std::string> expected_status_lines;
    for (const std::string& name : listing_of(here / "shared")) {
        expected_status_lines.push_back(name == "own.txt" ? done_line(name) : error_line(name));
    }
    EXPECT_EQ(report_of(result.output).status_lines, expected_status_lines);
}

TEST(posix_end_to_end, every_link_on_the_way_to_a_file_obeys_the_link_rules) {
    if (!superuser()) {
        GTEST_SKIP() << "links and files of other users need root";
    }
    constexpr uid_t alice = 4321;
    constexpr uid_t bob = 4322;
    temporary_folder folder;
    const fs::path& here = folder.path();
    const std::string hand = repairable_hand();
    const auto make_folder = [&](const char* name, uid_t owner, mode_t mode) {
        fs::create_directory(here / name);
        ASSERT_EQ(::chown((here / name).c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod((here / name).c_str(), mode), 0);
    };
    const auto make_file = [&](const char* name, uid_t owner) {
        write_bytes(here / name, hand);
        ASSERT_EQ(::chown((here / name).c_str(), owner, owner), 0);
    };
    const auto make_link = [&](const char* target, const char* name, uid_t owner) {
        fs::create_symlink(target, here / name);
        ASSERT_EQ(::lchown((here / name).c_str(), owner, owner), 0);
    };
    // The run's folder is alice's; alice keeps her hands in a folder of her own.
    make_folder("run", alice, 0755);
    make_folder("alice-private", alice, 0700);
    make_folder("alice", alice, 0755);
    make_folder("bob", bob, 0755);
    make_folder("root", 0, 0755);
    make_folder("shared", 0, 01777);
    make_file("alice-private/h3.txt", alice);
    make_file("alice-private/h4.txt", alice);
    make_file("bob/b.txt", bob);
    make_file("root/r.txt", 0);
    make_link("../alice-private", "bob/d", bob);
    make_link("../alice-private", "alice/a", alice);
    make_link("../bob", "shared/bd", bob);
    make_link("../root", "shared/rd", 0);
    struct link_case {
        const char* name;
        const char* target;
        uid_t owner;
        const char* file;
        bool repaired;
    };
    const link_case cases[] = {
        // Alice's link leads through bob's folder link, which bob pointed at
        // alice's private folder: a link of bob's to a file that is not his.
        {"through-bobs-link.txt", "../bob/d/h3.txt", alice, "alice-private/h3.txt", false},
        // A link of bob's in a sticky folder that everybody may write, though
        // it leads to bob's own file.
        {"through-the-shared-folder.txt", "../shared/bd/b.txt", 0, "bob/b.txt", false},
        // Links of alice's to alice's file, and the superuser's own.
        {"through-alices-link.txt", "../alice/a/h4.txt", alice, "alice-private/h4.txt", true},
        {"through-own-link.txt", "../shared/rd/r.txt", 0, "root/r.txt", true},
    };
    for (const link_case& c : cases) {
        make_link(c.target, (std::string("run/") + c.name).c_str(), c.owner);
    }

    const test_support::program_result result = run_program(here / "run", "\n");

    std::vector<std::string> expected_status_lines;
    for (const std::string& name : listing_of(here / "run")) {
        for (const link_case& c : cases) {
            if (name == c.name) {
                expected_status_lines.push_back(c.repaired ? done_line(name) : error_line(name));
                EXPECT_EQ(read_bytes(here / c.file),
                          c.repaired ? repaired(hand, "Hero", "$10") : hand)
                    << name;
                EXPECT_TRUE(fs::is_symlink(here / "run" / name)) << name;
            }
        }
    }
    EXPECT_EQ(report_of(result.output).status_lines, expected_status_lines);
    EXPECT_EQ(status_of(here / "alice-private/h4.txt").st_uid, alice);
}

TEST(posix_end_to_end, a_folder_whose_path_is_longer_than_path_max_is_no_obstacle) {
    temporary_folder folder;
    // Folders of 200-letter names, each made from its parent's descriptor,
    // until the whole path is longer than any path a call may be given.
    const std::string name(200, 'd');
    std::vector<file_descriptor> folders;
    folders.emplace_back(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path deep = folder.path();
    while (deep.native().size() <= PATH_MAX) {
        ASSERT_EQ(::mkdirat(folders.back().get(), name.c_str(), 0755), 0);
        folders.emplace_back(
            ::openat(folders.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        deep /= name;
    }
    const int deepest = folders.back().get();
    const std::string hand = repairable_hand();
    {
        const file_descriptor file(
            ::openat(deepest, "hands.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::write(file.get(), hand.data(), hand.size()), static_cast<ssize_t>(hand.size()));
    }

    const test_support::program_result result = run_program(deep, "\n");

    std::string content(4096, '\0');
    {
        const file_descriptor repaired_file(::openat(deepest, "hands.txt", O_RDONLY | O_CLOEXEC));
        content.resize(static_cast<std::size_t>(
            std::max<ssize_t>(::read(repaired_file.get(), content.data(), content.size()), 0)));
    }
    EXPECT_EQ(result.output, done_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(content, repaired(hand, "Hero", "$10"));
    // Removed from the bottom up, each from its parent's descriptor.
    ::unlinkat(deepest, "hands.txt", 0);
    while (folders.size() > 1) {
        folders.pop_back();
        ::unlinkat(folders.back().get(), name.c_str(), AT_REMOVEDIR);
    }
}

TEST(posix_end_to_end, a_file_size_limit_leaves_a_larger_file_alone_and_the_run_goes_on) {
    temporary_folder folder;
    std::string large = std::string(100'000, 'x') + "\n" + repairable_hand();
    write_bytes(folder.path() / "1-large.txt", large);
    write_bytes(folder.path() / "2-small.txt", repairable_hand());
    program_launch limited;
    limited.input = "\n";
    limited.file_size_limit = 50'000;

    const test_support::program_result result = run_program(folder.path(), limited);

    EXPECT_EQ(result.exit_status, 0) << "ended by signal " << result.signal;
    EXPECT_EQ(read_bytes(folder.path() / "1-large.txt"), large);
    EXPECT_EQ(read_bytes(folder.path() / "2-small.txt"),
              repaired(repairable_hand(), "Hero", "$10"));
    std::vector<std::string> expected_status_lines;
    for (const std::string& name : listing_of(folder.path())) {
        expected_status_lines.push_back(name == "1-large.txt" ? error_line(name) : done_line(name));
    }
    EXPECT_EQ(report_of(result.output).status_lines, expected_status_lines);
    EXPECT_EQ(listing_of(folder.path()).size(), 2u);
}

}  // namespace
}  // namespace end_to_end
