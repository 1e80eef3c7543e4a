/*
 * Checks on real files in a temporary folder that reading returns exact bytes and that replacing
 * either succeeds whole or leaves the file as it was. The fixture writes a file and keeps the
 * snapshot from reading it. Most replacing tests then disturb the file or the writing, try to
 * replace it against that earlier state, and look at both the remaining bytes and the folder
 * listing.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include "tests/support/end_to_end.h"

namespace platform {
namespace {

using end_to_end::read_bytes;
using end_to_end::write_bytes;
namespace fs = std::filesystem;

// The lambda holds only a view, so the characters must outlive the producer; the string literals
// passed here do. The sink's result is returned so that a failed write reaches the caller.
content_producer producing(std::string_view content) {
    return [content](const chunk_sink& sink) { return sink(content); };
}

std::string text_of(const whole_file& file) {
    return std::string(file.bytes.get(), file.size);
}

TEST(reading_whole_files, gives_the_bytes_of_regular_files_only) {
    test_support::temporary_folder folder;
    // The explicit length of 10 keeps the NUL and the 0x1A after it; without it the string would
    // end after "two".
    write_bytes(folder.path() / "a.txt", std::string("one\r\ntwo\0\x1a", 10));
    write_bytes(folder.path() / "empty.txt", "");
    fs::create_directory(folder.path() / "folder.txt");

    const std::optional<whole_file> file = read_whole_file(folder.path() / "a.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(text_of(*file), std::string("one\r\ntwo\0\x1a", 10));
    EXPECT_EQ(file->snapshot.size, 10u);
    const std::optional<whole_file> empty = read_whole_file(folder.path() / "empty.txt");
    // An empty file is a successful read of size 0, distinct from the empty optional for a folder
    // or a missing name.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_FALSE(read_whole_file(folder.path() / "folder.txt"));
    EXPECT_FALSE(read_whole_file(folder.path() / "missing.txt"));
}

class replacing : public testing::Test {
  protected:
    void SetUp() override {
        write_bytes(file_, old_content_);
        const std::optional<whole_file> read = read_whole_file(file_);
        ASSERT_TRUE(read);
        snapshot_ = read->snapshot;
    }
    // The folder holds nothing but the file: no temporary file is left behind.
    void expect_only_the_file_in_the_folder() {
        EXPECT_EQ(end_to_end::listing_of(folder_.path()), std::vector<std::string>{"hands.txt"});
    }

    bool replace_with(std::string_view new_content) {
        return replace_file_contents(file_, snapshot_, old_content_, producing(new_content));
    }

    const std::string old_content_ = "old content\n";
    test_support::temporary_folder folder_;
    // Initialized from folder_, which must therefore stay declared before it.
    fs::path file_ = folder_.path() / "hands.txt";
    file_snapshot snapshot_;
};

TEST_F(replacing, puts_the_new_content_in_place) {
    EXPECT_TRUE(replace_with("new\ncontent"));
    EXPECT_EQ(read_bytes(file_), "new\ncontent");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_that_changed_since_it_was_read) {
    // The file grows from 12 to 32 bytes, so its size alone no longer matches the snapshot.
    write_bytes(file_, "old content\nand a hand appended\n");
    EXPECT_FALSE(replace_with("new\n"));
    EXPECT_EQ(read_bytes(file_), "old content\nand a hand appended\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_edited_in_place_whatever_its_size_and_time_say) {
    // The same size, and the time put back as it was: only the bytes tell.
    const fs::file_time_type time = fs::last_write_time(file_);
    write_bytes(file_, "OLD CONTENT\n");
    fs::last_write_time(file_, time);
    EXPECT_FALSE(replace_with("new\n"));
    EXPECT_EQ(read_bytes(file_), "OLD CONTENT\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_that_another_took_the_place_of) {
    // Same content and time, but another file: someone replaced it meanwhile.
    const fs::file_time_type time = fs::last_write_time(file_);
    // Created while the old file still exists, so the two cannot share an identity.
    write_bytes(folder_.path() / "other", "old content\n");
    fs::last_write_time(folder_.path() / "other", time);
    fs::rename(folder_.path() / "other", file_);
    EXPECT_FALSE(replace_with("new\n"));
    EXPECT_EQ(read_bytes(file_), "old content\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_the_old_file_when_writing_fails_part_way) {
    const content_producer failing = [](const chunk_sink& sink) {
        // The sink comes first so that 1 MiB is really written before the producer reports
        // failure.
        return sink(std::string(1 << 20, 'x')) && false;
    };
    EXPECT_FALSE(replace_file_contents(file_, snapshot_, old_content_, failing));
    EXPECT_EQ(read_bytes(file_), "old content\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, refuses_a_read_only_file) {
    test_support::set_read_only(file_, true);
    // Read again so that a stale snapshot cannot be the reason for the refusal.
    const std::optional<whole_file> read = read_whole_file(file_);
    ASSERT_TRUE(read);
    EXPECT_FALSE(replace_file_contents(file_, read->snapshot, old_content_, producing("new\n")));
    // Windows does not delete read-only files, which would hinder removing the folder.
    test_support::set_read_only(file_, false);
    EXPECT_EQ(read_bytes(file_), "old content\n");
    expect_only_the_file_in_the_folder();
}

}  // namespace
}  // namespace platform
