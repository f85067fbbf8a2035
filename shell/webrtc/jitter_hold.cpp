/*
 * Applies the hold rule: the current hold is first clamped into range, then grown or shrunk from
 * the two slack figures.
 */
#include "jitter_hold.h"

#include <algorithm>
#include <cmath>

namespace corvane::rtc {

int next_hold_ms(int current_ms, double recent_least_slack_ms, double calm_least_slack_ms,
                 const HoldRule& rule) {
  int held = std::clamp(current_ms, rule.least_ms, rule.most_ms);
  if (std::isfinite(recent_least_slack_ms) && recent_least_slack_ms < rule.margin_ms) {
    double lacking = rule.margin_ms - recent_least_slack_ms;
    // With margin 10, step 10 and recent slack -15: lacking is 25, which makes 3 steps, so a 40 ms
    // hold becomes 70.
    int steps = static_cast<int>(std::ceil(lacking / rule.step_ms));
    return std::min(rule.most_ms, held + steps * rule.step_ms);
  }
  if (std::isfinite(calm_least_slack_ms) && calm_least_slack_ms >= rule.margin_ms + rule.step_ms)
    return std::max(rule.least_ms, held - rule.step_ms);
  return held;
}

}  // namespace corvane::rtc
