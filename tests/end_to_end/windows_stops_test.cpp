// The program held at exact calls of Windows functions by the call stopper
// (tests/support/call_stopper.cpp): the order of a repair's calls, and Ctrl+C
// while the new file is written with a second file waiting, on both renames
// (the classic one, and the one with POSIX semantics that the call stopper
// performs as Windows documents it); and a volume that renames with POSIX
// semantics but refuses to replace a file so. A kill and Ctrl+C at every call
// are cells of the swap matrix (windows_swap_matrix_test.cpp).

#include <windows.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "tests/support/end_to_end.h"
#include "tests/support/held_program_windows.h"
#include "tests/support/posix_rename_emulation.h"
#include "tests/support/test_support_windows.h"
#include "tests/support/windows_moments.h"

namespace end_to_end {
namespace {

using test_support::access_list_of;
using test_support::call_moment;
using test_support::calls_of_a_run;
using test_support::creates_the_new_file;
using test_support::held_call;
using test_support::held_program;
using test_support::is_rename;
using test_support::program_call;
using test_support::program_result;
using test_support::rename_path;
using test_support::temporary_folder;
using test_support::text_of;

constexpr int exit_status_of_an_interruption = static_cast<int>(STATUS_CONTROL_C_EXIT);

// A folder with files that the program repairs, written long ago.
struct folder_of_repairs {
    explicit folder_of_repairs(std::vector<std::string> names) : file_names(std::move(names)) {
        for (const std::string& name : file_names) {
            write_bytes(folder.path() / name, old_content);
            fs::last_write_time(folder.path() / name, old_time);
        }
    }
    temporary_folder folder;
    const std::vector<std::string> file_names;
    const std::string old_content = repairable_hand();
    const std::string new_content = repaired(old_content, "Hero", "$10");
    const fs::file_time_type old_time = an_old_time();
};

// "\\?\C:\folder\name" as "C:\folder\name", which the standard library splits as it should.
fs::path without_long_path_prefix(std::string_view path) {
    return path_from_utf8(path.starts_with("\\\\?\\") ? path.substr(4) : path);
}

// The first rename of a plain repair of one file: the try of a rename with
// POSIX semantics, once the last checks are done, on either path.
std::optional<program_call> first_rename(rename_path path) {
    const folder_of_repairs plain({"hands.txt"});
    const std::vector<program_call> calls = calls_of_a_run(plain.folder.path(), "\n", path);
    const std::optional<program_call> rename = windows_moments::first_rename(calls);
    if (!rename) {
        ADD_FAILURE() << text_of(calls);
    }
    return rename;
}

class windows_stops : public testing::TestWithParam<rename_path> {};

TEST_P(windows_stops,
       a_repair_writes_a_hidden_file_marked_for_deletion_flushes_it_then_renames_it) {
    const folder_of_repairs run({"hands.txt"});
    const std::vector<program_call> calls = calls_of_a_run(run.folder.path(), "\n", GetParam());

    EXPECT_EQ(read_bytes(run.folder.path() / "hands.txt"), run.new_content);
    const std::vector<std::pair<std::string, std::function<bool(const program_call&)>>> in_order = {
        {"the new file created beside the old one",
         [&](const program_call& call) {
             return creates_the_new_file(call) &&
                    fs::equivalent(without_long_path_prefix(call.path).parent_path(),
                                   run.folder.path());
         }},
        {"marked for deletion",
         [](const program_call& call) {
             return call.key == "SetFileInformationByHandle:FileDispositionInfo";
         }},
        {"written", [](const program_call& call) { return call.key == "WriteFile"; }},
        {"flushed", [](const program_call& call) { return call.key == "FlushFileBuffers"; }},
        {"renamed over the old one", is_rename},
    };
    auto next = calls.begin();
    for (const auto& [step, is_the_call] : in_order) {
        next = std::find_if(next, calls.end(), is_the_call);
        ASSERT_TRUE(next != calls.end()) << step << ", in this order, missing from:\n"
                                         << text_of(calls);
        ++next;
    }
}

TEST_P(windows_stops, ctrl_c_while_the_new_file_is_written_leaves_every_file_as_it_was) {
    const folder_of_repairs run({"1.txt", "2.txt"});
    const std::vector<program_call> calls = calls_of_a_run(run.folder.path(), "\n", GetParam());
    const std::optional<program_call> written = windows_moments::new_files_first_write(calls);
    ASSERT_TRUE(written) << text_of(calls);

    const folder_of_repairs interrupted({"1.txt", "2.txt"});
    held_program program(interrupted.folder.path(), "\n",
                         held_call{*written, call_moment::before_the_call}, GetParam());
    ASSERT_TRUE(program.wait_until_held());
    const program_result result = program.press_ctrl_c();

    EXPECT_EQ(result.exit_status, exit_status_of_an_interruption) << result.output;
    // The file in work is abandoned and the next one never touched.
    for (const std::string& name : interrupted.file_names) {
        EXPECT_EQ(read_bytes(interrupted.folder.path() / name), interrupted.old_content) << name;
        EXPECT_EQ(fs::last_write_time(interrupted.folder.path() / name), interrupted.old_time)
            << name;
    }
    EXPECT_EQ(report_of(result.output).status_lines, std::vector<std::string>());
    std::vector<std::string> left = listing_of(interrupted.folder.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, interrupted.file_names);
}

TEST_P(windows_stops,
       a_file_that_a_linux_process_renames_over_the_name_after_the_last_checks_is_left_alone) {
    // Windows sharing does not bind a Linux process under Wine (nor a writer
    // on a network share's server): while the first hold keeps every Windows
    // program from renaming over the name, it renames its own file there
    // after the last checks. (The moments of the second hold, on the POSIX
    // path, are cells of the swap matrix.)
    const std::optional<program_call> rename = first_rename(GetParam());
    ASSERT_TRUE(rename);
    const folder_of_repairs run({"hands.txt"});
    const fs::path file = run.folder.path() / "hands.txt";
    const fs::path other = run.folder.path() / "other.txt.new";
    const std::string others = "another program's file\r\n";
    write_bytes(other, others);
    held_program program(run.folder.path(), "\n", held_call{*rename, call_moment::before_the_call},
                         GetParam());
    ASSERT_TRUE(program.wait_until_held());
    ASSERT_EQ(test_support::rename_as_a_linux_process(other.native(), file.native()),
              static_cast<DWORD>(ERROR_SUCCESS));
    const program_result result = program.go_on();

    EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(read_bytes(file), others);
    EXPECT_EQ(listing_of(run.folder.path()), std::vector<std::string>{"hands.txt"});
}

INSTANTIATE_TEST_SUITE_P(renames, windows_stops,
                         testing::Values(rename_path::classic, rename_path::posix),
                         [](const testing::TestParamInfo<rename_path>& tested) {
                             return test_support::name_of(tested.param);
                         });

// The renames of a run, in order.
std::vector<std::string> renames_of(const std::vector<program_call>& calls) {
    std::vector<std::string> renames;
    for (const program_call& call : calls) {
        if (is_rename(call)) {
            renames.push_back(call.point());
        }
    }
    return renames;
}

// The point of the run's rename with POSIX semantics number `number`.
std::string posix_rename_number(int number) {
    return "SetFileInformationByHandle:FileRenameInfoEx#" + std::to_string(number);
}

class windows_stops_on_a_volume_that_refuses_to_replace_by_a_posix_rename
    : public testing::TestWithParam<rename_path> {};

TEST_P(windows_stops_on_a_volume_that_refuses_to_replace_by_a_posix_rename,
       the_classic_one_serves) {
    // It renames the new file to another free name, which tells the program
    // that renames with POSIX semantics are offered, then refuses the one
    // that would replace the old file: as unsupported, or as access denied
    // (a file system that ignores the POSIX flag and will not replace a file
    // that is open).
    const folder_of_repairs run({"1.txt", "2.txt", "3.txt"});
    const std::vector<program_call> calls = calls_of_a_run(run.folder.path(), "\n", GetParam());

    for (const std::string& name : run.file_names) {
        EXPECT_EQ(read_bytes(run.folder.path() / name), run.new_content) << name;
    }
    EXPECT_EQ(listing_of(run.folder.path()).size(), run.file_names.size());
    // Tried once, on the first file; the classic rename for the rest of the run.
    EXPECT_EQ(renames_of(calls),
              (std::vector<std::string>{posix_rename_number(1), posix_rename_number(2),
                                        "SetFileInformationByHandle:FileRenameInfo#1",
                                        "SetFileInformationByHandle:FileRenameInfo#2",
                                        "SetFileInformationByHandle:FileRenameInfo#3"}))
        << text_of(calls);
}

INSTANTIATE_TEST_SUITE_P(refusals,
                         windows_stops_on_a_volume_that_refuses_to_replace_by_a_posix_rename,
                         testing::Values(rename_path::posix_without_replacing,
                                         rename_path::posix_without_replacing_denied),
                         [](const testing::TestParamInfo<rename_path>& tested) {
                             return test_support::name_of(tested.param);
                         });

TEST(windows_stops_on_a_volume, that_denies_every_posix_rename_leaves_each_file_alone) {
    // Access denied tells nothing of whether the volume offers the rename:
    // each file is left alone, and each tries it anew.
    const folder_of_repairs run({"1.txt", "2.txt"});
    const std::vector<program_call> calls =
        calls_of_a_run(run.folder.path(), "\n", rename_path::posix_denied);

    for (const std::string& name : run.file_names) {
        EXPECT_EQ(read_bytes(run.folder.path() / name), run.old_content) << name;
        EXPECT_EQ(fs::last_write_time(run.folder.path() / name), run.old_time) << name;
    }
    EXPECT_EQ(listing_of(run.folder.path()).size(), run.file_names.size());
    EXPECT_EQ(renames_of(calls),
              (std::vector<std::string>{posix_rename_number(1), posix_rename_number(2)}))
        << text_of(calls);
}

// What another program does to the first file in the moment right before
// its rename with POSIX semantics, which that makes the system refuse: the
// file stays as it was, and the volume keeps the rename for the next file.
struct refusal_by_the_file {
    const char* test_name;
    // Acts on the file; what it holds open stays open until the next file's
    // rename.
    test_support::handle (*acts_on)(const fs::path& file);
    bool read_only_afterwards;
};

// Another program opens the file for reading and does not share its
// deletion, which the program's hold allows: a sharing violation.
test_support::handle hold_it_without_sharing_deletion(const fs::path& file) {
    test_support::handle reader(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(reader.valid()) << GetLastError();
    return reader;
}

// As a user does in the file's properties: access denied, as NTFS refuses
// to replace a read-only file.
test_support::handle make_it_read_only(const fs::path& file) {
    EXPECT_NE(SetFileAttributesW(file.c_str(),
                                 GetFileAttributesW(file.c_str()) | FILE_ATTRIBUTE_READONLY),
              0)
        << GetLastError();
    return test_support::handle();
}

void PrintTo(const refusal_by_the_file& refusal, std::ostream* out) {
    *out << refusal.test_name;
}

class windows_stops_on_posix_renames_refused_for_the_file
    : public testing::TestWithParam<refusal_by_the_file> {};

TEST_P(windows_stops_on_posix_renames_refused_for_the_file,
       leave_the_file_as_it_is_and_the_volume_keeps_them) {
    const folder_of_repairs run({"1.txt", "2.txt"});
    // The first file's replacing rename: the second with POSIX semantics.
    const std::vector<program_call> plain_calls = calls_of_a_run(
        folder_of_repairs({"1.txt", "2.txt"}).folder.path(), "\n", rename_path::posix);
    const std::optional<program_call> first_rename =
        windows_moments::first_files_replacing_rename(plain_calls);
    ASSERT_TRUE(first_rename) << text_of(plain_calls);

    // Held there, and then at the next rename with POSIX semantics: the
    // second file's, on a volume that still has them.
    program_call next_rename = *first_rename;
    ++next_rename.number;
    held_program program(run.folder.path(), "\n",
                         {{*first_rename, call_moment::before_the_call},
                          {next_rename, call_moment::before_the_call}},
                         rename_path::posix);
    ASSERT_TRUE(program.wait_until_held());
    const fs::path first = run.folder.path() / "1.txt";
    test_support::handle kept_open = GetParam().acts_on(first);
    const std::wstring carried = access_list_of(first);
    const std::optional<unsigned> mode = test_support::linux_mode_of(first.native());
    const bool renamed_so_again = program.go_on_until_held_again();
    kept_open = test_support::handle();
    const program_result result = program.go_on();

    EXPECT_TRUE(renamed_so_again) << "no rename with POSIX semantics for 2.txt";
    EXPECT_EQ(report_of(result.output).status_lines,
              (std::vector<std::string>{error_line("1.txt"), done_line("2.txt")}));
    EXPECT_EQ(read_bytes(first), run.old_content);
    EXPECT_EQ((GetFileAttributesW(first.c_str()) & FILE_ATTRIBUTE_READONLY) != 0,
              GetParam().read_only_afterwards);
    // Nothing set on it: under Wine its permissions are as the other
    // program left them, no wider.
    EXPECT_EQ(access_list_of(first), carried);
    EXPECT_EQ(test_support::linux_mode_of(first.native()), mode);
    EXPECT_EQ(read_bytes(run.folder.path() / "2.txt"), run.new_content);
    EXPECT_EQ(listing_of(run.folder.path()).size(), run.file_names.size());
}

INSTANTIATE_TEST_SUITE_P(
    acts, windows_stops_on_posix_renames_refused_for_the_file,
    testing::Values(refusal_by_the_file{"held_without_sharing_its_deletion",
                                        hold_it_without_sharing_deletion, false},
                    refusal_by_the_file{"made_read_only", make_it_read_only, true}),
    [](const testing::TestParamInfo<refusal_by_the_file>& tested) {
        return std::string(tested.param.test_name);
    });

TEST(windows_stops_on_posix_renames,
     a_change_that_cannot_be_given_to_the_new_file_right_after_the_rename_makes_the_line_red) {
    const folder_of_repairs plain({"hands.txt"});
    const std::vector<program_call> calls =
        calls_of_a_run(plain.folder.path(), "\n", rename_path::posix);
    const std::optional<program_call> rename = windows_moments::replacing_rename(calls);
    ASSERT_TRUE(rename && rename->key.ends_with("FileRenameInfoEx")) << text_of(calls);
    // A change of the attributes in the moment right before the rename is
    // given to the new file right after it, in one more setting of its basic
    // information, which the system refuses here.
    const std::string set_basic = "SetFileInformationByHandle:FileBasicInfo";
    const auto settings = std::count_if(calls.begin(), calls.end(), [&](const program_call& call) {
        return call.key == set_basic;
    });
    const test_support::failed_call refused{{set_basic, static_cast<unsigned>(settings) + 1, ""},
                                            ERROR_ACCESS_DENIED};

    const folder_of_repairs run({"hands.txt"});
    const fs::path file = run.folder.path() / "hands.txt";
    held_program program(run.folder.path(), "\n", {{*rename, call_moment::before_the_call}},
                         rename_path::posix, refused);
    ASSERT_TRUE(program.wait_until_held());
    ASSERT_NE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN), 0) << GetLastError();
    const program_result result = program.go_on();

    EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(read_bytes(file), run.new_content);
    EXPECT_EQ(listing_of(run.folder.path()), std::vector<std::string>{"hands.txt"});
}

TEST(windows_stops_on_posix_renames,
     an_access_list_set_after_the_checks_is_on_the_new_file_when_it_takes_the_name) {
    const folder_of_repairs plain({"hands.txt"});
    const std::vector<program_call> calls =
        calls_of_a_run(plain.folder.path(), "\n", rename_path::posix);
    // The hold taken for the rename, after the last checks, and the rename.
    const std::optional<program_call> rename = windows_moments::replacing_rename(calls);
    const std::optional<program_call> hold = windows_moments::last_open_before_the_rename(calls);
    ASSERT_TRUE(hold && rename && rename->key.ends_with("FileRenameInfoEx")) << text_of(calls);

    const folder_of_repairs run({"hands.txt"});
    const fs::path file = run.folder.path() / "hands.txt";
    held_program program(
        run.folder.path(), "\n",
        {{*hold, call_moment::before_the_call}, {*rename, call_moment::after_the_call}},
        rename_path::posix);
    ASSERT_TRUE(program.wait_until_held());
    // Another access list: writing for everybody besides the owner and the
    // system (see everybody_may_write).
    const std::optional<std::wstring> list = test_support::everybody_may_write(file);
    ASSERT_TRUE(list);
    ASSERT_EQ(test_support::set_access_list(file, *list), static_cast<DWORD>(ERROR_SUCCESS));
    const std::wstring wanted = access_list_of(file);
    ASSERT_TRUE(program.go_on_until_held_again());

    // Right after the rename (the program still has the new file open for
    // itself alone): the file under the name has the list already.
    EXPECT_EQ(access_list_of(file), wanted) << testing::PrintToString(wanted);
    const program_result result = program.go_on();
    EXPECT_EQ(result.output, done_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(read_bytes(file), run.new_content);
    EXPECT_EQ(access_list_of(file), wanted) << testing::PrintToString(wanted);
}

}  // namespace
}  // namespace end_to_end
