/*
 * Checks the cutting of content into lines, the writing of those lines with a chosen line end, and
 * the walk over them in both directions. Reading and writing run from tables of small cases;
 * single tests then take a list through replacement, buffering, a refusing sink and navigation.
 */
#include "repair/list_of_file_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hand_history {
namespace {

std::string written_with(const list_of_file_data& list, std::string_view line_end) {
    std::string out;
    const bool written = list.write_with_line_ends(line_end, [&](std::string_view chunk) {
        out.append(chunk);
        return true;
    });
    EXPECT_TRUE(written);
    return out;
}

struct reading_case {
    // Becomes part of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    const char* what;
    std::string content;
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const reading_case& c, std::ostream* out) {
    *out << c.what;
}

class reading : public testing::TestWithParam<reading_case> {};

TEST_P(reading, cuts_content_into_lines_ending_in_one_line_feed) {
    const reading_case& c = GetParam();
    EXPECT_EQ(list_of_file_data(c.content).lines(), c.lines);
}

// In "a\r\r\nb" the first carriage return stands alone, because no line feed follows it, and the
// second pairs with the line feed, which leaves an empty line between. The literal with 0x1A is
// split because the hex escape would take in the "b" as a further digit. Strings with a NUL are
// given their length, since construction from a plain literal stops there.
INSTANTIATE_TEST_SUITE_P(
    line_ends, reading,
    testing::Values(reading_case{"empty", "", {}},
                    reading_case{"line_feeds", "a\nb\n", {"a\n", "b\n"}},
                    reading_case{"carriage_return_line_feed", "a\r\nb\r\n", {"a\n", "b\n"}},
                    reading_case{"lone_carriage_returns", "a\rb\r", {"a\n", "b\n"}},
                    reading_case{"no_final_line_end", "a\r\nb", {"a\n", "b"}},
                    reading_case{"mixed", "a\nb\r\nc\rd", {"a\n", "b\n", "c\n", "d"}},
                    reading_case{"carriage_return_before_crlf_is_an_empty_line",
                                 "a\r\r\nb",
                                 {"a\n", "\n", "b"}},
                    reading_case{"line_feed_then_carriage_return", "a\n\rb", {"a\n", "\n", "b"}},
                    reading_case{"only_line_ends", "\r\n\n\r", {"\n", "\n", "\n"}},
                    reading_case{"end_of_file_byte_is_ordinary",
                                 "a\x1a"
                                 "b\n\x1a",
                                 {"a\x1a"
                                  "b\n",
                                  "\x1a"}},
                    reading_case{"nul_bytes_are_ordinary",
                                 std::string("a\0b\n\0", 5),
                                 {std::string("a\0b\n", 4), std::string("\0", 1)}}),
    [](const testing::TestParamInfo<reading_case>& parameter) { return parameter.param.what; });

struct writing_case {
    const char* what;
    std::string content;
    std::string with_line_feeds;
    std::string with_crlf;
};

void PrintTo(const writing_case& c, std::ostream* out) {
    *out << c.what;
}

class writing : public testing::TestWithParam<writing_case> {};

TEST_P(writing, gives_every_line_the_native_line_end_and_keeps_other_bytes) {
    const writing_case& c = GetParam();
    const list_of_file_data list(c.content);
    EXPECT_EQ(written_with(list, "\n"), c.with_line_feeds);
    EXPECT_EQ(written_with(list, "\r\n"), c.with_crlf);
}

// "\r\r\n\r" holds three line ends, a lone carriage return, a pair and another lone one, so it
// becomes three bytes with "\n" and six with "\r\n".
INSTANTIATE_TEST_SUITE_P(
    line_ends, writing,
    testing::Values(writing_case{"empty", "", "", ""},
                    writing_case{"line_feeds", "a\nb\n", "a\nb\n", "a\r\nb\r\n"},
                    writing_case{"crlf", "a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n"},
                    writing_case{"mixed_without_final_line_end", "a\rb\r\nc\nd", "a\nb\nc\nd",
                                 "a\r\nb\r\nc\r\nd"},
                    writing_case{"carriage_return_pairs", "\r\r\n\r", "\n\n\n", "\r\n\r\n\r\n"},
                    writing_case{"high_bytes_bom_and_eof_byte", "\xEF\xBB\xBF\xD0\xA0\xA0\x1a\n",
                                 "\xEF\xBB\xBF\xD0\xA0\xA0\x1a\n",
                                 "\xEF\xBB\xBF\xD0\xA0\xA0\x1a\r\n"}),
    [](const testing::TestParamInfo<writing_case>& parameter) { return parameter.param.what; });

TEST(writing, splices_the_replaced_line_in_with_native_line_ends) {
    list_of_file_data list("one\r\ntwo\r\nthree\rfour");
    // Bytes 0 to 4 are "one\r\n", so 6 is the "w" in the middle of the line, and the search has to
    // go back to 5.
    const line_in_file two = list.line_containing(6);
    ASSERT_EQ(list.text_of(two), "two");
    list.replace_line(two, "2\n");
    EXPECT_EQ(written_with(list, "\n"), "one\n2\nthree\nfour");
    EXPECT_EQ(written_with(list, "\r\n"), "one\r\n2\r\nthree\r\nfour");
    EXPECT_EQ(list.lines(), (std::vector<std::string>{"one\n", "2\n", "three\n", "four"}));

    list.apply_replacement();
    // The "\n" given with "2" stays as it is in the working copy; conversion happens in the writer
    // alone.
    EXPECT_EQ(list.content(), "one\r\n2\nthree\rfour");
    // Applied, the replacement is no longer spliced in a second time.
    EXPECT_EQ(written_with(list, "\n"), "one\n2\nthree\nfour");
}

TEST(writing, long_content_comes_through_the_buffering_whole) {
    std::string content;
    std::string expected;
    for (int i = 0; i < 100000; ++i) {
        const std::string line = "line " + std::to_string(i);
        // Each third line breaks the run that passes through unchanged, and the output of about
        // 1.09 million bytes fills the 65,536-byte buffer many times.
        content += line + (i % 3 == 0 ? "\r\n" : "\n");
        expected += line + "\n";
    }
    EXPECT_EQ(written_with(list_of_file_data(content), "\n"), expected);
}

TEST(writing, stops_when_the_sink_fails) {
    int calls = 0;
    const bool written =
        list_of_file_data("a\r\nb\r\n").write_with_line_ends("\n", [&](std::string_view) {
            ++calls;
            return false;
        });
    EXPECT_FALSE(written);
    // The four output bytes wait in the buffer, so the sink is first called by the closing flush
    // and not again after it refuses.
    EXPECT_EQ(calls, 1);
}

TEST(navigating, walks_lines_in_both_directions_across_mixed_line_ends) {
    const list_of_file_data list("a\r\n\rbb\n\r\ncc");
    std::vector<line_in_file> forward{list.line_containing(0)};
    while (auto next = list.line_after(forward.back())) {
        forward.push_back(*next);
    }
    // The lines are "a", an empty one ended by a lone carriage return, "bb", an empty one ended by
    // a pair, and "cc".
    ASSERT_EQ(forward.size(), 5u);
    EXPECT_EQ(list.text_of(forward[2]), "bb");
    EXPECT_FALSE(forward.back().has_line_end());
    std::vector<line_in_file> backward{forward.back()};
    while (auto previous = list.line_before(backward.back())) {
        backward.push_back(*previous);
    }
    // Equality compares all three offsets, so both walks must also agree on where text and line
    // end meet.
    EXPECT_EQ(std::vector<line_in_file>(backward.rbegin(), backward.rend()), forward);
}

}  // namespace
}  // namespace hand_history
