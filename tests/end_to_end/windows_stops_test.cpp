// The program held at exact calls of Windows functions by the call stopper
// (tests/support/call_stopper.cpp), and killed or interrupted right there.
// The points come from the calls of a plain run, so a call that the program
// makes one day is covered as well.

#include <windows.h>

#include <algorithm>
#include <functional>

#include "tests/support/end_to_end.h"
#include "tests/support/held_program_windows.h"

namespace end_to_end {
namespace {

using test_support::call_moment;
using test_support::calls_of_a_run;
using test_support::creates_the_new_file;
using test_support::held_program;
using test_support::is_rename;
using test_support::program_call;
using test_support::program_result;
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

// A moment of a plain run: before or after one of its calls.
struct hold_point {
    program_call call;
    call_moment moment;
    std::string name() const {
        return (moment == call_moment::before_the_call ? "before " : "after ") + call.point();
    }
};

// Every moment of a plain run at which the program can be held, in order.
std::vector<hold_point> every_hold_point(const std::vector<program_call>& calls) {
    std::vector<hold_point> points;
    for (const program_call& call : calls) {
        points.push_back({call, call_moment::before_the_call});
        points.push_back({call, call_moment::after_the_call});
    }
    return points;
}

std::vector<program_call> calls_of_a_run_that_repairs_one_file() {
    const folder_of_repairs plain({"hands.txt"});
    return calls_of_a_run(plain.folder.path(), "\n");
}

TEST(windows_stops, a_repair_writes_a_hidden_file_marked_for_deletion_flushes_it_then_renames_it) {
    const folder_of_repairs run({"hands.txt"});
    const std::vector<program_call> calls = calls_of_a_run(run.folder.path(), "\n");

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

TEST(windows_stops, killed_at_any_call_the_name_holds_the_old_file_until_the_rename_then_the_new) {
    const std::vector<program_call> calls = calls_of_a_run_that_repairs_one_file();
    const auto last_rename = std::find_if(calls.rbegin(), calls.rend(), is_rename);
    ASSERT_NE(last_rename, calls.rend()) << text_of(calls);
    const std::string rename_that_replaces = last_rename->point();

    bool renamed = false;
    for (const hold_point& point : every_hold_point(calls)) {
        SCOPED_TRACE(point.name());
        const folder_of_repairs run({"hands.txt"});
        held_program program(run.folder.path(), "\n", point.call, point.moment);
        ASSERT_TRUE(program.wait_until_held());

        const program_result result = program.kill();

        renamed = renamed || (point.call.point() == rename_that_replaces &&
                              point.moment == call_moment::after_the_call);
        // The call stopper's own complaints, if any, are in the output.
        EXPECT_EQ(result.exit_status, test_support::exit_status_of_a_kill) << result.output;
        EXPECT_EQ(read_bytes(run.folder.path() / "hands.txt"),
                  renamed ? run.new_content : run.old_content);
        // Not checked: what else a kill leaves. Today a kill between the
        // creation of the new file and its marking for deletion leaves it,
        // empty, under its hidden name, and one between its unmarking and the
        // rename leaves it whole.
    }
}

TEST(windows_stops, ctrl_c_while_the_new_file_is_written_leaves_every_file_as_it_was) {
    const folder_of_repairs run({"1.txt", "2.txt"});
    const std::vector<program_call> calls = calls_of_a_run(run.folder.path(), "\n");
    const auto created = std::find_if(calls.begin(), calls.end(), creates_the_new_file);
    const auto written = std::find_if(
        created, calls.end(), [](const program_call& call) { return call.key == "WriteFile"; });
    ASSERT_NE(written, calls.end()) << text_of(calls);

    const folder_of_repairs interrupted({"1.txt", "2.txt"});
    held_program program(interrupted.folder.path(), "\n", *written, call_moment::before_the_call);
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

TEST(windows_stops, ctrl_c_at_any_call_finishes_the_file_once_its_swap_began_and_leaves_nothing) {
    const std::vector<program_call> calls = calls_of_a_run_that_repairs_one_file();
    const auto created = std::find_if(calls.begin(), calls.end(), creates_the_new_file);
    const auto last_rename = std::find_if(calls.rbegin(), calls.rend(), is_rename);
    ASSERT_TRUE(created != calls.end() && last_rename != calls.rend()) << text_of(calls);
    const std::string new_file_created = created->point();
    const std::string rename_that_replaces = last_rename->point();

    bool new_file_begun = false;
    bool renamed = false;
    bool swap_began = false;
    for (const hold_point& point : every_hold_point(calls)) {
        SCOPED_TRACE(point.name());
        const folder_of_repairs run({"hands.txt"});
        held_program program(run.folder.path(), "\n", point.call, point.moment);
        ASSERT_TRUE(program.wait_until_held());

        const program_result result = program.press_ctrl_c();

        new_file_begun = new_file_begun || (point.call.point() == new_file_created &&
                                            point.moment == call_moment::after_the_call);
        renamed = renamed || (point.call.point() == rename_that_replaces &&
                              point.moment == call_moment::after_the_call);
        const fs::path file = run.folder.path() / "hands.txt";
        const std::string content = read_bytes(file);
        EXPECT_EQ(result.exit_status, exit_status_of_an_interruption) << result.output;
        EXPECT_EQ(listing_of(run.folder.path()), run.file_names);
        if (content == run.old_content) {
            // Abandoned: untouched, and not reported at all.
            EXPECT_FALSE(swap_began) << "the old file came back after a later Ctrl+C";
            EXPECT_FALSE(renamed);
            EXPECT_EQ(fs::last_write_time(file), run.old_time);
            EXPECT_EQ(report_of(result.output).status_lines, std::vector<std::string>());
        } else {
            EXPECT_EQ(content, run.new_content);
            EXPECT_TRUE(new_file_begun) << "finished before the new file was begun";
            swap_began = true;
            // Finished: never reported as left alone.
            for (const std::string& line : report_of(result.output).status_lines) {
                EXPECT_EQ(line, done_line("hands.txt"));
            }
        }
    }
}

}  // namespace
}  // namespace end_to_end
