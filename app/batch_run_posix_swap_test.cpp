// The rewrite on Linux against other programs, other users, signals and odd
// file systems: nobody loses a byte, a repaired file keeps everything it
// carries, and nothing is ever left behind. Where a race needs a precise
// moment, the fault injection library holds the program there.

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "tests/support/end_to_end.h"
#include "tests/support/posix_program.h"

namespace end_to_end {
namespace {

using test_support::access_control_list;
using test_support::finished_program;
using test_support::mounted_file_system;
using test_support::pause_point;
using test_support::program_launch;
using test_support::running_program;
using test_support::status_of;
using test_support::temporary_folder;

bool superuser() {
    return ::geteuid() == 0;
}

// The names in `folder` besides `expected`: anything left behind.
std::vector<std::string> other_entries(const fs::path& folder,
                                       const std::vector<std::string>& expected) {
    std::vector<std::string> others;
    for (const std::string& name : listing_of(folder)) {
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
            others.push_back(name);
        }
    }
    return others;
}

// ---- Other programs ------------------------------------------------------------

TEST(posix_swap, an_edit_of_the_same_size_between_the_read_and_the_swap_is_kept) {
    // Without leases (some network and FUSE file systems) the bytes are
    // compared all the same.
    for (const bool leases : {true, false}) {
        SCOPED_TRACE(leases ? "with leases" : "on a file system without leases");
        temporary_folder folder;
        const fs::path file = folder.path() / "hands.txt";
        const std::string hand = repairable_hand();
        write_bytes(file, hand);
        // Held after the new file is written, right before the last checks.
        const pause_point last_checks("before:lease");
        program_launch launch;
        last_checks.add_to(launch);
        if (!leases) {
            launch.environment.push_back("HAND_HISTORY_FAULT_NO_LEASE=1");
        }

        running_program program(folder.path(), launch);
        ASSERT_TRUE(last_checks.wait_until_reached());
        // Another program edits a card in place and puts the time back, to
        // the nanosecond: size, time and inode all say that nothing changed.
        std::string edited = hand;
        edited.replace(edited.find("[Ah Ac]"), 7, "[Kh Kc]");
        const struct stat before = status_of(file);
        {
            const int descriptor = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(descriptor, 0);
            ASSERT_EQ(::pwrite(descriptor, edited.data(), edited.size(), 0),
                      static_cast<ssize_t>(edited.size()));
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(::futimens(descriptor, times), 0);
            ::close(descriptor);
        }
        last_checks.resume();
        const finished_program result = program.finish();

        EXPECT_EQ(read_bytes(file), edited);
        EXPECT_EQ(result.output, error_line("hands.txt") + std::string(prompt));
        EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
    }
}

// Whether the kernel is holding back an open of the file with this inode
// until the lease on it is given up.
bool lease_breaking_on(ino_t inode) {
    std::istringstream locks(read_bytes("/proc/locks"));
    // The device and inode field ends in ":<inode> ".
    std::string inode_field = std::to_string(inode);
    inode_field.insert(0, 1, ':').push_back(' ');
    for (std::string line; std::getline(locks, line);) {
        if (line.find("BREAKING") != std::string::npos &&
            line.find(inode_field) != std::string::npos) {
            return true;
        }
    }
    return false;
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

// Opens `file` in a process of its own, which appends `text` when it is not
// empty. It exits 0 when all went well, 2 when there was no such file to open.
constexpr int no_such_file = 2;

pid_t open_in_another_process(const fs::path& file, const std::string& text) {
    const pid_t opener = ::fork();
    if (opener == 0) {
        const int descriptor =
            ::open(file.c_str(), (text.empty() ? O_RDONLY : O_WRONLY | O_APPEND) | O_CLOEXEC);
        if (descriptor < 0) {
            ::_exit(errno == ENOENT ? no_such_file : 1);
        }
        const bool done = text.empty() || ::write(descriptor, text.data(), text.size()) ==
                                              static_cast<ssize_t>(text.size());
        ::_exit(done && ::close(descriptor) == 0 ? 0 : 1);
    }
    return opener;
}

bool wait_for_lease_breaking_on(ino_t inode) {
    for (int waited = 0; waited < 10'000 && !lease_breaking_on(inode); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lease_breaking_on(inode);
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
    const pause_point swap(swap_at);
    program_launch launch;
    swap.add_to(launch);
    launch.environment.insert(launch.environment.end(), faults.begin(), faults.end());

    running_program program(folder, launch);
    EXPECT_TRUE(swap.wait_until_reached());
    const std::string client_hand = "Client Hand #1\n" + repairable_hand("Client");
    const ino_t old_inode = status_of(file).st_ino;
    const pid_t client = open_in_another_process(file, client_hand);
    // The lease holds the client's open back until the swap is over.
    EXPECT_TRUE(wait_for_lease_breaking_on(old_inode)) << "the client's open was not held back";
    swap.resume();
    const finished_program result = program.finish();
    const int client_status = test_support::wait_for(client);

    EXPECT_EQ(result.output, error_line("today.txt") + std::string(prompt));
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
        {"names exchanged", "before:renameat2", {}},
        {"no exchange of names", "before:renameat", {"HAND_HISTORY_FAULT_NO_EXCHANGE=1"}},
        {"no exchange, no unnamed files",
         "before:renameat",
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
        {"names exchanged", "after:renameat2", {}},
        {"no exchange of names", "after:renameat", {"HAND_HISTORY_FAULT_NO_EXCHANGE=1"}},
    };
    for (const swap_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path file = folder.path() / "today.txt";
        const std::string hand = repairable_hand();
        write_bytes(file, hand);
        const struct stat old_status = status_of(file);
        const pause_point swapped(c.held_at);
        program_launch launch;
        swapped.add_to(launch);
        launch.environment.insert(launch.environment.end(), c.faults.begin(), c.faults.end());

        running_program program(folder.path(), launch);
        ASSERT_TRUE(swapped.wait_until_reached());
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
        swapped.resume();
        const finished_program result = program.finish();

        EXPECT_EQ(test_support::wait_for(tracker), 0);
        EXPECT_EQ(test_support::wait_for(client), 0);
        // The client's hand is in the repaired file, and the old file stays,
        // whole, where the tracker found it.
        EXPECT_EQ(read_bytes(file), repaired(hand, "Hero", "$10") + client_hand);
        EXPECT_EQ(result.output, done_line("today.txt") + std::string(prompt));
        const std::vector<std::string> others = other_entries(folder.path(), {"today.txt"});
        ASSERT_EQ(others.size(), 1u);
        EXPECT_EQ(read_bytes(folder.path() / others.front()), hand);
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

    const finished_program result = test_support::run_program_with(folder.path(), launch);

    EXPECT_EQ(read_bytes(file), repairable_hand());
    EXPECT_EQ(result.output, error_line("hands.txt") + std::string(prompt));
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
    const pause_point written("before:fsync");
    program_launch launch;
    written.add_to(launch);
    launch.without_proc = true;

    running_program program(folder.path(), launch);
    ASSERT_TRUE(written.wait_until_reached());
    EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
    written.resume();
    const finished_program result = program.finish();

    EXPECT_TRUE(result.exited_normally()) << result.wait_status;
    EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
    EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
}

TEST(posix_swap, a_repaired_files_line_is_out_before_the_next_file_is_touched) {
    temporary_folder folder;
    for (const char* name : {"1.txt", "2.txt"}) {
        write_bytes(folder.path() / name, repairable_hand());
    }
    // Each repair takes two leases: the third is the second file's.
    const pause_point second_file("before:lease#3");
    program_launch launch;
    second_file.add_to(launch);

    running_program program(folder.path(), launch);
    ASSERT_TRUE(second_file.wait_until_reached());
    const std::string shown_by_then = program.output_so_far();
    second_file.resume();
    const finished_program result = program.finish();

    const std::vector<std::string> listing = listing_of(folder.path());
    EXPECT_EQ(shown_by_then, done_line(listing.front()));
    EXPECT_EQ(shown_by_then + result.output,
              done_line(listing.front()) + done_line(listing.back()) + std::string(prompt));
}

// ---- Odd file systems ------------------------------------------------------------------

TEST(posix_swap, on_tmpfs_and_fuse_the_swap_keeps_the_same_promises) {
    struct file_system_case {
        const char* what;
        mounted_file_system::kind kind;
        const char* swap_at;
    };
    for (const file_system_case& c :
         {file_system_case{"tmpfs", mounted_file_system::kind::tmpfs, "before:renameat2"},
          file_system_case{"FUSE", mounted_file_system::kind::fuse, "before:renameat"}}) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const mounted_file_system mounted(c.kind, folder.path() / "mounted");
        if (!mounted.mounted()) {
            std::cout << "skipped (" << c.what << "): mounting needs root"
                      << (c.kind == mounted_file_system::kind::fuse ? ", /dev/fuse and bindfs" : "")
                      << "\n";
            continue;
        }
        const fs::path here = folder.path() / "mounted";

        // A repair keeps the permissions and leaves nothing else.
        fs::create_directory(here / "repair");
        write_bytes(here / "repair" / "hands.txt", repairable_hand());
        ASSERT_EQ(::chmod((here / "repair" / "hands.txt").c_str(), 0640), 0);
        const finished_program repair = test_support::run_program_with(here / "repair", {});
        EXPECT_EQ(repair.output, done_line("hands.txt") + std::string(prompt));
        EXPECT_EQ(read_bytes(here / "repair" / "hands.txt"),
                  repaired(repairable_hand(), "Hero", "$10"));
        EXPECT_EQ(status_of(here / "repair" / "hands.txt").st_mode & 07777, 0640u);
        EXPECT_EQ(other_entries(here / "repair", {"hands.txt"}), std::vector<std::string>{});

        // A client that opens the file in the moment of the swap.
        fs::create_directory(here / "client");
        const client_outcome client = a_client_opening_during_the_swap(
            here / "client", c.swap_at, {}, mounted.stored_in() / "client");
        if (c.kind == mounted_file_system::kind::tmpfs) {
            EXPECT_EQ(client, client_outcome::kept);
        } else if (client == client_outcome::told_no_such_file) {
            std::cout << c.what << ": the client was told \"no such file\"\n";
        }

        // An interruption while the new file is written leaves nothing.
        fs::create_directory(here / "interrupted");
        write_bytes(here / "interrupted" / "hands.txt", repairable_hand());
        program_launch interrupted;
        interrupted.inject_faults = true;
        interrupted.environment.push_back("HAND_HISTORY_FAULT_SIGNAL=before:fsync:" +
                                          std::to_string(SIGINT));
        const finished_program stopped =
            test_support::run_program_with(here / "interrupted", interrupted);
        EXPECT_TRUE(stopped.ended_by_signal(SIGINT));
        EXPECT_EQ(read_bytes(here / "interrupted" / "hands.txt"), repairable_hand());
        EXPECT_EQ(other_entries(here / "interrupted", {"hands.txt"}), std::vector<std::string>{});
    }
}

// ---- Other users ------------------------------------------------------------------

TEST(posix_swap, a_run_that_cannot_keep_the_owner_or_see_other_openers_leaves_the_file_alone) {
    if (!superuser()) {
        GTEST_SKIP() << "running the program as another user needs root";
    }
    constexpr uid_t owner = 4321;
    constexpr uid_t other_user = 4322;
    constexpr gid_t shared_group = 8765;
    struct user_case {
        const char* what;
        program_launch launch;
    };
    program_launch as_other_user;
    as_other_user.user = other_user;
    as_other_user.group = shared_group;
    program_launch without_lease_capability;
    without_lease_capability.without_lease_capability = true;
    const user_case cases[] = {
        {"another user of the file's group", as_other_user},
        {"the superuser without the lease capability", without_lease_capability},
    };
    for (const user_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        fs::permissions(folder.path(), fs::perms::all);
        const fs::path file = folder.path() / "hands.txt";
        const std::string hand = repairable_hand();
        write_bytes(file, hand);
        ASSERT_EQ(::chown(file.c_str(), owner, shared_group), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
        const struct stat before = status_of(file);

        const finished_program result = test_support::run_program_with(folder.path(), c.launch);

        const struct stat after = status_of(file);
        EXPECT_EQ(read_bytes(file), hand);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, owner);
        EXPECT_EQ(after.st_gid, shared_group);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(result.output, error_line("hands.txt") + std::string(prompt));
        EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
    }
}

TEST(posix_swap, a_repair_by_the_files_owner_keeps_its_set_id_bits) {
    if (!superuser()) {
        GTEST_SKIP() << "running the program as another user needs root";
    }
    constexpr uid_t owner = 4321;
    constexpr gid_t group = 8765;
    temporary_folder folder;
    fs::permissions(folder.path(), fs::perms::all);
    const fs::path file = folder.path() / "hands.txt";
    write_bytes(file, repairable_hand());
    ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
    // Set-user-ID and set-group-ID (with the group's execute bit): a write by
    // anybody but the superuser clears both.
    ASSERT_EQ(::chmod(file.c_str(), 06775), 0);
    program_launch as_owner;
    as_owner.user = owner;
    as_owner.group = group;

    const finished_program result = test_support::run_program_with(folder.path(), as_owner);

    const struct stat after = status_of(file);
    EXPECT_EQ(result.output, done_line("hands.txt") + std::string(prompt));
    EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
    EXPECT_EQ(after.st_mode & 07777, 06775u);
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
}

// ---- What a file carries ------------------------------------------------------------

// All that a file carries besides its bytes and times.
struct carried {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    int flags = 0;
    std::map<std::string, std::string> extended_attributes;
    bool operator==(const carried&) const = default;
};

std::ostream& operator<<(std::ostream& out, const carried& c) {
    out << "mode " << std::oct << c.mode << std::dec << ", owner " << c.owner << ":" << c.group
        << ", flags " << std::hex << c.flags << std::dec << ", attributes";
    for (const auto& [name, value] : c.extended_attributes) {
        out << " " << name << " (" << value.size() << " bytes)";
    }
    return out;
}

carried carried_by(const fs::path& file) {
    carried result;
    const struct stat status = status_of(file);
    result.mode = status.st_mode;
    result.owner = status.st_uid;
    result.group = status.st_gid;
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (::ioctl(descriptor, FS_IOC_GETFLAGS, &result.flags) != 0) {
        result.flags = 0;
    }
    result.flags &= ~FS_EXTENT_FL;  // how the file system stores it, not the user's
    char names[4096];
    const ssize_t length = ::flistxattr(descriptor, names, sizeof names);
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const std::string name = names + at;
        if (name.starts_with("security.") && name != "security.capability") {
            continue;  // set by the system's security module for every new file
        }
        char value[4096];
        const ssize_t size = ::fgetxattr(descriptor, name.c_str(), value, sizeof value);
        result.extended_attributes[name] =
            std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
    }
    ::close(descriptor);
    return result;
}

TEST(posix_swap, a_repaired_file_keeps_its_acl_extended_attributes_and_flags) {
    const std::string file_acl = access_control_list({{65534, 06}}, 06, 04, 04);
    const std::string folder_default_acl = access_control_list({{65533, 07}}, 07, 05, 05);
    struct carried_case {
        const char* what;
        std::function<bool(const fs::path& folder, const fs::path& file)> set_up;
    };
    const auto set = [](const fs::path& where, const char* name, const std::string& value) {
        return ::setxattr(where.c_str(), name, value.data(), value.size(), 0) == 0;
    };
    const carried_case cases[] = {
        {"an access control list of its own",
         [&](const fs::path&, const fs::path& file) {
             return set(file, "system.posix_acl_access", file_acl);
         }},
        {"none, in a folder whose default list new files take",
         [&](const fs::path& folder, const fs::path&) {
             return set(folder, "system.posix_acl_default", folder_default_acl);
         }},
        {"a list of its own, in a folder with a default list",
         [&](const fs::path& folder, const fs::path& file) {
             return set(file, "system.posix_acl_access", file_acl) &&
                    set(folder, "system.posix_acl_default", folder_default_acl);
         }},
        {"a user's extended attributes",
         [&](const fs::path&, const fs::path& file) {
             return set(file, "user.tag", "hands of 2026") &&
                    set(file, "user.binary", std::string("\0\xFF\x01", 3));
         }},
        {"a trusted extended attribute, which only the superuser sees",
         [&](const fs::path&, const fs::path& file) {
             return set(file, "trusted.tag", "kept for the superuser");
         }},
        {"a file capability (an attribute that a write to the file clears)",
         [&](const fs::path&, const fs::path& file) {
             // Version 2 with the effective bit, CAP_NET_RAW (13) permitted.
             std::string capability(20, '\0');
             capability[0] = '\x01';
             capability[3] = '\x02';
             capability[5] = '\x20';
             return set(file, "security.capability", capability);
         }},
        {"secure deletion, undelete and no tail merging",
         [](const fs::path&, const fs::path& file) {
             const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
             int flags = 0;
             const bool set_flags = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
                                    (flags |= FS_SECRM_FL | FS_UNRM_FL | FS_NOTAIL_FL,
                                     ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0);
             ::close(descriptor);
             return set_flags;
         }},
        {"the no-dump flag",
         [](const fs::path&, const fs::path& file) {
             const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
             int flags = 0;
             const bool set_flag =
                 ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
                 (flags |= FS_NODUMP_FL, ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0);
             ::close(descriptor);
             return set_flag;
         }},
    };
    for (const carried_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path file = folder.path() / "hands.txt";
        write_bytes(file, repairable_hand());
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        if (!c.set_up(folder.path(), file)) {
            std::cout << "skipped (" << c.what << "): " << std::strerror(errno)
                      << " on this file system\n";
            continue;
        }
        const carried before = carried_by(file);

        const finished_program result = test_support::run_program_with(folder.path(), {});

        EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
        EXPECT_EQ(carried_by(file), before);
        EXPECT_EQ(result.output, done_line("hands.txt") + std::string(prompt));
    }
}

// chattr: flags that forbid removing or renaming a name.
class inode_flag {
  public:
    inode_flag(const fs::path& where, int flag) : where_(where), flag_(flag) {
        set_ = change(true);
    }
    ~inode_flag() {
        if (set_) {
            change(false);
        }
    }
    bool set() const { return set_; }

  private:
    bool change(bool on) {
        const int descriptor = ::open(where_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool changed = descriptor >= 0 && ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | flag_ : flags & ~flag_;
        changed = changed && ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(descriptor);
        return changed;
    }
    fs::path where_;
    int flag_;
    bool set_ = false;
};

TEST(posix_swap, nothing_is_created_where_no_name_could_be_removed_again) {
    struct flag_case {
        const char* what;
        bool on_folder;
        int flag;
    };
    for (const flag_case& c : {flag_case{"append-only folder", true, FS_APPEND_FL},
                               flag_case{"append-only file", false, FS_APPEND_FL},
                               flag_case{"immutable file", false, FS_IMMUTABLE_FL}}) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path file = folder.path() / "hands.txt";
        write_bytes(file, repairable_hand());
        const inode_flag flag(c.on_folder ? folder.path() : file, c.flag);
        if (!flag.set()) {
            std::cout << "skipped (" << c.what << "): needs root and a file system with chattr\n";
            continue;
        }

        const finished_program result = test_support::run_program_with(folder.path(), {});

        EXPECT_EQ(read_bytes(file), repairable_hand());
        EXPECT_EQ(result.output, error_line("hands.txt") + std::string(prompt));
        EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
    }
}

// ---- Signals ----------------------------------------------------------------------

TEST(posix_swap, a_signal_finishes_the_file_in_work_only_if_its_swap_has_begun) {
    struct signal_case {
        const char* what;
        const char* at;
        bool swap_begun;
        bool no_unnamed_files = false;
    };
    const signal_case stages[] = {
        {"while the new file is written", "before:fsync", false},
        {"while the new file is written under a name", "before:fsync", false, true},
        {"after the last check", "after:lease", false},
        {"as the new file gets its name for the swap", "before:linkat", true},
        {"during the exchange of names", "before:renameat2", true},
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

            const finished_program result = test_support::run_program_with(folder.path(), launch);

            EXPECT_TRUE(result.ended_by_signal(signal_number)) << result.wait_status;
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
