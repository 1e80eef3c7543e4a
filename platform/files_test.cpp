#include "platform/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/end_to_end.h"

namespace platform {
namespace {

using end_to_end::read_bytes;
using end_to_end::write_bytes;
namespace fs = std::filesystem;

content_producer producing(std::string_view content) {
    return [content](const chunk_sink& sink) { return sink(content); };
}

TEST(reading_whole_files, gives_the_bytes_of_regular_files_only) {
    test_support::temporary_folder folder;
    write_bytes(folder.path() / "a.txt", std::string("one\r\ntwo\0\x1a", 10));
    write_bytes(folder.path() / "empty.txt", "");
    fs::create_directory(folder.path() / "folder.txt");
    byte_buffer buffer;

    const std::optional<file_as_read> file = read_whole_file(folder.path() / "a.txt", buffer);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->bytes, std::string_view("one\r\ntwo\0\x1a", 10));
    EXPECT_EQ(file->snapshot.size, 10u);
    const std::optional<file_as_read> empty = read_whole_file(folder.path() / "empty.txt", buffer);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, "");
    EXPECT_FALSE(read_whole_file(folder.path() / "folder.txt", buffer));
    EXPECT_FALSE(read_whole_file(folder.path() / "missing.txt", buffer));
}

TEST(reading_whole_files, one_buffer_serves_files_of_any_size_one_after_another) {
    test_support::temporary_folder folder;
    const std::string large(300'000, 'L');
    write_bytes(folder.path() / "small.txt", "small");
    write_bytes(folder.path() / "large.txt", large);
    byte_buffer buffer;
    for (int round = 0; round < 2; ++round) {
        const std::optional<file_as_read> small =
            read_whole_file(folder.path() / "small.txt", buffer);
        ASSERT_TRUE(small);
        EXPECT_EQ(small->bytes, "small");
        const std::optional<file_as_read> read_large =
            read_whole_file(folder.path() / "large.txt", buffer);
        ASSERT_TRUE(read_large);
        EXPECT_EQ(read_large->bytes, large);
    }
}

class replacing : public testing::Test {
  protected:
    void SetUp() override {
        write_bytes(file_, old_content_);
        read_again();
    }
    // What the file looks like now, as a run that reads it sees it.
    void read_again() {
        byte_buffer buffer;
        const std::optional<file_as_read> read = read_whole_file(file_, buffer);
        ASSERT_TRUE(read);
        snapshot_ = read->snapshot;
    }
    // The folder holds nothing but the file: no temporary file is left behind.
    void expect_only_the_file_in_the_folder() {
        EXPECT_EQ(end_to_end::listing_of(folder_.path()), std::vector<std::string>{"hands.txt"});
    }

    replace_outcome replace_with(std::string_view new_content) {
        return replace_file(file_, snapshot_, old_content_, producing(new_content));
    }

    const std::string old_content_ = "old content\n";
    test_support::temporary_folder folder_;
    fs::path file_ = folder_.path() / "hands.txt";
    file_snapshot snapshot_;
};

TEST_F(replacing, puts_the_new_content_in_place) {
    EXPECT_EQ(replace_with("new\ncontent"), replace_outcome::replaced);
    EXPECT_EQ(read_bytes(file_), "new\ncontent");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_that_changed_since_it_was_read) {
    write_bytes(file_, "old content\nand a hand appended\n");
    EXPECT_EQ(replace_with("new\n"), replace_outcome::changed);
    EXPECT_EQ(read_bytes(file_), "old content\nand a hand appended\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_edited_in_place_whatever_its_size_and_time_say) {
    // The same size, and the time put back as it was: only the bytes tell.
    const fs::file_time_type time = fs::last_write_time(file_);
    write_bytes(file_, "OLD CONTENT\n");
    fs::last_write_time(file_, time);
    EXPECT_EQ(replace_with("new\n"), replace_outcome::changed);
    EXPECT_EQ(read_bytes(file_), "OLD CONTENT\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_that_another_took_the_place_of) {
    // Same content and time, but another file: someone replaced it meanwhile.
    const fs::file_time_type time = fs::last_write_time(file_);
    write_bytes(folder_.path() / "other", "old content\n");
    fs::last_write_time(folder_.path() / "other", time);
    fs::rename(folder_.path() / "other", file_);
    EXPECT_EQ(replace_with("new\n"), replace_outcome::changed);
    EXPECT_EQ(read_bytes(file_), "old content\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_the_old_file_when_writing_fails_part_way) {
    const content_producer failing = [](const chunk_sink& sink) {
        return sink(std::string(1 << 20, 'x')) && false;
    };
    EXPECT_EQ(replace_file(file_, snapshot_, old_content_, failing), replace_outcome::cannot_write);
    EXPECT_EQ(read_bytes(file_), "old content\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, refuses_a_read_only_file) {
    test_support::set_read_only(file_, true);
    read_again();
    EXPECT_EQ(replace_with("new\n"), replace_outcome::read_only);
    test_support::set_read_only(file_, false);
    EXPECT_EQ(read_bytes(file_), "old content\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_whose_permissions_changed_since_it_was_read) {
    // Made read-only and writable again, back to the same permissions: only
    // the change time tells, and a copy would carry what it saw.
    test_support::set_read_only(file_, true);
    test_support::set_read_only(file_, false);
    EXPECT_EQ(replace_with("new\n"), replace_outcome::changed);
    EXPECT_EQ(read_bytes(file_), "old content\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_that_another_program_has_open_for_writing) {
    // A poker client with today's file open. (This test program is the other
    // program; on Linux any other open counts, on Windows one for writing.)
    std::ofstream client(file_, std::ios::binary | std::ios::app);
    ASSERT_TRUE(client.is_open());
    EXPECT_EQ(replace_with("new\n"), replace_outcome::in_use);
    client << "a hand\n";
    client.close();
    EXPECT_EQ(read_bytes(file_), "old content\na hand\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_that_is_gone) {
    fs::remove(file_);
    EXPECT_EQ(replace_with("new\n"), replace_outcome::not_regular);
    EXPECT_TRUE(end_to_end::listing_of(folder_.path()).empty());
}

}  // namespace
}  // namespace platform
