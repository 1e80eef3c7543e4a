// What a repaired file carries on Linux besides its bytes, and who may
// repair it: the owner and group, set-ID bits, ACLs, extended attributes,
// chattr flags; other users and the superuser without a capability.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <sstream>

#include "tests/support/end_to_end.h"
#include "tests/support/posix_program.h"
#include "tests/support/repair_moments.h"

namespace end_to_end {
namespace {

using test_support::access_control_list;
using test_support::extended_attribute_of;
using test_support::file_descriptor;
using test_support::held_program;
using test_support::program_launch;
using test_support::program_result;
using test_support::status_of;
using test_support::superuser;
using test_support::temporary_folder;

// ---- Changes in the swap --------------------------------------------------------

bool set_attribute(const fs::path& where, const char* name, const std::string& value) {
    // The length goes with the value, so a value with null bytes in it is stored whole. With flags
    // 0 the call adds the attribute or replaces the one there. On failure errno stays set, and the
    // tests print it as the reason for a skip.
    return ::setxattr(where.c_str(), name, value.data(), value.size(), 0) == 0;
}

// The moment right before the last look at what the old file carries while it
// still has a name: the last flistxattr of a logged repair before the first
// unlinkat, which removes the old file's temporary name.
std::string before_the_last_look() {
    // The number of the call is measured, not written down: one whole repair runs in a folder of
    // its own with logging on, and its log is read up to the first unlinkat.
    const temporary_folder folder;
    const fs::path run = folder.path() / "run";
    fs::create_directory(run);
    write_bytes(run / "hands.txt", repairable_hand());
    // The log lies beside `run`, not in it, so the program does not find it among the files of the
    // folder it works on.
    const fs::path log = folder.path() / "calls.log";
    program_launch logged;
    logged.inject_faults = true;
    logged.environment.push_back("HAND_HISTORY_FAULT_LOG=" + log.string());
    test_support::run_program(run, logged);
    std::istringstream lines(read_bytes(log));
    std::string last_look;
    for (std::string line; std::getline(lines, line);) {
        // The point is the text before the first blank. A line without a blank is taken whole,
        // because find then gives npos.
        const std::string point = line.substr(0, line.find(' '));
        if (point == "unlinkat#1") {
            // Later calls must not count. With flistxattr#1, flistxattr#2, unlinkat#1,
            // flistxattr#3 in the log, the loop ends at the third line and the result is
            // "before:flistxattr#2".
            break;
        }
        if (point.starts_with("flistxattr#")) {
            last_look = point;
        }
    }
    return "before:" + last_look;
}

// Each case stops the program at one moment, changes the mode of the old file from 0644 to 0640
// under its temporary name, and lets the program go on. The mode found at the end tells whether
// the change was carried, came back with the old file, or went away with it.
TEST(posix_carried_attributes, a_change_to_the_old_file_in_the_swap_is_carried_or_not_green) {
    // After the exchange of names the old file stands under its temporary name
    // until the program removes that name; another program may change it there
    // (by that name, or through a descriptor it has of it).
    const std::string last_look = before_the_last_look();
    // `green` picks the done line or the error line, and `repaired_under_the_name` the expected
    // bytes. They are separate because a file can be repaired and still be reported with the error
    // line, as in the last case.
    struct moment_case {
        const char* what;
        std::string at;
        bool green;
        bool repaired_under_the_name;
        mode_t mode_under_the_name;
    };
    // In the first case the new file takes over 0640 and the repair counts as done. In the second
    // the change is noticed too late to be carried, so the original bytes stand under the name
    // with their 0640. In the third the repaired file stays with 0644, and the error line tells
    // that something was not carried.
    const moment_case cases[] = {
        {"right after the exchange", repair_moments::after_the_exchange, true, true, 0640},
        {"after the change was carried, before the last look", last_look, false, false, 0640},
        {"after the last look, right before the old file's name goes",
         repair_moments::old_files_name_goes, false, true, 0644},
    };
    for (const moment_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path file = folder.path() / "hands.txt";
        const std::string hand = repairable_hand();
        write_bytes(file, hand);
        // Sets a known starting mode, whatever the umask made of the new file; the 0644 expected
        // in the last case is this one.
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        held_program program(folder.path(), {c.at});
        ASSERT_TRUE(program.wait_until_held());
        // While the program is held, the one entry besides hands.txt is the old file's temporary
        // name. The check of the size also keeps front() from being called on an empty vector.
        const std::vector<std::string> temporaries = other_entries(folder.path(), {"hands.txt"});
        ASSERT_EQ(temporaries.size(), 1u) << testing::PrintToString(temporaries);
        ASSERT_EQ(::chmod((folder.path() / temporaries.front()).c_str(), 0640), 0);
        program.go_on();
        const program_result result = program.finish();

        EXPECT_EQ(result.output, (c.green ? done_line("hands.txt") : error_line("hands.txt")) +
                                     std::string(closing_prompt));
        EXPECT_EQ(read_bytes(file),
                  c.repaired_under_the_name ? repaired(hand, "Hero", "$10") : hand);
        // The mask drops the file type bits and keeps the permission, set-ID and sticky bits, so
        // the value can be compared with a plain 0640.
        EXPECT_EQ(status_of(file).st_mode & 07777, c.mode_under_the_name);
        EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
    }
}

// The undo is brought about by a second process that opens the old file while the program is held.
// Both files are changed before that, and the result is read from the file that ends up under the
// name.
TEST(posix_carried_attributes, an_undone_swap_keeps_a_change_made_to_the_new_file_under_the_name) {
    // After the swap a tracker opens the old file by its temporary name, so
    // the old file goes back under the name. A change made in that moment to
    // the new file, under the name, goes with it, field by field, where the
    // old file's same field did not change too.
    using changes = std::function<void(const fs::path&)>;
    // ASSERT_EQ returns from the function it stands in, which must return void. Here it ends just
    // the lambda, so after a failed chmod the test is marked as failed but runs on.
    const auto chmod_to = [](mode_t mode) {
        return [mode](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), mode), 0); };
    };
    const auto tag = [](const char* name, const char* value) {
        return [=](const fs::path& file) { ASSERT_TRUE(set_attribute(file, name, value)); };
    };
    const std::vector<std::string> no_exchange = {"HAND_HISTORY_FAULT_NO_EXCHANGE=1"};
    // `old_file_change` may be empty, while `new_file_change` is called in each case. An attribute
    // missing from `attributes_under_the_name` is expected to be absent from the file.
    struct undo_case {
        const char* what;
        const char* held_at;
        std::vector<std::string> faults;
        changes old_file_change;  // through its temporary name
        changes new_file_change;  // through the name
        mode_t mode_under_the_name;
        std::map<std::string, std::string> attributes_under_the_name;
    };
    // Both files start from 0644. In the first case just the new file's mode moves, to 0600, so
    // the old file returns with 0600. In the third the old file has moved to 0640 as well, so its
    // own 0640 wins over 0600.
    const undo_case cases[] = {
        {"the new file's mode, the old file's attribute",
         repair_moments::after_the_exchange,
         {},
         tag("user.tracker", "seen"),
         chmod_to(0600),
         0600,
         {{"user.tracker", "seen"}}},
        {"the new file's attribute alone",
         repair_moments::after_the_exchange,
         {},
         nullptr,
         tag("user.client", "kept"),
         0644,
         {{"user.client", "kept"}}},
        {"both modes: the old file's stays",
         repair_moments::after_the_exchange,
         {},
         chmod_to(0640),
         chmod_to(0600),
         0640,
         {}},
        {"without an exchange: the new file's mode, the old file's attribute",
         repair_moments::after_the_rename,
         no_exchange,
         tag("user.tracker", "seen"),
         chmod_to(0600),
         0600,
         {{"user.tracker", "seen"}}},
    };
    for (const undo_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path file = folder.path() / "hands.txt";
        const std::string hand = repairable_hand();
        write_bytes(file, hand);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        // Names change hands in the swap, but the inode stays with the file. It is taken before
        // the program starts and later finds the old file, whatever its temporary name is.
        const ino_t old_inode = status_of(file).st_ino;
        program_launch launch;
        launch.environment.insert(launch.environment.end(), c.faults.begin(), c.faults.end());

        held_program program(folder.path(), {c.held_at}, launch);
        ASSERT_TRUE(program.wait_until_held());
        fs::path old_name;
        for (const std::string& name : other_entries(folder.path(), {"hands.txt"})) {
            if (status_of(folder.path() / name).st_ino == old_inode) {
                old_name = folder.path() / name;
            }
        }
        // Without this stop, an empty path would go on to the changes and to the other process.
        ASSERT_FALSE(old_name.empty());
        // Calling an empty std::function throws, so a case made with nullptr is skipped here.
        if (c.old_file_change) {
            c.old_file_change(old_name);
        }
        // Both changes go in by path and open neither file, so they do not break a lease. They
        // have to be in place before the other process opens the old file, since that open is what
        // makes the program undo the swap.
        c.new_file_change(file);
        const pid_t tracker = test_support::open_in_another_process(old_name, "");
        // The program may go on only when the open is really under way. Otherwise it could finish
        // the repair before anybody had opened the old file, and the test would meet a normal
        // success.
        ASSERT_TRUE(test_support::wait_for_lease_breaking_on(old_inode));
        program.go_on();
        const program_result result = program.finish();
        // The other process is waited for after the program has ended, because its open can block
        // for as long as the program holds the lease.
        EXPECT_EQ(test_support::wait_for(tracker), 0);

        EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
        // The same inode shows that the old file itself is back under the name, not a copy with
        // equal bytes.
        EXPECT_EQ(status_of(file).st_ino, old_inode);
        EXPECT_EQ(read_bytes(file), hand);
        EXPECT_EQ(status_of(file).st_mode & 07777, c.mode_under_the_name);
        // Both names are looked up in each case, so an attribute that turns up where none is
        // expected fails the test too.
        for (const char* name : {"user.tracker", "user.client"}) {
            const auto expected = c.attributes_under_the_name.find(name);
            EXPECT_EQ(extended_attribute_of(file, name),
                      expected == c.attributes_under_the_name.end()
                          ? std::nullopt
                          : std::optional<std::string>(expected->second))
                << name;
        }
        EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
    }
}

