/*
 * Tests the makers and the reader of the program's file names against each other, as strings
 * alone: no file is made. Fixed names, both well-formed ones and near misses, run through one
 * parameterized test that two suites feed, and each case says what the reader must make of its
 * name. Names fresh from the makers hold random digits and cannot be compared with fixed text, so
 * the plain tests at the end check their shape, what the reader gives back, and that a second call
 * gives another name.
 */
#include "platform/posix/temporary_names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::posix {
namespace {

// Spelled out here, not taken from the code under test, so a changed prefix there makes these
// tests fail.
const std::string prefix = ".hand_history_repair-";
const std::string random_part = "0123456789abcdef";

// What meaning_of_temporary_name must make of a name.
enum class meaning { none_of_the_programs, a_new_file_being_written, a_swap };

// One name and what the reader must say of it. The `what` text also becomes the test's name, so it
// must stay unique within its suite even after test_name_of has replaced characters.
struct name_case {
    const char* what;
    std::string name;
    meaning expected;
    // Compared only where a swap is expected. Its volumes stay 0, as a name holds none.
    swap_record record{};
};

// GoogleTest finds this by the argument's namespace, so it must stay beside name_case; a failure
// then shows the name itself.
void PrintTo(const name_case& c, std::ostream* out) {
    *out << c.what << ": " << c.name;
}

class temporary_name_meaning_of : public testing::TestWithParam<name_case> {};

TEST_P(temporary_name_meaning_of, a_name_is_the_programs_only_as_it_writes_them) {
    const name_case& c = GetParam();
    const std::optional<temporary_name_meaning> found = meaning_of_temporary_name(c.name);
    switch (c.expected) {
        case meaning::none_of_the_programs:
            EXPECT_FALSE(found);
            break;
        case meaning::a_new_file_being_written:
            // Ends the test here when nothing was found, before the empty optional is dereferenced
            // below.
            ASSERT_TRUE(found);
            EXPECT_FALSE(found->record);
            break;
        case meaning::a_swap:
            ASSERT_TRUE(found);
            // An optional compared with a plain record: a missing record is unequal and fails the
            // test without being dereferenced.
            EXPECT_EQ(found->record, c.record);
            break;
    }
}

// A test's name: what its case shows, in letters, digits and underscores.
std::string test_name_of(const testing::TestParamInfo<name_case>& tested) {
    std::string name;
    for (const char character : std::string(tested.param.what)) {
        // The cast matters: isalnum is undefined for a negative char. "a swap's two files" becomes
        // "a_swap_s_two_files".
        name += std::isalnum(static_cast<unsigned char>(character)) ? character : '_';
    }
    return name;
}

// Sixteen digits f in hex. One more is 10000000000000000, the 17-digit number among the refused
// names below.
constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    names, temporary_name_meaning_of,
    testing::Values(name_case{"a new file while it is written", prefix + random_part + ".tmp",
                              meaning::a_new_file_being_written},
                    name_case{
                        "a swap's two files",
                        prefix + random_part + "-1f-a0-ffffffffffffffff-20-b0-0123456789abcdef.tmp",
                        meaning::a_swap,
                        {{{0, 0x1f}, 0xa0, all_ones}, {{0, 0x20}, 0xb0, 0x0123456789abcdef}}},
                    name_case{"numbers of one digit",
                              prefix + random_part + "-0-0-0-1-1-1.tmp",
                              meaning::a_swap,
                              {{{0, 0}, 0, 0}, {{0, 1}, 1, 1}}},
                    // Only the record and the file it names can tell whether another
                    // program made it: the name alone is read as the program's.
                    name_case{"a name that merely fits the pattern",
                              prefix + "ffffffffffffffff-1-2-3-4-5-6.tmp",
                              meaning::a_swap,
                              {{{0, 1}, 2, 3}, {{0, 4}, 5, 6}}}),
    test_name_of);

