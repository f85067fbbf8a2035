// How long the far end's audio is held before it plays: long enough that the
// packets that came latest over the last few seconds were still in time, and
// no longer. Pure, so the rule is tested with a table; receive_path.* applies
// it to a call.
#pragma once

namespace corvane::rtc {

struct HoldRule {
  int least_ms;   // the hold never goes below this
  int most_ms;    // nor above this
  int margin_ms;  // the slack that the latest packet must still have
  int step_ms;    // the hold moves in whole steps, and shrinks one at a time
};

// Measured on the echo test's calls to Chromium, on a machine loaded well
// past its two cores: the latest decoded audio of each half second reached
// the hold 20-30 ms after its place, with spikes of 75-370 ms when the
// machine stalled. A 10 ms margin over the latest keeps those half seconds
// in time; a 20 ms floor is one of Chromium's packets. 200 ms is webrtcbin's
// own fixed hold, kept as the ceiling.
constexpr HoldRule hold_rule{20, 200, 10, 10};

// The next hold in ms, from the current one and the least slack of the
// packets (how long before its play time a packet reached the decoder; less
// than 0 for one that came too late): recent is the last half second, calm
// the last several seconds. NaN or infinity (no packet seen) keeps the hold.
// It grows at once by what the recent slack lacks; it shrinks one step at a
// time, and only when the calm slack leaves a step to spare.
int next_hold_ms(int current_ms, double recent_least_slack_ms, double calm_least_slack_ms,
                 const HoldRule& rule = hold_rule);

}  // namespace corvane::rtc