// ---- Other users ------------------------------------------------------------------

// Version 2 with the effective bit, CAP_NET_RAW (13) permitted.
std::string a_file_capability() {
    // The fields are little-endian. Byte 0 holds the effective bit and byte 3 the version. The
    // permitted set starts at byte 4, and bit 13 is 8 + 5, so it is bit 5 of byte 5: 1 << 5 =
    // 0x20.
    std::string capability(20, '\0');
    capability[0] = '\x01';
    capability[3] = '\x02';
    capability[5] = '\x20';
    return capability;
}

// A user of this machine's (not the superuser), and a hand history of the
// user's in `folder`, which anybody may write to.
constexpr uid_t user = 4321;
constexpr gid_t group_of_user = 8765;

// Giving a file to another user needs the superuser, so the callers skip before they come here.
// The check is an EXPECT because an ASSERT cannot stand in a function that returns a value.
fs::path hand_history_of_a_user(const temporary_folder& folder) {
    fs::permissions(folder.path(), fs::perms::all);
    const fs::path file = folder.path() / "hands.txt";
    write_bytes(file, repairable_hand());
    EXPECT_EQ(::chown(file.c_str(), user, group_of_user), 0);
    return file;
}

// Both runs could read and write the file, so permission bits are not what stops them. The first
// could not give a new file the same owner, and the second lacks the capability to take a lease on
// another user's file.
TEST(posix_carried_attributes,
     a_run_that_cannot_keep_the_owner_or_see_other_openers_leaves_the_file_alone) {
    if (!superuser()) {
        GTEST_SKIP() << "running the program as another user needs root";
    }
    constexpr uid_t other_user = 4322;
    struct user_case {
        const char* what;
        program_launch launch;
    };
    program_launch as_other_user;
    as_other_user.user = other_user;
    as_other_user.group = group_of_user;  // the file's group
    program_launch without_lease_capability;
    without_lease_capability.without_lease_capability = true;
    const user_case cases[] = {
        {"another user of the file's group", as_other_user},
        {"the superuser without the lease capability", without_lease_capability},
    };
    for (const user_case& c : cases) {
        SCOPED_TRACE(c.what);
        temporary_folder folder;
        const fs::path file = hand_history_of_a_user(folder);
        const std::string hand = repairable_hand();
        // The group's write bit matters for the first case: user 4322 runs with group 8765 and so
        // may write to the file, though it belongs to user 4321.
        ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
        const struct stat before = status_of(file);

        const program_result result = test_support::run_program(folder.path(), c.launch);

        const struct stat after = status_of(file);
        EXPECT_EQ(read_bytes(file), hand);
        // Equal bytes alone would also fit a file that was replaced by a copy; the inode rules
        // that out.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, user);
        EXPECT_EQ(after.st_gid, group_of_user);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
        EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
    }
}

