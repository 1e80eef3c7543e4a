// End-to-end cases that only Windows has: files held open by another program.

#include <windows.h>

#include "tests/support/end_to_end.h"

namespace end_to_end {
namespace {

using test_support::run_program;
using test_support::temporary_folder;

// Wine keeps files on a Linux file system, which has no creation time to set.
bool creation_time_is_kept_by_the_file_system() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

TEST(windows_end_to_end,
     a_file_held_open_without_delete_sharing_is_left_alone_and_the_run_goes_on) {
    temporary_folder folder;
    const std::string hand = repairable_hand();
    write_bytes(folder.path() / "1-locked.txt", hand);
    write_bytes(folder.path() / "2-free.txt", hand);
    const fs::file_time_type old_time = an_old_time();
    fs::last_write_time(folder.path() / "1-locked.txt", old_time);

    // This test program is the other program: it may read and write the file
    // but does not let it be deleted or renamed.
    const HANDLE held = CreateFileW((folder.path() / "1-locked.txt").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const test_support::program_result result = run_program(folder.path(), "\n");
    CloseHandle(held);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(read_bytes(folder.path() / "1-locked.txt"), hand);
    EXPECT_EQ(fs::last_write_time(folder.path() / "1-locked.txt"), old_time);
    EXPECT_EQ(read_bytes(folder.path() / "2-free.txt"), repaired(hand, "Hero", "$10"));
    std::vector<std::string> expected_status_lines;
    for (const std::string& name : listing_of(folder.path())) {
        expected_status_lines.push_back(name == "1-locked.txt" ? error_line(name)
                                                               : done_line(name));
    }
    EXPECT_EQ(report_of(result.output).status_lines, expected_status_lines);
    EXPECT_EQ(listing_of(folder.path()).size(), 2u);
}

TEST(windows_end_to_end, a_repaired_file_keeps_its_attributes_and_creation_time) {
    temporary_folder folder;
    const fs::path file = folder.path() / "hands.txt";
    write_bytes(file, repairable_hand());
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);
    WIN32_FILE_ATTRIBUTE_DATA before{};
    ASSERT_NE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &before), 0);

    // Hidden or not, a name ending in .txt is taken.
    const test_support::program_result result = run_program(folder.path(), "\n");

    WIN32_FILE_ATTRIBUTE_DATA after{};
    ASSERT_NE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &after), 0);
    EXPECT_EQ(result.output, done_line("hands.txt") + std::string(prompt));
    EXPECT_EQ(after.dwFileAttributes, before.dwFileAttributes);
    if (creation_time_is_kept_by_the_file_system()) {
        EXPECT_EQ(CompareFileTime(&after.ftCreationTime, &before.ftCreationTime), 0);
    }
}

}  // namespace
}  // namespace end_to_end
