#include "platform/replacement_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct hold_case {
    hold_state state;
    bool goes_on;
    replace_outcome outcome;  // where it does not go on
};

TEST(verdicts, of_a_hold_mean_the_same_on_both_sides) {
    for (const hold_case& c : {
             hold_case{hold_state::held, true, {}},
             hold_case{hold_state::in_use, false, replace_outcome::in_use},
             hold_case{hold_state::gone, false, replace_outcome::not_regular},
             hold_case{hold_state::refused, false, replace_outcome::hold_refused},
             hold_case{hold_state::not_offered, false, replace_outcome::no_leases},
         }) {
        const verdict judged = verdict_of(c.state);
        EXPECT_EQ(judged.goes_on(), c.goes_on) << static_cast<int>(c.state);
        if (!c.goes_on) {
            EXPECT_EQ(judged.outcome(), c.outcome) << static_cast<int>(c.state);
        }
    }
}

TEST(verdicts, of_a_location_go_on_only_to_a_regular_file) {
    EXPECT_TRUE(verdict_of(location_problem::none).goes_on());
    EXPECT_EQ(verdict_of(location_problem::missing).outcome(), replace_outcome::not_regular);
    EXPECT_EQ(verdict_of(location_problem::not_regular).outcome(), replace_outcome::not_regular);
    EXPECT_EQ(verdict_of(location_problem::untrusted_link).outcome(),
              replace_outcome::untrusted_link);
}

// A side that only notes which phase ran, and ends where it is told to.
struct noted_location {
    location_problem problem = location_problem::none;
};

std::vector<std::string>& phases_run() {
    static std::vector<std::string> phases;
    return phases;
}

location_problem& where_the_name_leads() {
    static location_problem problem = location_problem::none;
    return problem;
}

std::string& phase_that_refuses() {
    static std::string phase;
    return phase;
}

noted_location locate_noted(const run_state::of_system&, const std::filesystem::path&) {
    phases_run().push_back("locate");
    return {where_the_name_leads()};
}

class noted_state : protected replacement_basis<noted_location, locate_noted> {
  protected:
    using replacement_basis::replacement_basis;

    verdict noted(const std::string& phase) {
        phases_run().push_back(phase);
        return phase == phase_that_refuses() ? verdict(replace_outcome::changed) : verdict::go_on();
    }
};

}  // namespace

template <>
verdict replacement<noted_state>::refusal_before_writing() {
    return noted("refusal before writing");
}

template <>
verdict replacement<noted_state>::write_the_new_file(const content_producer&) {
    return noted("new file");
}

template <>
verdict replacement<noted_state>::refusal_at_the_last_checks() {
    return noted("last checks");
}

template <>
replace_outcome replacement<noted_state>::swap() {
    phases_run().push_back("swap");
    return replace_outcome::replaced;
}

namespace {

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
        phases_run().clear();
        where_the_name_leads() = c.location;
        phase_that_refuses() = c.refusing_phase;
        run_state run;
        const file_snapshot as_read;
        const replace_outcome outcome =
            replacement<noted_state>(run, "a.txt", as_read, "bytes").in_phases(nullptr);
        EXPECT_EQ(outcome, c.outcome) << c.refusing_phase;
        EXPECT_EQ(phases_run(), c.phases) << c.refusing_phase;
    }
}

}  // namespace
}  // namespace platform