TEST(posix_carried_attributes, a_repair_by_the_files_owner_keeps_its_set_id_bits) {
    if (!superuser()) {
        GTEST_SKIP() << "running the program as another user needs root";
    }
    temporary_folder folder;
    // The owner is set in this call, before the chmod below, because a change of owner can clear
    // the set-ID bits of an executable file.
    const fs::path file = hand_history_of_a_user(folder);
    // Set-user-ID and set-group-ID (with the group's execute bit): a write by
    // anybody but the superuser clears both.
    ASSERT_EQ(::chmod(file.c_str(), 06775), 0);
    program_launch as_owner;
    as_owner.user = user;
    as_owner.group = group_of_user;

    const program_result result = test_support::run_program(folder.path(), as_owner);

    const struct stat after = status_of(file);
    EXPECT_EQ(result.output, done_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
    // 06775 is 04000 for set-user-ID, 02000 for set-group-ID and 0775 for the permissions. A
    // repaired file that had lost both set-ID bits would show 0775.
    EXPECT_EQ(after.st_mode & 07777, 06775u);
    EXPECT_EQ(after.st_uid, user);
    EXPECT_EQ(after.st_gid, group_of_user);
}

TEST(posix_carried_attributes,
     a_run_by_the_owner_leaves_alone_a_file_whose_capability_it_cannot_set) {
    if (!superuser()) {
        GTEST_SKIP() << "giving a file a capability and running as its owner need root";
    }
    temporary_folder folder;
    const fs::path file = hand_history_of_a_user(folder);
    // The capability is set after the file was written and given to its user, since either step
    // would remove it again.
    if (!set_attribute(file, "security.capability", a_file_capability())) {
        GTEST_SKIP() << std::strerror(errno) << ": no file capabilities on this file system";
    }
    program_launch as_owner;
    as_owner.user = user;
    as_owner.group = group_of_user;

    const program_result result = test_support::run_program(folder.path(), as_owner);

    // Only the superuser may set a capability: a copy would lose it.
    EXPECT_EQ(read_bytes(file), repairable_hand());
    EXPECT_EQ(extended_attribute_of(file, "security.capability"), a_file_capability());
    EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
}

// ---- What a file carries ------------------------------------------------------------

// All that a file carries besides its bytes and times.
struct carried {
    // The defaulted comparison covers each field, so a field added here is checked by the tests at
    // once, but `carried_by` must fill it and the printing below should show it.
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    int flags = 0;
    std::map<std::string, std::string> extended_attributes;
    bool operator==(const carried&) const = default;
};

// GoogleTest prints both sides of a failed comparison with this. The base is set back to decimal
// after the mode and after the flags, or the numbers that follow would come out in octal or hex.
// Values may be binary, so just their sizes are shown.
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
    const file_descriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Where the file system has no inode flags, the field is 0 both before and after the repair,
    // so the comparison still holds.
    if (::ioctl(descriptor.get(), FS_IOC_GETFLAGS, &result.flags) != 0) {
        result.flags = 0;
    }
    result.flags &= ~FS_EXTENT_FL;  // how the file system stores it, not the user's
    char names[4096];
    const ssize_t length = ::flistxattr(descriptor.get(), names, sizeof names);
    // The names lie one after another, each closed by a null byte. For "user.a" and "user.bc" the
    // length is 15: `at` goes from 0 to 7 to 15 and the loop ends. A length of 0 or -1 skips the
    // loop.
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        const std::string name = names + at;
        // The file capability shares the prefix but belongs to the file, so it is kept in the
        // comparison.
        if (name.starts_with("security.") && name != "security.capability") {
            continue;  // set by the system's security module for every new file
        }
        char value[4096];
        // A failed read gives -1, which becomes an empty value below instead of a huge unsigned
        // length. The name is recorded either way.
        const ssize_t size = ::fgetxattr(descriptor.get(), name.c_str(), value, sizeof value);
        result.extended_attributes[name] =
            std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
    }
    return result;
}

