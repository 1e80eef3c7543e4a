/*
 * Checks both directions of the naming scheme. A table of leaves, run as one parameterised test,
 * pins down what is_temporary_leaf accepts, down to letter case and digit count. A second test
 * builds paths for several spellings of a folder and hands what follows the folder to
 * is_temporary_leaf, so the maker and the recogniser cannot drift apart unnoticed.
 */
#include "platform/windows/temporary_names.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace platform::windows {
namespace {

struct leaf_case {
    // Also the test's name in the suite, so it keeps to letters, digits and underscores and no two
    // cases share one.
    const char* what;
    std::wstring leaf;
    bool the_programs;
};

void PrintTo(const leaf_case& c, std::ostream* out) {
    *out << c.what << ": " << utf8_from_wide(c.leaf);
}

class temporary_leaf : public testing::TestWithParam<leaf_case> {};

TEST_P(temporary_leaf, is_the_programs_only_as_it_writes_them) {
    EXPECT_EQ(is_temporary_leaf(GetParam().leaf), GetParam().the_programs);
}

INSTANTIATE_TEST_SUITE_P(
    leaves, temporary_leaf,
    testing::Values(
        leaf_case{"the_programs", L".hand_history_repair-0123456789abcdef.tmp", true},
        leaf_case{"any_16_digits", L".hand_history_repair-ffffffffffffffff.tmp", true},
        leaf_case{"15_digits", L".hand_history_repair-0123456789abcde.tmp", false},
        leaf_case{"17_digits", L".hand_history_repair-0123456789abcdef0.tmp", false},
        leaf_case{"upper_case_digits", L".hand_history_repair-0123456789ABCDEF.tmp", false},
        leaf_case{"not_hex", L".hand_history_repair-0123456789abcdeg.tmp", false},
        leaf_case{"upper_case_ending", L".hand_history_repair-0123456789abcdef.TMP", false},
        leaf_case{"upper_case_prefix", L".HAND_HISTORY_REPAIR-0123456789abcdef.tmp", false},
        leaf_case{"a_hand_history", L".hand_history_repair-0123456789abcdef.txt", false},
        leaf_case{"a_linux_kept_file", L".hand_history_repair-0123456789abcdef.kept", false},
        leaf_case{"a_linux_swap_record", L".hand_history_repair-0123456789abcdef-1-2-3-4-5-6.tmp",
                  false},
        leaf_case{"another_schemes_name", L".hand_history_repair-1234-1.new", false},
        leaf_case{"no_leading_dot", L"hand_history_repair-0123456789abcdef.tmp", false},
        leaf_case{"a_path_not_a_leaf", L"C:\\.hand_history_repair-0123456789abcdef.tmp", false},
        leaf_case{"empty", L"", false}),
    [](const testing::TestParamInfo<leaf_case>& tested) { return tested.param.what; });

TEST(temporary_path_beside, is_a_new_temporary_leaf_in_the_targets_folder) {
    // A drive path, an extended-length path, forward slashes, and no folder, where the result is
    // the bare leaf.
    for (const std::wstring folder :
         {L"C:\\hands\\", L"\\\\?\\C:\\a folder\\today\\", L"D:/forward/", L""}) {
        const std::wstring target = folder + L"today.txt";
        SCOPED_TRACE(utf8_from_wide(target));
        const std::wstring path = temporary_path_beside(target);
        // Asserted, not expected: the substr below cuts by the folder's length, which is right
        // only if the path starts with the folder.
        ASSERT_TRUE(path.starts_with(folder));
        EXPECT_TRUE(is_temporary_leaf(path.substr(folder.size())));
        // Same target, new name: the second call must draw another number.
        EXPECT_NE(temporary_path_beside(target), path);
    }
}

}  // namespace
}  // namespace platform::windows
