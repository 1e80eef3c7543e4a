/*
 * Checks read_whole_file and replace_file against real files in a temporary folder. The reading
 * tests compare the bytes, the snapshot and whether the sought text was found. The replacing tests
 * share a fixture that writes a file and takes its snapshot before the test body runs; the body
 * then tries to replace the file, in some tests after changing it, opening it or making the
 * producer fail. They look at the outcome, at what the name holds afterwards and at what else is
 * left in the folder. The refusals run as a table, one action on the file to a row.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/piece_reading.h"
#include "tests/support/end_to_end.h"

namespace platform {
namespace {

using end_to_end::read_bytes;
using end_to_end::write_bytes;
namespace fs = std::filesystem;

// The lambda copies the view, not the bytes, so the text behind `content` must outlive the
// producer. Returning the sink's own answer passes a refused piece on as a failure, as
// content_producer demands.
content_producer producing(std::string_view content) {
    return [content](const chunk_sink& sink) { return sink(content); };
}

// What a read seeks: `needle`, where it stands in the bytes given.
sought_in_reading seeking(std::string_view needle) {
    // The needle's own size is given as the length, the most that a match can span. As above, only
    // the view is captured, so the caller's string must outlive the result.
    return {needle.size(), [needle](std::string_view bytes) {
                return bytes.find(needle) != std::string_view::npos;
            }};
}

// Seeks what stands in every file: each is held whole.
const sought_in_reading anything = {0, [](std::string_view) { return true; }};

TEST(reading_whole_files, gives_the_bytes_of_regular_files_only) {
    test_support::temporary_folder folder;
    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // 8 bytes up to "two", then the zero and 0x1A, make 10. The line end and 0x1A would also show
    // a read in Windows text mode, which alters both.
    write_bytes(folder.path() / "a.txt", std::string("one\r\ntwo\0\x1a", 10));
    write_bytes(folder.path() / "empty.txt", "");
    fs::create_directory(folder.path() / "folder.txt");
    run_state run;
    byte_buffer buffer;

    const std::optional<file_as_read> file =
        read_whole_file(run, folder.path() / "a.txt", buffer, anything);
    ASSERT_TRUE(file);
    // The bytes are a view into `buffer`, so they are checked before the next read reuses it.
    EXPECT_EQ(file->bytes, std::string_view("one\r\ntwo\0\x1a", 10));
    EXPECT_EQ(file->snapshot.size, 10u);
    const std::optional<file_as_read> empty =
        read_whole_file(run, folder.path() / "empty.txt", buffer, anything);
    // An empty file is a successful read of no bytes, distinct from the empty optional that a
    // failed read gives.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, "");
    EXPECT_FALSE(read_whole_file(run, folder.path() / "folder.txt", buffer, anything));
    EXPECT_FALSE(read_whole_file(run, folder.path() / "missing.txt", buffer, anything));
}

TEST(reading_whole_files, one_buffer_serves_files_of_any_size_one_after_another) {
    test_support::temporary_folder folder;
    const std::string large(300'000, 'L');
    write_bytes(folder.path() / "small.txt", "small");
    write_bytes(folder.path() / "large.txt", large);
    run_state run;
    byte_buffer buffer;
    // The first round makes the buffer grow from small to large. The second reads the small file
    // into a buffer that already has room for 300,000 bytes, so a view sized by the capacity
    // instead of the file would show here.
    for (int round = 0; round < 2; ++round) {
        const std::optional<file_as_read> small =
            read_whole_file(run, folder.path() / "small.txt", buffer, anything);
        ASSERT_TRUE(small);
        EXPECT_EQ(small->bytes, "small");
        const std::optional<file_as_read> read_large =
            read_whole_file(run, folder.path() / "large.txt", buffer, anything);
        ASSERT_TRUE(read_large);
        EXPECT_EQ(read_large->bytes, large);
    }
}

TEST(reading_whole_files, a_file_is_held_whole_only_where_what_is_sought_stands_in_it) {
    // Larger than a piece, a file is searched piece by piece, each after the
    // end of the one before: whatever stands across two pieces is found.
    const std::string needle = "cashed out";
    // Sizes and positions are derived from the piece size, so the cases stay on its boundaries if
    // it changes.
    const std::size_t piece = reading_piece_size;
    struct sought_case {
        const char* what;
        std::size_t size;
        std::optional<std::size_t> needle_at;
    };
    // The needle is 10 bytes long. At `piece - 3`, "cas" ends the first piece and "hed out" begins
    // what follows; in a file of `piece + 1` bytes, a needle at the end has 9 bytes within the
    // first piece and its last byte beyond it.
    const sought_case cases[] = {
        {"a small file without it", 1000, std::nullopt},
        {"a small file with it", 1000, 990},
        {"a large file without it", 3 * piece + 7, std::nullopt},
        {"at the start of a large file", 3 * piece + 7, 0},
        {"cut across the first two pieces", 3 * piece + 7, piece - 3},
        {"right after the first piece", 3 * piece + 7, piece},
        {"ending the first piece", 3 * piece + 7, piece - needle.size()},
        {"at the very end", 3 * piece + 7, 3 * piece + 7 - needle.size()},
        {"cut where the last piece begins", 3 * piece + 7, 2 * piece + 4},
        {"one byte more than a piece, at its end", piece + 1, piece + 1 - needle.size()},
    };
    for (const sought_case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::temporary_folder folder;
        std::string content(c.size, 'x');
        // Line ends go in before the needle, since one written afterwards could fall inside it and
        // break the match.
        for (std::size_t at = 0; at < content.size(); at += 61) {
            content[at] = '\n';
        }
        if (c.needle_at) {
            // As many bytes are replaced as are put in, so the content keeps `c.size` bytes, which
            // the snapshot check relies on.
            content.replace(*c.needle_at, needle.size(), needle);
        }
        write_bytes(folder.path() / "a.txt", content);
        run_state run;
        byte_buffer buffer;

        const std::optional<file_as_read> read =
            read_whole_file(run, folder.path() / "a.txt", buffer, seeking(needle));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->snapshot.size, c.size);
        EXPECT_EQ(read->holds_what_was_sought, c.needle_at.has_value());
        // Comparing inside EXPECT_TRUE keeps a failure from printing contents several pieces long.
        EXPECT_TRUE(read->bytes == (c.needle_at ? content : std::string()));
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
        // A local buffer is enough: only the snapshot is kept, by value, and the view into the
        // buffer is dropped.
        byte_buffer buffer;
        const std::optional<file_as_read> read = read_whole_file(run_, file_, buffer, anything);
        // A failure here leaves only this function, with `snapshot_` as it was. When it happens
        // during SetUp, GoogleTest skips the test body.
        ASSERT_TRUE(read);
        snapshot_ = read->snapshot;
    }
    // The folder holds nothing but the file: no temporary file is left behind.
    void expect_only_the_file_in_the_folder() {
        EXPECT_EQ(end_to_end::listing_of(folder_.path()), std::vector<std::string>{"hands.txt"});
    }

    // The bytes passed as read are `old_content_` even after read_again, so an action that comes
    // before a second read must leave the content alone.
    replace_outcome replace_with(std::string_view new_content) {
        return replace_file(run_, file_, snapshot_, old_content_, producing(new_content));
    }

    const std::string old_content_ = "old content\n";
    run_state run_;
    test_support::temporary_folder folder_;
    // Initialised from `folder_`, which therefore has to be declared above it.
    fs::path file_ = folder_.path() / "hands.txt";
    file_snapshot snapshot_;
};

TEST_F(replacing, puts_the_new_content_in_place) {
    EXPECT_EQ(replace_with("new\ncontent"), replace_outcome::replaced);
    EXPECT_EQ(read_bytes(file_), "new\ncontent");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_the_old_file_when_writing_fails_part_way) {
    // The sink takes 1 MiB first, then `&& false` turns its success into a failure, so the
    // producer gives up after content has been handed over.
    const content_producer failing = [](const chunk_sink& sink) {
        return sink(std::string(1 << 20, 'x')) && false;
    };
    EXPECT_EQ(replace_file(run_, file_, snapshot_, old_content_, failing),
              replace_outcome::cannot_write);
    EXPECT_EQ(read_bytes(file_), "old content\n");
    expect_only_the_file_in_the_folder();
}

TEST_F(replacing, leaves_a_file_that_another_program_has_open_for_writing) {
    // A poker client with today's file open. (This test program is the other
    // program; on Linux any other open counts, on Windows one for writing.)
    std::ofstream client(file_, std::ios::binary | std::ios::app);
    // Append mode keeps the old content, where a plain output stream would empty the file. Nothing
    // is written before the replacement is tried, so the open stream is the reason for the
    // refusal, not changed bytes.
    ASSERT_TRUE(client.is_open());
    EXPECT_EQ(replace_with("new\n"), replace_outcome::in_use);
    client << "a hand\n";
    // Closing flushes the stream's buffer. The added line shows under the name only because the
    // file was not swapped: otherwise it would have gone into the old one.
    client.close();
    EXPECT_EQ(read_bytes(file_), "old content\na hand\n");
    expect_only_the_file_in_the_folder();
}

// A refusal: what happens to the file after it was read, what replace_file
// then says, and what the file holds afterwards (nothing: it is gone).
struct refusal_case {
    const char* what;
    std::function<void(const fs::path& file)> act;
    bool read_again_after_acting;  // the change came before the read
    replace_outcome outcome;
    std::optional<std::string> content_afterwards;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// refusal_case; without it a failure would print the raw bytes of the case.
void PrintTo(const refusal_case& c, std::ostream* out) {
    *out << c.what;
}

class refusing : public replacing, public testing::WithParamInterface<refusal_case> {
  protected:
    // Runs before the members are destroyed, also after a failed assertion, so the file is
    // writable again when `folder_` goes; Windows does not delete a read-only file.
    void TearDown() override { test_support::set_read_only(file_, false); }
};

TEST_P(refusing, leaves_the_file_as_it_is_and_nothing_behind) {
    const refusal_case& c = GetParam();
    c.act(file_);
    // With a fresh snapshot the refusal has to come from the file's present state. The read-only
    // case would otherwise be able to end as `changed`, because changing permissions moves the
    // change time.
    if (c.read_again_after_acting) {
        read_again();
    }
    EXPECT_EQ(replace_with("new\n"), c.outcome);
    if (c.content_afterwards) {
        test_support::set_read_only(file_, false);
        EXPECT_EQ(read_bytes(file_), *c.content_afterwards);
        expect_only_the_file_in_the_folder();
    } else {
        // The removed file must not come back under its name, and no temporary file may remain.
        EXPECT_TRUE(end_to_end::listing_of(folder_.path()).empty());
    }
}

// The last argument makes `what` the end of the test's name, so it must be unique among the rows
// and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    what_changed, refusing,
    testing::Values(
        refusal_case{
            "content_changed_since_it_was_read",
            [](const fs::path& file) { write_bytes(file, "old content\nand a hand appended\n"); },
            false, replace_outcome::changed, "old content\nand a hand appended\n"},
        // The same size, and the time put back as it was: only the bytes tell.
        refusal_case{"edited_in_place_whatever_its_size_and_time_say",
                     [](const fs::path& file) {
                         // Taken before the write, which sets a new time. Both contents are 12
                         // bytes long.
                         const fs::file_time_type time = fs::last_write_time(file);
                         write_bytes(file, "OLD CONTENT\n");
                         fs::last_write_time(file, time);
                     },
                     false, replace_outcome::changed, "OLD CONTENT\n"},
        // Same content and time, but another file: someone replaced it meanwhile.
        refusal_case{"another_file_took_its_place",
                     [](const fs::path& file) {
                         const fs::file_time_type time = fs::last_write_time(file);
                         const fs::path other = file.parent_path() / "other";
                         write_bytes(other, "old content\n");
                         fs::last_write_time(other, time);
                         // The rename takes the old name over and leaves no "other" behind, so the
                         // folder still lists one file, now with a different identity.
                         fs::rename(other, file);
                     },
                     false, replace_outcome::changed, "old content\n"},
        // Made read-only and writable again, back to the same permissions:
        // only the change time tells, and a copy would carry what it saw.
        refusal_case{"permissions_changed_and_back_since_it_was_read",
                     [](const fs::path& file) {
                         test_support::set_read_only(file, true);
                         test_support::set_read_only(file, false);
                     },
                     false, replace_outcome::changed, "old content\n"},
        refusal_case{"read_only",
                     [](const fs::path& file) { test_support::set_read_only(file, true); }, true,
                     replace_outcome::read_only, "old content\n"},
        refusal_case{"gone", [](const fs::path& file) { fs::remove(file); }, false,
                     replace_outcome::not_regular, std::nullopt}),
    [](const testing::TestParamInfo<refusal_case>& parameter) { return parameter.param.what; });

}  // namespace
}  // namespace platform
