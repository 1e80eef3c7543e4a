#include "platform/replacement_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform {
namespace {

// Whatever keeps a file from being held or located ends its replacement
// with the old file untouched under the name, each for a reason of its
// own; only a hold, and a regular file, let it go on.
TEST(phase_ends, of_a_hold_or_a_location_leave_the_old_file_and_tell_why) {
    const hold_state holds[] = {hold_state::in_use, hold_state::gone, hold_state::refused,
                                hold_state::not_offered};
    const location_problem locations[] = {location_problem::missing, location_problem::not_regular,
                                          location_problem::untrusted_link};
    EXPECT_EQ(end_at(hold_state::held), the_next_phase);
    EXPECT_EQ(end_at(location_problem::none), the_next_phase);
    std::vector<replace_outcome> reasons;
    for (const hold_state state : holds) {
        const phase_end ended = end_at(state);
        ASSERT_TRUE(ended) << static_cast<int>(state);
        EXPECT_FALSE(new_content_under_the_name(*ended)) << static_cast<int>(state);
        EXPECT_NE(*ended, replace_outcome::interrupted) << static_cast<int>(state);
        reasons.push_back(*ended);
    }
    for (const location_problem problem : locations) {
        const phase_end ended = end_at(problem);
        ASSERT_TRUE(ended) << static_cast<int>(problem);
        EXPECT_FALSE(new_content_under_the_name(*ended)) << static_cast<int>(problem);
    }
    // A file in use, one that went, one this user may not hold and one on a
    // file system without leases are four reasons, not one.
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(std::adjacent_find(reasons.begin(), reasons.end()), reasons.end());
    // A link of another user's is told from a file that is not there.
    EXPECT_NE(end_at(location_problem::untrusted_link), end_at(location_problem::missing));
}

// A side that only notes which phase ran, and ends where it is told to.
class noted_replacement {
  public:
    noted_replacement(location_problem location, std::string refusing)
        : location_(location), refusing_(std::move(refusing)) {}

    phase_end locate() {
        ran.push_back("locate");
        return end_at(location_);
    }
    phase_end refusal_before_writing() { return noted("refusal before writing"); }
    phase_end write_the_new_file(const content_producer&) { return noted("new file"); }
    phase_end refusal_at_the_last_checks() { return noted("last checks"); }
    replace_outcome swap() {
        ran.push_back("swap");
        return replace_outcome::replaced;
    }

    std::vector<std::string> ran;

  private:
    phase_end noted(const std::string& phase) {
        ran.push_back(phase);
        return phase == refusing_ ? phase_end(replace_outcome::changed) : the_next_phase;
    }

    location_problem location_;
    std::string refusing_;
};

struct phases_case {
    location_problem location;
    std::string refusing_phase;
    replace_outcome outcome;
    std::vector<std::string> phases;
};

TEST(phases, run_in_order_and_end_at_the_first_that_refuses) {
    const std::vector<std::string> all = {"locate", "refusal before writing", "new file",
                                          "last checks", "swap"};
    for (const phases_case& c : {
             phases_case{location_problem::none, "", replace_outcome::replaced, all},
             phases_case{
                 location_problem::untrusted_link, "", replace_outcome::untrusted_link, {"locate"}},
             phases_case{location_problem::none,
                         "refusal before writing",
                         replace_outcome::changed,
                         {"locate", "refusal before writing"}},
             phases_case{location_problem::none,
                         "new file",
                         replace_outcome::changed,
                         {"locate", "refusal before writing", "new file"}},
             phases_case{location_problem::none,
                         "last checks",
                         replace_outcome::changed,
                         {"locate", "refusal before writing", "new file", "last checks"}},
         }) {
        noted_replacement replacement(c.location, c.refusing_phase);
        EXPECT_EQ(replace_in_phases(replacement, nullptr), c.outcome) << c.refusing_phase;
        EXPECT_EQ(replacement.ran, c.phases) << c.refusing_phase;
    }
}

}  // namespace
}  // namespace platform