// A way to give a file (or its folder) something the file carries; false
// where this system or file system does not allow it.
struct carried_case {
    // Also used as the name of the test, so it may hold just letters, digits and underscores and
    // must differ from the other names.
    const char* name;
    // On false, errno must still be that of the failed call, because the test puts it into its
    // skip message.
    std::function<bool(const fs::path& folder, const fs::path& file)> set_up;
};

void PrintTo(const carried_case& c, std::ostream* out) {
    *out << c.name;
}

bool add_inode_flags(const fs::path& file, int flags_to_add) {
    const file_descriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    // Setting replaces the whole flag word, so the present flags are read first and the new ones
    // added to them. The && keeps a failed read from being followed by a write of the flags that
    // starts from 0.
    return ::ioctl(descriptor.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= flags_to_add, ::ioctl(descriptor.get(), FS_IOC_SETFLAGS, &flags) == 0);
}

// The two lists have different entries, 65534 here and 65533 in the folder's default, so a file
// that took over the folder's list cannot pass for one that kept its own.
const std::string file_acl = access_control_list({{65534, 06}}, 06, 04, 04);
const std::string folder_default_acl = access_control_list({{65533, 07}}, 07, 05, 05);

class a_repaired_file_keeps : public testing::TestWithParam<carried_case> {};

