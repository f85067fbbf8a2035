/*
 * Checks next_hold_ms, which takes the current hold, the slack of the latest packet and the slack
 * over a calm window, and returns the next hold under one fixed rule. Each row is a hold_case
 * whose name shows in test listings, and every row uses the same rule.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "jitter_hold.h"

using corvane::rtc::HoldRule;
using corvane::rtc::next_hold_ms;

namespace {

// Infinite slack marks that no packet was seen at all; the row using it keeps the hold as it is.
constexpr double none = std::numeric_limits<double>::infinity();
// NaN marks a calm window that is not yet full, so it gives no reason to shrink the hold.
const double unknown = std::nan("");
// The floor and ceiling rows show 20 and 200 as its bounds. Both other fields are 10, and one step
// in the rows is 10 ms, as in 40 growing to 50.
constexpr HoldRule rule{20, 200, 10, 10};

struct hold_case {
  const char* name;
  int current;
  double recent_slack;
  double calm_slack;
  int expect;
};
std::ostream& operator<<(std::ostream& out, const hold_case& c) { return out << c.name; }

class Hold : public testing::TestWithParam<hold_case> {};

TEST_P(Hold, FollowsTheLatestPacket) {
  const auto& c = GetParam();
  EXPECT_EQ(next_hold_ms(c.current, c.recent_slack, c.calm_slack, rule), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, Hold,
    testing::Values(
        hold_case{"enough_slack_keeps_it", 40, 15, 15, 40},
        hold_case{"a_packet_short_of_the_margin_grows_it_a_step", 40, 8, 8, 50},
        hold_case{"a_late_packet_grows_it_by_what_it_lacked", 40, -25, -25, 80},
        hold_case{"growth_stops_at_the_ceiling", 190, -100, -100, 200},
        hold_case{"a_calm_window_with_a_step_to_spare_shrinks_it_one_step", 80, 60, 60, 70},
        hold_case{"a_calm_window_without_a_step_to_spare_keeps_it", 80, 25, 19, 80},
        hold_case{"shrinking_stops_at_the_floor", 20, 50, 50, 20},
        hold_case{"no_full_calm_window_yet_keeps_it", 80, 60, unknown, 80},
        hold_case{"no_packet_at_all_keeps_it", 60, none, none, 60},
        hold_case{"a_recent_late_packet_wins_over_an_old_calm", 60, 5, 50, 70},
        hold_case{"a_hold_outside_the_rule_is_brought_inside", 500, 50, unknown, 200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
