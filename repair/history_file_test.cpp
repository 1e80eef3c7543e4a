#include "repair/history_file.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/end_to_end.h"

namespace hand_history {
namespace {

using end_to_end::read_bytes;
using end_to_end::write_bytes;

TEST(reading_files, the_bytes_as_read_stay_apart_from_the_lines_however_often_they_change) {
    // The file must still hold what was read when it is rewritten, however
    // many lines were replaced meanwhile.
    test_support::temporary_folder folder;
    write_bytes(folder.path() / "a.txt", "one\ntwo\nthree cashed out the hand\n");
    platform::run_state run;
    file_data_reader reader;
    std::optional<hand_history_file> file = reader.read_file_data(run, folder.path() / "a.txt");
    ASSERT_TRUE(file);
    list_of_file_data& list = file->list_of_lines;
    list.replace_line(list.line_containing(8), "3\n");
    list.apply_replacement();
    list.replace_line(list.line_containing(0), "1\n");
    EXPECT_EQ(file->as_read.bytes, "one\ntwo\nthree cashed out the hand\n");
    EXPECT_EQ(list.content(), "one\ntwo\n3\n");

    ASSERT_TRUE(
        platform::repaired(write_file_data(run, folder.path() / "a.txt", list, file->as_read)));
    EXPECT_EQ(read_bytes(folder.path() / "a.txt"),
              std::string("1") + std::string(platform::native_line_end) + "two" +
                  std::string(platform::native_line_end) + "3" +
                  std::string(platform::native_line_end));
}

TEST(reading_files, the_buffer_is_not_reused_while_a_list_still_refers_to_it) {
    test_support::temporary_folder folder;
    write_bytes(folder.path() / "a.txt", "first cashed out the hand\n");
    write_bytes(folder.path() / "b.txt", "second cashed out the hand\n");
    platform::run_state run;
    file_data_reader reader;
    std::optional<hand_history_file> first = reader.read_file_data(run, folder.path() / "a.txt");
    ASSERT_TRUE(first);
    // Moved elsewhere, the list still holds its loan of the buffer.
    const list_of_file_data moved = std::move(first->list_of_lines);
    first.reset();
    EXPECT_THROW(reader.read_file_data(run, folder.path() / "b.txt"), std::logic_error);
    EXPECT_EQ(moved.content(), "first cashed out the hand\n");
}

TEST(reading_files, a_dropped_list_lets_the_next_file_be_read) {
    test_support::temporary_folder folder;
    write_bytes(folder.path() / "a.txt", "first cashed out the hand\n");
    write_bytes(folder.path() / "b.txt", "second cashed out the hand\n");
    // No cash-out line (another letter case, a marker cut by line ends): read
    // to its end, nothing for the rule to repair, and no lines given.
    write_bytes(folder.path() / "c.txt", "Hero Cashed out the hand\ncashed out the\nhand\n");
    platform::run_state run;
    file_data_reader reader;
    ASSERT_TRUE(reader.read_file_data(run, folder.path() / "a.txt"));
    EXPECT_FALSE(reader.read_file_data(run, folder.path() / "missing.txt"));
    EXPECT_FALSE(reader.read_file_data(run, folder.path() / "c.txt"));
    const std::optional<hand_history_file> second =
        reader.read_file_data(run, folder.path() / "b.txt");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->list_of_lines.content(), "second cashed out the hand\n");
}

}  // namespace
}  // namespace hand_history