// `set_up` comes after the write and the chmod, because a write clears a file capability and a
// chmod changes the mask of an access control list. What the file carries is read after that, so
// it includes what the case added.
TEST_P(a_repaired_file_keeps, what_it_carries) {
    temporary_folder folder;
    const fs::path file = folder.path() / "hands.txt";
    write_bytes(file, repairable_hand());
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    if (!GetParam().set_up(folder.path(), file)) {
        GTEST_SKIP() << std::strerror(errno) << " on this system or file system"
                     << (superuser() ? "" : " (it may need root)");
    }
    const carried before = carried_by(file);

    const program_result result = test_support::run_program(folder.path(), "");

    EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
    EXPECT_EQ(carried_by(file), before);
    EXPECT_EQ(result.output, done_line("hands.txt") + std::string(closing_prompt));
}

INSTANTIATE_TEST_SUITE_P(
    cases, a_repaired_file_keeps,
    testing::Values(
        carried_case{"an_access_control_list_of_its_own",
                     [](const fs::path&, const fs::path& file) {
                         return set_attribute(file, "system.posix_acl_access", file_acl);
                     }},
        carried_case{"no_list_in_a_folder_whose_default_list_new_files_take",
                     [](const fs::path& folder, const fs::path&) {
                         // The file exists before the folder gets its default list, so it has no
                         // list itself. A new file made in the folder would inherit one, and the
                         // comparison shows whether it is still there after the repair.
                         return set_attribute(folder, "system.posix_acl_default",
                                              folder_default_acl);
                     }},
        carried_case{"a_list_of_its_own_in_a_folder_with_a_default_list",
                     [](const fs::path& folder, const fs::path& file) {
                         return set_attribute(file, "system.posix_acl_access", file_acl) &&
                                set_attribute(folder, "system.posix_acl_default",
                                              folder_default_acl);
                     }},
        carried_case{"the_users_extended_attributes",
                     [](const fs::path&, const fs::path& file) {
                         // The second value has its length written out, as it begins with a null
                         // byte and would otherwise be cut to nothing.
                         return set_attribute(file, "user.tag", "hands of 2026") &&
                                set_attribute(file, "user.binary", std::string("\0\xFF\x01", 3));
                     }},
        carried_case{"a_trusted_extended_attribute_which_only_the_superuser_sees",
                     [](const fs::path&, const fs::path& file) {
                         // Setting an attribute in the trusted namespace needs the superuser's
                         // rights; in other runs this fails and the case is skipped.
                         return set_attribute(file, "trusted.tag", "kept for the superuser");
                     }},
        carried_case{"a_file_capability_which_a_write_to_the_file_clears",
                     [](const fs::path&, const fs::path& file) {
                         return set_attribute(file, "security.capability", a_file_capability());
                     }},
        carried_case{"secure_deletion_undelete_and_no_tail_merging",
                     [](const fs::path&, const fs::path& file) {
                         return add_inode_flags(file, FS_SECRM_FL | FS_UNRM_FL | FS_NOTAIL_FL);
                     }},
        carried_case{"the_no_dump_flag",
                     [](const fs::path&, const fs::path& file) {
                         return add_inode_flags(file, FS_NODUMP_FL);
                     }}),
    [](const testing::TestParamInfo<carried_case>& parameter) { return parameter.param.name; });

