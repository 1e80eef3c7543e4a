// A power cut at every moment of a run that changes what is on disk, on XFS,
// ext4 and btrfs, each on an image of its own in a private mount namespace.
//
// A logged run of 20 files, 5 of them to repair, names the moments: right
// before and right after each call that changes what is on disk (the flushes,
// links, renames, removals, the owner, mode, extended attributes and flags
// given to a new file). For each moment the program is held there, and the
// power is cut in one of two kinds: at once, or after another program flushed
// the whole file system (syncfs). XFS and ext4 are shut down without a flush
// of their log, as a power cut leaves them; btrfs, which has no such request,
// is copied as the image then holds it. Then the file system is mounted again
// (its log replayed), and the test checks that
// - every hand history holds its old content or its repaired one, whole, with
//   its owner, mode, ACL, extended attribute and flag;
// - nothing else is in the folder but names that a next run removes;
// - after a next run every hand history is repaired, with all it carries,
//   and nothing else is in the folder.
// Failing moments are gathered and reported together at the end.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "tests/support/end_to_end.h"
#include "tests/support/loop_file_system.h"
#include "tests/support/posix_program.h"

namespace end_to_end {
namespace {

using test_support::file_descriptor;
using test_support::held_program;
using test_support::image_file_system;
using test_support::loop_file_system;
using test_support::program_launch;

// ---- The folder ------------------------------------------------------------------

constexpr int files = 20;
constexpr int repairs = 5;
constexpr uid_t owner = 65534;
constexpr gid_t group = 65534;
const char* const tag_attribute = "user.tag";
const std::string tag_value = "imported";
const char* const acl_attribute = "system.posix_acl_access";

std::string name_of_file(int number) {
    std::string name = "hands-";
    return name.append(std::to_string(number)).append(".txt");
}

std::string pot_of(int number) {
    std::string pot = "$";
    return pot.append(std::to_string(number + 1));
}

bool to_repair(int number) {
    return number % (files / repairs) == 0;
}

std::string old_content_of(int number) {
    std::string plain = "Hand #";
    plain.append(std::to_string(number)).append("\nHero: folds\n");
    return to_repair(number) ? repairable_hand("Hero", pot_of(number), "\n") : plain;
}

std::string repaired_content_of(int number) {
    const std::string old_content = old_content_of(number);
    return to_repair(number) ? repaired(old_content, "Hero", pot_of(number)) : old_content;
}

const std::string& acl() {
    static const std::string list = test_support::access_control_list({{owner, 04}}, 06, 04, 0);
    return list;
}

// What a hand history to repair carries besides its bytes.
struct carried {
    mode_t mode = 0;
    int flags = 0;
};

// Puts a hand history to repair in place, with an owner, mode, ACL,
// attribute and flag of its own; what it then carries.
carried put_file_to_repair(const fs::path& folder, int number) {
    const fs::path file = folder / name_of_file(number);
    fs::remove(file);
    write_bytes(file, "");
    int flags = 0;
    {
        const file_descriptor opened(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        const int descriptor = opened.get();
        const bool done =
            opened.valid() && ::fchown(descriptor, owner, group) == 0 &&
            ::fchmod(descriptor, 0640) == 0 &&
            ::fsetxattr(descriptor, tag_attribute, tag_value.data(), tag_value.size(), 0) == 0 &&
            ::fsetxattr(descriptor, acl_attribute, acl().data(), acl().size(), 0) == 0 &&
            ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
        flags |= FS_NODUMP_FL;
        EXPECT_TRUE(done && ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0)
            << "giving " << file << " what it carries: " << std::strerror(errno);
        // The content last, as a poker client's last write leaves a file: its
        // modification time and change time alike.
        const std::string content = old_content_of(number);
        EXPECT_EQ(::write(descriptor, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
    }
    const struct stat status = test_support::status_of(file);
    return {status.st_mode & 07777, flags};
}

// Lays the folder out as it was before the first run: the hand histories to
// repair made anew, the others as they are, nothing else.
carried lay_out(const fs::path& folder) {
    std::set<std::string> wanted;
    carried what{};
    for (int number = 0; number < files; ++number) {
        wanted.insert(name_of_file(number));
        if (to_repair(number)) {
            what = put_file_to_repair(folder, number);
        } else if (!fs::exists(folder / name_of_file(number))) {
            write_bytes(folder / name_of_file(number), old_content_of(number));
        }
    }
    for (const std::string& name : listing_of(folder)) {
        if (!wanted.contains(name)) {
            fs::remove(folder / name);
        }
    }
    return what;
}

bool flush_file_system(const fs::path& folder) {
    const file_descriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return descriptor.valid() && ::syncfs(descriptor.get()) == 0;
}

// What is wrong with the folder: a hand history that is neither old nor new
// (`repaired_by_now`: new), whole, or lost what it carries; a name besides
// them other than one a next run removes (`nothing_else`: any name).
std::vector<std::string> problems_in(const fs::path& folder, const carried& expected,
                                     bool repaired_by_now, bool nothing_else) {
    std::vector<std::string> problems;
    for (int number = 0; number < files; ++number) {
        const fs::path file = folder / name_of_file(number);
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0) {
            problems.push_back(name_of_file(number) + " is gone");
            continue;
        }
        const std::string content = read_bytes(file);
        if (content != repaired_content_of(number) &&
            (repaired_by_now || content != old_content_of(number))) {
            problems.push_back(name_of_file(number) + " holds " + std::to_string(content.size()) +
                               " bytes, not the " + (repaired_by_now ? "" : "old or the ") +
                               "repaired content");
        }
        if (!to_repair(number)) {
            continue;
        }
        int flags = 0;
        ::ioctl(file_descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC)).get(), FS_IOC_GETFLAGS,
                &flags);
        if (status.st_uid != owner || status.st_gid != group ||
            (status.st_mode & 07777) != expected.mode || flags != expected.flags ||
            test_support::extended_attribute_of(file, tag_attribute) != tag_value ||
            test_support::extended_attribute_of(file, acl_attribute) != acl()) {
            problems.push_back(name_of_file(number) + " lost some of what it carries");
        }
    }
    for (const std::string& name : listing_of(folder)) {
        const bool hand_history = name.starts_with("hands-") && name.ends_with(".txt");
        const bool removed_by_a_next_run =
            name.starts_with(".hand_history_repair-") && name.ends_with(".tmp");
        if (!hand_history && (nothing_else || !removed_by_a_next_run)) {
            problems.push_back(name + " is there");
        }
    }
    return problems;
}

// ---- The moments ---------------------------------------------------------------------

// Whether a logged call changes what is on disk.
bool changes_the_disk(const std::string& call, const std::string& line) {
    static const std::set<std::string> calls = {"fsync",     "fdatasync",   "linkat", "renameat2",
                                                "renameat",  "unlinkat",    "fchown", "fchmod",
                                                "fsetxattr", "fremovexattr"};
    return calls.contains(call) ||
           (call == "ioctl" && (line.find("FS_IOC_SETFLAGS") != std::string::npos ||
                                line.find("FS_IOC_FSSETXATTR") != std::string::npos));
}

// Right before and right after each call of a logged run that changes what
// is on disk.
std::vector<std::string> moments_of(const std::string& log) {
    std::vector<std::string> moments;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::string point = line.substr(0, line.find(' '));
        if (changes_the_disk(point.substr(0, point.find('#')), line)) {
            moments.push_back("before:" + point);
            moments.push_back("after:" + point);
        }
    }
    return moments;
}

// ---- The test --------------------------------------------------------------------------

class posix_power_cut : public testing::TestWithParam<image_file_system> {};

TEST_P(posix_power_cut, at_every_moment_leaves_each_file_old_or_new_and_a_next_run_finishes) {
    const image_file_system type = GetParam();
    const std::string what = test_support::name_of(type);
    if (const std::optional<std::string> missing = test_support::why_not_available(type)) {
        GTEST_SKIP() << *missing << ": power cuts on " << what << " are not checked";
    }
    if (const std::optional<std::string> refused = test_support::enter_private_mount_namespace()) {
        GTEST_SKIP() << *refused << ": power cuts on " << what << " are not checked";
    }
    test_support::temporary_folder root;
    const test_support::image_folder images;
    ASSERT_FALSE(images.path().empty());
    // XFS takes no less than 300 MB; the image holds only what is written.
    loop_file_system mounted(type, images.path() / "a.img", root.path() / "mounted", 320ull << 20);
    ASSERT_FALSE(mounted.problem()) << *mounted.problem();
    const fs::path mount_point = root.path() / "mounted";
    const fs::path folder = mount_point / "hands";
    fs::create_directory(folder);
    // The owner's run reaches the folder, and may remove names in it.
    fs::permissions(root.path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(mount_point, fs::perms::others_exec, fs::perm_options::add);
    ASSERT_EQ(::chown(folder.c_str(), owner, group), 0);
    program_launch by_the_owner;
    by_the_owner.user = owner;
    by_the_owner.group = group;
    const carried expected = lay_out(folder);
    ASSERT_TRUE(flush_file_system(folder));

    // The logged run that names the moments; it must repair the files.
    const fs::path log = root.path() / "calls.log";
    program_launch logging;
    logging.inject_faults = true;
    logging.environment.push_back("HAND_HISTORY_FAULT_LOG=" + log.string());
    test_support::run_program(folder, logging);
    ASSERT_EQ(problems_in(folder, expected, true, true), std::vector<std::string>{});
    const std::vector<std::string> all_moments = moments_of(read_bytes(log));
    ASSERT_FALSE(all_moments.empty()) << read_bytes(log);

    // Under the sanitizers every run is slower by far: every fourth moment
    // there, a fixed sample; the plain build takes them all.
#ifdef PROGRAM_BUILT_WITH_SANITIZERS
    constexpr std::size_t every = 4;
#else
    constexpr std::size_t every = 1;
#endif
    std::vector<std::string> moments;
    for (std::size_t index = 0; index < all_moments.size(); index += every) {
        moments.push_back(all_moments[index]);
    }
    const bool by_copy = type == image_file_system::btrfs;
    std::cout << what << ": " << moments.size() << " moments"
              << (every > 1 ? " (of " + std::to_string(all_moments.size()) + ")" : "")
              << " x 2 kinds of cut, " << (by_copy ? "by a copy of the image" : "by a shutdown")
              << "\n";

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> failures;
    std::size_t failed_cuts = 0;
    fs::path spare = images.path() / "b.img";
    for (const std::string& moment : moments) {
        for (const bool synced : {false, true}) {
            const std::string cut = moment + (synced ? " after a syncfs" : " at once");
            std::vector<std::string> problems;
            lay_out(folder);
            flush_file_system(folder);
            program_launch launch;
            launch.output = program_launch::output_kind::thrown_away;
            held_program program(folder, {moment}, launch);
            if (!program.wait_until_held()) {
                problems.push_back("the program never came to this moment");
            } else if (synced && !flush_file_system(folder)) {
                problems.push_back("syncfs failed");
            }
            const bool power_cut = by_copy ? test_support::copy_image(mounted.image(), spare)
                                           : mounted.shut_down_without_log_flush();
            ::kill(program.pid(), SIGKILL);
            program.finish();
            const fs::path used = mounted.image();
            if (!power_cut || !mounted.mount_again(by_copy ? spare : used)) {
                ADD_FAILURE() << cut << ": the power cut or the mount after it failed";
                return;
            }
            if (by_copy) {
                spare = used;
            }
            if (problems.empty()) {
                for (const std::string& problem : problems_in(folder, expected, false, false)) {
                    problems.push_back("after the cut, " + problem);
                }
                // A next run by the superuser finishes the repairs; what a
                // cut left of a file carries the hand history's owner, whose
                // own run removes it.
                test_support::run_program(folder, "");
                for (const std::string& problem : problems_in(folder, expected, true, false)) {
                    problems.push_back("after a next run, " + problem);
                }
                test_support::run_program(folder, by_the_owner);
                for (const std::string& problem : problems_in(folder, expected, true, true)) {
                    problems.push_back("after the owner's run, " + problem);
                }
            }
            failed_cuts += problems.empty() ? 0u : 1u;
            for (const std::string& problem : problems) {
                failures.push_back(cut + ": " + problem);
            }
        }
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::cout << what << ": " << moments.size() * 2 << " cuts in " << seconds.count() << " s, "
              << failed_cuts << " failed\n";
    if (!failures.empty()) {
        std::string all;
        for (const std::string& failure : failures) {
            all += failure + "\n";
        }
        ADD_FAILURE() << failed_cuts << " of " << moments.size() * 2 << " cuts failed on " << what
                      << ":\n"
                      << all;
    }
}

INSTANTIATE_TEST_SUITE_P(file_systems, posix_power_cut,
                         testing::Values(image_file_system::xfs, image_file_system::ext4,
                                         image_file_system::btrfs),
                         [](const testing::TestParamInfo<image_file_system>& tested) {
                             return std::string(test_support::name_of(tested.param));
                         });

}  // namespace
}  // namespace end_to_end
