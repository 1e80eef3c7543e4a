// End-to-end cases that only Windows has: files held open by another
// program, access lists and attributes, leftovers of other runs.

#include <windows.h>

#include <tuple>

#include "tests/support/end_to_end.h"
#include "tests/support/test_support_windows.h"

namespace end_to_end {
namespace {

using test_support::access_list_of;
using test_support::handle;
using test_support::run_program;
using test_support::set_access_list;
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
    handle held(CreateFileW((folder.path() / "1-locked.txt").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    const test_support::program_result result = run_program(folder.path(), "\n");
    held = handle();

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
    EXPECT_EQ(result.output, done_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(after.dwFileAttributes, before.dwFileAttributes);
    if (creation_time_is_kept_by_the_file_system()) {
        EXPECT_EQ(CompareFileTime(&after.ftCreationTime, &before.ftCreationTime), 0);
    }
}

// The poker client stand-in (tests/support/hand_writer.cpp), started with
// today's file: it keeps the file open for writing and appends a hand now and
// then until it is told to stop.
class hand_writer {
  public:
    hand_writer(const fs::path& file, int pause_milliseconds)
        : client_(L"\"" + (test_support::test_tools_folder() / L"hand_writer.exe").native() +
                  L"\" \"" + file.native() + L"\" " + std::to_wstring(pause_milliseconds)) {}
    ~hand_writer() {
        if (client_.process.valid()) {
            TerminateProcess(client_.process.get(), 1);
        }
    }
    hand_writer(const hand_writer&) = delete;
    hand_writer& operator=(const hand_writer&) = delete;

    // Whether the client has the file open now.
    bool wait_until_open() { return said().find("open") != std::string::npos; }

    // Tells the client to stop, waits until it has closed the file, and
    // gives how many hands it wrote, or -1 if it failed.
    int stop() {
        // A client that ended already shows it in its exit code.
        std::ignore = platform::windows::write_all(client_.input.get(), "stop\n");
        const std::string last = said();
        WaitForSingleObject(client_.process.get(), INFINITE);
        DWORD exit_code = 1;
        GetExitCodeProcess(client_.process.get(), &exit_code);
        client_.process = handle();
        return exit_code == 0 && last.starts_with("wrote ") ? std::stoi(last.substr(6)) : -1;
    }

  private:
    // The client's next line.
    std::string said() {
        std::string line;
        char byte = 0;
        DWORD got = 0;
        while (ReadFile(client_.output.get(), &byte, 1, &got, nullptr) != 0 && got == 1 &&
               byte != '\n') {
            line += byte;
        }
        return line;
    }

    test_support::child_process client_;
};

TEST(windows_end_to_end, a_client_that_keeps_todays_file_open_for_writing_loses_no_hand) {
    temporary_folder folder;
    const fs::path file = folder.path() / "today.txt";
    const std::string hand = repairable_hand();
    write_bytes(file, hand);
    hand_writer client(file, 50);
    ASSERT_TRUE(client.wait_until_open());

    // Runs while the client writes: the file is in use, so each one leaves it.
    std::vector<std::string> outputs;
    for (int run = 0; run < 4; ++run) {
        outputs.push_back(run_program(folder.path(), "\n").output);
    }
    const int hands = client.stop();
    ASSERT_GE(hands, 0);

    const std::string content = read_bytes(file);
    EXPECT_TRUE(content.starts_with(hand));
    for (int number = 0; number < hands; ++number) {
        EXPECT_NE(content.find("Client Hand #" + std::to_string(number) + ":"), std::string::npos)
            << "hand " << number << " lost";
    }
    for (const std::string& output : outputs) {
        EXPECT_EQ(output, error_line("today.txt") + std::string(closing_prompt));
    }
    EXPECT_EQ(listing_of(folder.path()), std::vector<std::string>{"today.txt"});
}

TEST(windows_end_to_end, temporary_files_that_killed_runs_left_go_and_nothing_else_does) {
    temporary_folder folder;
    const std::string hand = repairable_hand();
    write_bytes(folder.path() / "hands.txt", hand);
    // A new file of a run that was killed before it marked the file for
    // deletion; one of a run that is still writing it (open, as that run
    // keeps it); and names that are not this program's: another scheme's,
    // or a file of the user's.
    const std::string stale = ".hand_history_repair-0123456789abcdef.tmp";
    const std::string in_use = ".hand_history_repair-fedcba9876543210.tmp";
    const std::vector<std::string> not_ours = {".hand_history_repair-1234-1.new",
                                               ".hand_history_repair-ABCDEF0123456789.tmp",
                                               "notes.tmp"};
    for (const std::string& name : not_ours) {
        write_bytes(folder.path() / name, "somebody's");
    }
    write_bytes(folder.path() / stale, hand);
    write_bytes(folder.path() / in_use, hand);
    handle held(CreateFileW((folder.path() / in_use).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid());

    const test_support::program_result result = run_program(folder.path(), "\n");
    held = handle();

    EXPECT_EQ(result.output, done_line("hands.txt") + std::string(closing_prompt));
    EXPECT_EQ(read_bytes(folder.path() / "hands.txt"), repaired(hand, "Hero", "$10"));
    EXPECT_FALSE(fs::exists(folder.path() / stale));
    EXPECT_EQ(read_bytes(folder.path() / in_use), hand);
    for (const std::string& name : not_ours) {
        EXPECT_EQ(read_bytes(folder.path() / name), "somebody's") << name;
    }
}

TEST(windows_end_to_end, a_file_whose_full_path_is_longer_than_260_characters_is_repaired) {
    temporary_folder folder;
    // A folder the program can be started in, and names that take the full
    // path of their file past the old limit of 260 characters (MAX_PATH).
    fs::path deep = folder.path();
    while (deep.native().size() < 200) {
        deep /= std::wstring(40, L'd');
        ASSERT_NE(CreateDirectoryW(deep.c_str(), nullptr), 0);
    }
    const std::string name = std::string(120, 'n') + ".txt";
    const fs::path file = L"\\\\?\\" + (deep / path_from_utf8(name)).native();
    ASSERT_GT(file.native().size(), 260u + 4);
    write_bytes(file, repairable_hand());

    const test_support::program_result result = run_program(deep, "\n");

    EXPECT_EQ(result.output, done_line(name) + std::string(closing_prompt));
    EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
    EXPECT_TRUE(DeleteFileW(file.c_str()));
}

TEST(windows_end_to_end, a_repaired_file_keeps_its_own_access_list_or_is_left_alone) {
    // Not inherited from the folder: full access for its owner and the
    // administrators with reading for everyone; and for its owner alone, a
    // private file, which must never come back readable by others. (Under
    // Wine, whose access lists are Unix permissions, the second is one that
    // the new file cannot be given as it is: it is left alone.)
    const std::wstring owner = test_support::running_user_sid();
    for (const std::wstring& list :
         {L"D:P(A;;FA;;;" + owner + L")(A;;FA;;;BA)(A;;FR;;;WD)", L"D:P(A;;FA;;;" + owner + L")"}) {
        SCOPED_TRACE(testing::PrintToString(list));
        temporary_folder folder;
        const fs::path file = folder.path() / "hands.txt";
        write_bytes(file, repairable_hand());
        // The folder hands everything made in it reading for everyone.
        ASSERT_EQ(set_access_list(folder.path(), L"D:(A;OICI;FA;;;" + owner + L")(A;OICI;FR;;;WD)"),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(set_access_list(file, list), static_cast<DWORD>(ERROR_SUCCESS));
        const std::wstring before = access_list_of(file);

        const test_support::program_result result = run_program(folder.path(), "\n");

        EXPECT_EQ(access_list_of(file), before) << testing::PrintToString(before);
        if (result.output == done_line("hands.txt") + std::string(closing_prompt)) {
            EXPECT_EQ(read_bytes(file), repaired(repairable_hand(), "Hero", "$10"));
        } else {
            EXPECT_EQ(result.output, error_line("hands.txt") + std::string(closing_prompt));
            EXPECT_EQ(read_bytes(file), repairable_hand());
        }
        EXPECT_EQ(listing_of(folder.path()), std::vector<std::string>{"hands.txt"});
    }
}

}  // namespace
}  // namespace end_to_end