// chattr: flags that forbid removing or renaming a name.
class inode_flag {
  public:
    // The flag is set in the body, when `where_` and `flag_` already have their values, since
    // `change` reads both.
    inode_flag(const fs::path& where, int flag) : where_(where), flag_(flag) {
        set_ = change(true);
    }
    // The flag is taken off just where it was really put on; left in place, it would keep the
    // temporary folder from being removed.
    ~inode_flag() {
        if (set_) {
            change(false);
        }
    }
    bool set() const { return set_; }

  private:
    // The flags are read afresh each time, so the others survive: with 0x40 present and `flag_`
    // 0x20, switching on writes 0x60 and switching off writes 0x40 again. The file is opened for
    // reading because an immutable file cannot be opened for writing.
    bool change(bool on) {
        const file_descriptor descriptor(::open(where_.c_str(), O_RDONLY | O_CLOEXEC));
        int flags = 0;
        const bool read =
            descriptor.valid() && ::ioctl(descriptor.get(), FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | flag_ : flags & ~flag_;
        return read && ::ioctl(descriptor.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    fs::path where_;
    int flag_;
    bool set_ = false;
};

struct flag_case {
    const char* name;
    bool on_folder;
    int flag;
};

void PrintTo(const flag_case& c, std::ostream* out) {
    *out << c.name;
}

class nothing_is_created_where_no_name_could_be_removed_again
    : public testing::TestWithParam<flag_case> {};

TEST_P(nothing_is_created_where_no_name_could_be_removed_again, with_this_flag) {
    temporary_folder folder;
    const fs::path file = folder.path() / "hands.txt";
    write_bytes(file, repairable_hand());
    // Declared after the folder and so destroyed before it: the flag is gone by the time the
    // folder is cleaned up.
    const inode_flag flag(GetParam().on_folder ? folder.path() : file, GetParam().flag);
    if (!flag.set()) {
        GTEST_SKIP() << "setting the flag needs root and a file system with chattr";
    }

    const program_result result = test_support::run_program(folder.path(), "");

    EXPECT_EQ(read_bytes(file), repairable_hand());
    EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
    // A temporary file made in an append-only folder could not be removed again, so an empty list
    // here shows that the program made none or, with a flag on the file alone, left none behind.
    EXPECT_EQ(other_entries(folder.path(), {"hands.txt"}), std::vector<std::string>{});
}

// An append-only folder accepts new names but lets none be removed or renamed. An append-only or
// immutable file cannot give up its own name, though other names in its folder can still come and
// go.
INSTANTIATE_TEST_SUITE_P(cases, nothing_is_created_where_no_name_could_be_removed_again,
                         testing::Values(flag_case{"append_only_folder", true, FS_APPEND_FL},
                                         flag_case{"append_only_file", false, FS_APPEND_FL},
                                         flag_case{"immutable_file", false, FS_IMMUTABLE_FL}),
                         [](const testing::TestParamInfo<flag_case>& parameter) {
                             return parameter.param.name;
                         });

}  // namespace
}  // namespace end_to_end
