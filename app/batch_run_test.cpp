/*
 * Checks name_matches_txt_pattern against a table of file names, each run as a test of its own and
 * asked twice, with the flag false and then true. The two expected answers differ only where the
 * ending has capitals; a name that starts with a dot is refused both ways.
 */
#include "app/batch_run.h"

#include <gtest/gtest.h>

namespace batch_run {
namespace {

struct name_case {
    const char* name;
    bool matches_with_letter_case;
    bool matches_ignoring_letter_case;
};

// GoogleTest finds this through the namespace of name_case; without it a failing case would be
// shown as raw bytes.
void PrintTo(const name_case& c, std::ostream* out) {
    *out << '"' << c.name << '"';
}

class txt_pattern : public testing::TestWithParam<name_case> {};

TEST_P(txt_pattern, takes_names_ending_in_dot_txt_only) {
    const name_case& c = GetParam();
    EXPECT_EQ(name_matches_txt_pattern(c.name, false), c.matches_with_letter_case) << c.name;
    EXPECT_EQ(name_matches_txt_pattern(c.name, true), c.matches_ignoring_letter_case) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    names, txt_pattern,
    testing::Values(name_case{"a.txt", true, true}, name_case{"hands 2026.12.15.txt", true, true},
                    name_case{"a..txt", true, true}, name_case{"A.TXT", false, true},
                    name_case{"a.Txt", false, true}, name_case{".txt", false, false},
                    name_case{".hidden.txt", false, false}, name_case{"..txt", false, false},
                    name_case{"txt", false, false}, name_case{"atxt", false, false},
                    name_case{"notes.txt.bak", false, false}, name_case{"a.txtx", false, false},
                    name_case{"a.tx", false, false}, name_case{"a.txt ", false, false},
                    name_case{"", false, false}));

}  // namespace
}  // namespace batch_run