// Names that are none of the program's: near misses of each part of the
// pattern, and the names of other files.
const std::pair<const char*, const char*> names_of_others[] = {
    {"15 random digits", ".hand_history_repair-0123456789abcde.tmp"},
    {"17 random digits", ".hand_history_repair-0123456789abcdef0.tmp"},
    {"no random digits", ".hand_history_repair--1-2-3-4-5-6.tmp"},
    {"upper-case random digits", ".hand_history_repair-0123456789ABCDEF.tmp"},
    {"an upper-case number", ".hand_history_repair-0123456789abcdef-1F-a0-0-20-b0-0.tmp"},
    {"a number of 17 digits",
     ".hand_history_repair-0123456789abcdef-1-10000000000000000-0-2-0-0.tmp"},
    {"five numbers", ".hand_history_repair-0123456789abcdef-1-2-3-4-5.tmp"},
    {"seven numbers", ".hand_history_repair-0123456789abcdef-1-2-3-4-5-6-7.tmp"},
    {"an empty number", ".hand_history_repair-0123456789abcdef-1--3-4-5-6.tmp"},
    {"a dash at the end", ".hand_history_repair-0123456789abcdef-1-2-3-4-5-6-.tmp"},
    {"a dash alone", ".hand_history_repair-0123456789abcdef-.tmp"},
    {"a signed number", ".hand_history_repair-0123456789abcdef-+1-2-3-4-5-6.tmp"},
    {"a number written as 0x", ".hand_history_repair-0123456789abcdef-0x1-2-3-4-5-6.tmp"},
    {"a space before a number", ".hand_history_repair-0123456789abcdef-1-2- 3-4-5-6.tmp"},
    {"the prefix and the ending alone", ".hand_history_repair-.tmp"},
    {"a kept file", ".hand_history_repair-0123456789abcdef.kept"},
    {"a hand history", ".hand_history_repair-0123456789abcdef.txt"},
    {"a record ending in .txt", ".hand_history_repair-0123456789abcdef-1-2-3-4-5-6.txt"},
    {"an upper-case ending", ".hand_history_repair-0123456789abcdef.TMP"},
    {"no leading dot", "hand_history_repair-0123456789abcdef.tmp"},
    {"another scheme's name", ".hand_history_repair-1234-1.new"},
};

std::vector<name_case> cases_of_names_of_others() {
    std::vector<name_case> cases;
    for (const auto& [what, name] : names_of_others) {
        // The record keeps its default, since this meaning compares none.
        cases.push_back({what, name, meaning::none_of_the_programs});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(names_of_others, temporary_name_meaning_of,
                         testing::ValuesIn(cases_of_names_of_others()), test_name_of);

// The digits between the prefix and `ending`, where the name has just those.
std::optional<std::string> random_digits_of(const std::string& name, const std::string& ending) {
    // The exact length leaves 16 characters between prefix and ending: 21 + 16 + 4 = 41 for
    // ".tmp". Whether they are hex digits is left to the caller.
    if (!name.starts_with(prefix) || !name.ends_with(ending) ||
        name.size() != prefix.size() + 16 + ending.size()) {
        return std::nullopt;
    }
    return name.substr(prefix.size(), 16);
}

// The name records each file but for its volume, which is the leftover's own.
TEST(temporary_names, a_swaps_name_gives_back_its_record_and_is_new_each_time) {
    // Not 0, so that a volume on_the_volume_of failed to fill in would show as a difference.
    constexpr std::uint64_t volume = 0x801;
    // The smallest numbers, ordinary ones with a digest that starts with a zero digit, and the
    // largest that fit.
    const std::vector<swap_record> records = {
        {{{volume, 0}, 0, 0}, {{volume, 0}, 0, 0}},
        {{{volume, 12345}, 678, 0x0123456789abcdef}, {{volume, 12346}, 679, 0xfedcba9876543210}},
        {{{volume, all_ones}, all_ones, all_ones}, {{volume, all_ones}, all_ones, all_ones}},
    };
    for (const swap_record& record : records) {
        const std::string name = temporary_name_for(record);
        SCOPED_TRACE(name);
        const std::optional<temporary_name_meaning> found = meaning_of_temporary_name(name);
        ASSERT_TRUE(found && found->record);
        EXPECT_EQ(on_the_volume_of(*found->record, volume), record);
        // The record is the same in both calls, so only the random digits can make the names
        // differ.
        EXPECT_NE(temporary_name_for(record), name);
    }
}

TEST(temporary_names, a_new_files_and_a_kept_files_names_have_16_random_digits_and_differ) {
    const std::string written = name_while_written();
    ASSERT_TRUE(random_digits_of(written, ".tmp")) << written;
    const std::optional<temporary_name_meaning> found = meaning_of_temporary_name(written);
    ASSERT_TRUE(found) << written;
    EXPECT_FALSE(found->record);
    EXPECT_NE(name_while_written(), written);

    // Never removed by a run: never one of the names a run reads.
    const std::string kept = kept_name();
    const std::optional<std::string> digits = random_digits_of(kept, ".kept");
    ASSERT_TRUE(digits) << kept;
    // Checked by hand, because the reader refuses a kept name and so cannot vouch for its digits.
    EXPECT_EQ(digits->find_first_not_of("0123456789abcdef"), std::string::npos) << kept;
    EXPECT_FALSE(meaning_of_temporary_name(kept)) << kept;
    EXPECT_NE(kept_name(), kept);
}

}  // namespace
}  // namespace platform::posix
