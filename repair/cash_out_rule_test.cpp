/*
 * Runs the repair rule on hands built from plain strings, then tests its helpers one by one. Each
 * row of a table of hands is joined with one of three line ends and put through
 * fix_cashed_out_hand, and both the outcome and the resulting lines are compared. The list gives
 * its lines with a line feed whatever ended them in the content, so one expectation serves all
 * three line ends. The remaining tests cover repeated calls, a content without a final line end,
 * the cut of the name, the splitting into words, and the search for the last match, which is held
 * against std::string_view::rfind.
 */
#include "repair/cash_out_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace hand_history {
namespace {

// The $5 here differs from the $10 of the pot line, so a repaired line that took its amount from
// the wrong place could not equal repaired_line.
constexpr const char* cash_out_line = "Hero cashed out the hand for $5 | Cash Out Fee $0.05";
constexpr const char* total_pot_line = "Total pot $10 | Rake $1";
// Carries its line feed already, because it is compared with what lines() returns and is not used
// to build a content.
constexpr const char* repaired_line = "Hero collected $10 from pot\n";

// A hand of `count` lines with a cash-out line at `cash_at`, its total-pot line
// two below when there is room, and the given lines put in over those.
std::vector<std::string> hand(std::size_t count, std::size_t cash_at,
                              std::map<std::size_t, std::string> lines = {}) {
    // The filler lines hold neither the marker nor "collected", and their numbers make each one
    // different, so a line that moved would show.
    std::vector<std::string> result;
    for (std::size_t index = 0; index < count; ++index) {
        result.push_back("Player" + std::to_string(index) + ": folds");
    }
    // The indexing is unchecked: cash_at, and each key of `lines`, must be below `count`.
    result[cash_at] = cash_out_line;
    // hand(4, 2) gets no total-pot line, since 2 + 2 is not below 4.
    if (cash_at + 2 < count) {
        result[cash_at + 2] = total_pot_line;
    }
    // Comes last so that a row can override the default cash-out or total-pot line, as {2, ""}
    // does to empty the latter.
    for (auto& [index, line] : lines) {
        result[index] = line;
    }
    return result;
}

struct rule_case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* what;
    // Held without line ends; the test adds the one it is run with.
    std::vector<std::string> lines;
    // The index and new text of the replaced line; none for nothing_found.
    std::optional<std::pair<std::size_t, std::string>> replaced;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// rule_case. Failures then show the row's name.
void PrintTo(const rule_case& c, std::ostream* out) {
    *out << c.what;
}

std::vector<std::string> with_line_feeds(const std::vector<std::string>& lines) {
    std::vector<std::string> result;
    for (const std::string& line : lines) {
        result.push_back(line + "\n");
    }
    return result;
}

class rule : public testing::TestWithParam<std::tuple<rule_case, const char*>> {};

// The expectation starts as the unchanged input and differs in one line at most, so the comparison
// also proves that the other lines were left alone and none was added or lost.
TEST_P(rule, replaces_the_last_cash_out_line_only_where_allowed) {
    const auto& [c, line_end] = GetParam();
    std::string content;
    for (const std::string& line : c.lines) {
        content += line + line_end;
    }
    list_of_file_data list(content);
    const fix_outcome outcome = fix_cashed_out_hand(list);

    std::vector<std::string> expected = with_line_feeds(c.lines);
    if (c.replaced) {
        // The replacement text has its own line feed, so it goes in after with_line_feeds has run;
        // before that it would end in two.
        expected[c.replaced->first] = c.replaced->second;
    }
    EXPECT_EQ(outcome, c.replaced ? fix_outcome::done : fix_outcome::nothing_found);
    EXPECT_EQ(list.lines(), expected);
}

const rule_case rule_cases[] = {
    {"plain", hand(3, 0), {{0, repaired_line}}},
    {"no_cash_out_line", {"Hero: folds", "Total pot $10 | Rake $1", "x"}, std::nullopt},
    {"capitalised_marker", {"Hero Cashed out the hand", "x", total_pot_line}, std::nullopt},
    {"marker_cut_by_a_line_end",
     {"Hero cashed out", "the hand", total_pot_line, "x"},
     std::nullopt},
    {"collected_ten_lines_above", hand(20, 12, {{2, "Villain collected $3 from pot"}}),
     std::nullopt},
    {"collected_eleven_lines_above",
     hand(20, 12, {{1, "Villain collected $3 from pot"}}),
     {{12, repaired_line}}},
    {"collected_five_lines_below", hand(20, 5, {{10, "Villain collected $3 from pot"}}),
     std::nullopt},
    {"collected_six_lines_below",
     hand(20, 5, {{11, "Villain collected $3 from pot"}}),
     {{5, repaired_line}}},
    {"collected_near_the_start", hand(8, 3, {{0, "Villain collected $3"}}), std::nullopt},
    {"collected_inside_a_longer_word", hand(8, 3, {{4, "uncollectedness"}}), std::nullopt},
    {"collected_on_the_cash_out_line", hand(8, 3, {{3, "Hero cashed out the hand, collected"}}),
     std::nullopt},
    {"collected_on_the_total_pot_line", hand(8, 3, {{5, "Total pot $10 collected"}}), std::nullopt},
    {"cash_out_on_the_last_line", hand(4, 3), std::nullopt},
    {"cash_out_on_the_second_to_last_line", hand(4, 2), std::nullopt},
    {"total_pot_line_of_two_words", hand(4, 0, {{2, "Total pot"}}), std::nullopt},
    {"total_pot_line_empty", hand(4, 0, {{2, ""}}), std::nullopt},
    {"later_of_two_far_apart",
     hand(20, 14, {{3, cash_out_line}, {5, "Total pot $99 | Rake $1"}}),
     {{14, repaired_line}}},
    {"collected_near_the_later_refuses_both",
     hand(20, 14, {{3, cash_out_line}, {5, "Total pot $99"}, {16, "Total pot $10 collected"}}),
     std::nullopt},
    {"later_of_two_identical",
     hand(6, 3, {{0, cash_out_line}, {2, total_pot_line}}),
     {{3, repaired_line}}},
    {"leading_spaces_and_tabs",
     hand(3, 0, {{0, " \t Hero cashed out the hand for $5"}}),
     {{0, repaired_line}}},
    {"name_with_spaces",
     hand(3, 0, {{0, "Mr NoNo! Srb cashed out the hand for $5"}, {2, "Total pot $7.50 | Rake $0"}}),
     {{0, "Mr NoNo! Srb collected $7.50 from pot\n"}}},
    {"utf8_name_holding_byte_a0",
     hand(3, 0, {{0, "\xD0\xA0\xD0\xBE\xD0\xBC\xD0\xB0 cashed out the hand"}}),
     {{0, "\xD0\xA0\xD0\xBE\xD0\xBC\xD0\xB0 collected $10 from pot\n"}}},
    {"utf8_name_ending_in_byte_a0",
     hand(3, 0, {{0, "\xD0\x9F\xD0\xB5\xD1\x82\xD0\xA0 cashed out the hand"}}),
     {{0, "\xD0\x9F\xD0\xB5\xD1\x82\xD0\xA0 collected $10 from pot\n"}}},
    {"no_break_spaces_around_the_name",
     hand(3, 0,
          {{0,
            "\xA0\xC2\xA0Hero\xA0\xC2\xA0\x1f"
            "cashed out the hand"}}),
     {{0, repaired_line}}},
    {"name_glued_to_the_marker",
     hand(3, 0, {{0, "Herocashed out the hand"}}),
     {{0, repaired_line}}},
    {"marker_at_the_start",
     hand(3, 0, {{0, "  cashed out the hand for $5"}}),
     {{0, "cashed collected $10 from pot\n"}}},
    {"marker_twice_on_the_line",
     hand(3, 0, {{0, "Hero cashed out the hand cashed out the hand"}}),
     {{0, repaired_line}}},
    {"pot_copied_byte_for_byte",
     hand(3, 0,
          {{2,
            "Total\xA0pot\t\xE2\x82\xAC"
            "1,234.50\xC2 | Rake"}}),
     {{0,
       "Hero collected \xE2\x82\xAC"
       "1,234.50\xC2 from pot\n"}}},
};

INSTANTIATE_TEST_SUITE_P(
    cases, rule,
    testing::Combine(testing::ValuesIn(rule_cases), testing::Values("\n", "\r\n", "\r")),
    [](const testing::TestParamInfo<std::tuple<rule_case, const char*>>& parameter) {
        // Made a std::string so that == compares the characters and not two pointers.
        const std::string line_end = std::get<1>(parameter.param);
        // The suffix keeps the three tests of one row apart; the line end itself is not allowed in
        // a test name.
        return std::string(std::get<0>(parameter.param).what) + (line_end == "\n"     ? "_lf"
                                                                 : line_end == "\r\n" ? "_crlf"
                                                                                      : "_cr");
    });

TEST(rule, a_second_call_repairs_the_earlier_cash_out_line) {
    std::vector<std::string> lines =
        hand(20, 14, {{3, "Villain cashed out the hand"}, {5, "Total pot $99 | Rake $1"}});
    std::string content;
    for (const std::string& line : lines) {
        content += line + "\r\n";
    }
    list_of_file_data list(content);
    ASSERT_EQ(fix_cashed_out_hand(list), fix_outcome::done);
    ASSERT_EQ(fix_cashed_out_hand(list), fix_outcome::done);
    EXPECT_EQ(fix_cashed_out_hand(list), fix_outcome::nothing_found);
    std::vector<std::string> expected = with_line_feeds(lines);
    expected[3] = "Villain collected $99 from pot\n";
    expected[14] = repaired_line;
    EXPECT_EQ(list.lines(), expected);
}

// The last line is expected without a line feed, while the repaired one, which had a line end,
// keeps one.
TEST(rule, keeps_a_file_without_final_line_end_without_one) {
    list_of_file_data list(std::string(cash_out_line) + "\nx\n" + total_pot_line);
    ASSERT_EQ(fix_cashed_out_hand(list), fix_outcome::done);
    EXPECT_EQ(list.lines(), (std::vector<std::string>{repaired_line, "x\n", total_pot_line}));
}

// The rule hands the cut the very marker it searched for: the cut follows the
// marker it is given, not one of its own.
TEST(player_name_of_cash_out_line, is_cut_at_the_marker_it_is_given) {
    constexpr std::string_view line = " Mr X  cashed out the hand for $5 | Cash Out Fee $0.05";
    EXPECT_EQ(player_name_of_cash_out_line(line, cash_out_marker), "Mr X");
    // Only the outer white space goes: the two spaces inside "Mr X  cashed" stay.
    EXPECT_EQ(player_name_of_cash_out_line(line, "out the hand"), "Mr X  cashed");
    EXPECT_EQ(player_name_of_cash_out_line(line, "X"), "Mr");
}

// "\x0b" and its like are split from the letter after them, which would otherwise be read as
// another hex digit; "h" is none, so "\xA0h" needs no split.
TEST(split_words, splits_on_every_white_space_byte) {
    EXPECT_EQ(split_words(" \t a\x0b"
                          "b\x0c"
                          "c\x1c"
                          "d\x1d"
                          "e\x1e"
                          "f\x1f"
                          "g\xA0h\r\n"),
              (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g", "h"}));
    // White space alone gives no words, not one empty word.
    EXPECT_TRUE(split_words(" \t\xA0 ").empty());
}

TEST(find_last_occurrence, finds_the_last_match_anywhere) {
    EXPECT_EQ(find_last_occurrence("", cash_out_marker), std::string_view::npos);
    EXPECT_EQ(find_last_occurrence("cashed out the hand", cash_out_marker), 0u);
    // The marker is 19 bytes long, so the first one fills 1 to 19, the space is at 20 and the
    // second begins at 21.
    EXPECT_EQ(find_last_occurrence("xcashed out the hand cashed out the hand", cash_out_marker),
              21u);
    // One letter short at the very end of the text: a match must fit in full.
    EXPECT_EQ(find_last_occurrence("cashed out the han", cash_out_marker), std::string_view::npos);
    EXPECT_EQ(find_last_occurrence("uuuu cashed out the handuu", cash_out_marker), 5u);
}

// Against std::string_view::rfind, on texts of the marker's own letters (so
// that near misses and the bytes the search tests first abound) with one or
// two markers put in at every place, for lengths around the search's blocks.
TEST(find_last_occurrence, agrees_with_rfind_at_every_place) {
    // A fixed seed, so each run tests the same texts and a failure can be repeated.
    std::minstd_rand random(7);
    constexpr std::string_view letters = "cashed out thn\n";
    // They fail at the last letter, the first, one in the middle, and by lacking the first letter.
    constexpr std::string_view near_misses[] = {"cashed out the han", "Cashed out the hand",
                                                "cashed oux the hand", "ashed out the hand"};
    // Lengths 0 and 18 cannot hold the marker, and 19 holds it at one place only.
    for (const std::size_t size :
         {0u, 18u, 19u, 20u, 127u, 146u, 147u, 148u, 275u, 276u, 277u, 600u}) {
        std::string filler(size, ' ');
        for (char& byte : filler) {
            byte = letters[random() % letters.size()];
        }
        // The step of 7 is shorter than a near miss, so each one overwrites the tail of the one
        // before and many fragments arise; the last stays whole.
        for (std::size_t place = 0; place + 18 < size; place += 7) {
            const std::string_view near_miss = near_misses[place % std::size(near_misses)];
            // Puts in as many bytes as it takes out, so the text keeps its length.
            filler.replace(place, std::min(near_miss.size(), size - place), near_miss, 0,
                           size - place);
        }
        EXPECT_EQ(find_last_occurrence(filler, cash_out_marker), filler.rfind(cash_out_marker));
        // Written as a sum because size - 19 would wrap around for the sizes below 19.
        for (std::size_t place = 0; place + cash_out_marker.size() <= size; ++place) {
            std::string text = filler;
            text.replace(place, cash_out_marker.size(), cash_out_marker);
            EXPECT_EQ(find_last_occurrence(text, cash_out_marker), text.rfind(cash_out_marker))
                << "size " << size << ", marker at " << place;
            // From place 38 on, the earlier marker fits without overlap: at 38 it begins at 19 - 9
            // = 10 and ends before 29. The smaller places would also let the subtraction wrap.
            if (place >= 2 * cash_out_marker.size()) {
                text.replace(place / 2 - cash_out_marker.size() / 2, cash_out_marker.size(),
                             cash_out_marker);
                EXPECT_EQ(find_last_occurrence(text, cash_out_marker), text.rfind(cash_out_marker))
                    << "size " << size << ", markers at " << place / 2 << " and " << place;
            }
        }
    }
    // Needles of one byte and of the text's whole length.
    EXPECT_EQ(find_last_occurrence("xuxu", "u"), 3u);
    // A needle as long as the text has a single place to match; the next line differs from it in
    // the last byte only.
    EXPECT_EQ(find_last_occurrence("cashed", "cashed"), 0u);
    EXPECT_EQ(find_last_occurrence("cashed", "cashes"), std::string_view::npos);
}

}  // namespace
}  // namespace hand_history
