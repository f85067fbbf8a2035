/*
 * Tables of cases check how media-player keys map to phone actions through player_command. They
 * also check what the player shows for each PhoneState through player_shown, player_status and
 * player_title. PrintTo makes gtest name a failing case by its name field.
 */
#include "core/call_player.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

struct KeyCase {
  const char* name;
  const char* method;
  PhoneState state;
  PlayerCommand command;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class MediaKey : public testing::TestWithParam<KeyCase> {};

// A key either answers, hangs up or does nothing; no case expects a plain pause.
TEST_P(MediaKey, AnswersOrHangsUpAndNeverJustPauses) {
  EXPECT_EQ(player_command(GetParam().method, GetParam().state), GetParam().command);
}

constexpr auto kRinging = PhoneState::ringing;
constexpr auto kInCall = PhoneState::in_call;
// While ringing, Play and PlayPause answer, and Stop and Pause do nothing. During a call,
// PlayPause and Stop hang up, while Play, Pause and Next do nothing. In online, offline and
// connecting, each listed key gives none.
INSTANTIATE_TEST_SUITE_P(
    Methods, MediaKey,
    testing::Values(KeyCase{"PlayPauseAnswersARingingCall", "PlayPause", kRinging, PlayerCommand::answer},
                    KeyCase{"PlayAnswersARingingCall", "Play", kRinging, PlayerCommand::answer},
                    KeyCase{"StopLeavesARingingCall", "Stop", kRinging, PlayerCommand::none},
                    KeyCase{"PauseLeavesARingingCall", "Pause", kRinging, PlayerCommand::none},
                    KeyCase{"PlayPauseHangsUp", "PlayPause", kInCall, PlayerCommand::hang_up},
                    KeyCase{"StopHangsUp", "Stop", kInCall, PlayerCommand::hang_up},
                    KeyCase{"PlayLeavesACall", "Play", kInCall, PlayerCommand::none},
                    KeyCase{"PauseLeavesACall", "Pause", kInCall, PlayerCommand::none},
                    KeyCase{"NextLeavesACall", "Next", kInCall, PlayerCommand::none},
                    KeyCase{"PlayPauseOnline", "PlayPause", PhoneState::online, PlayerCommand::none},
                    KeyCase{"PlayOffline", "Play", PhoneState::offline, PlayerCommand::none},
                    KeyCase{"StopConnecting", "Stop", PhoneState::connecting, PlayerCommand::none}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

struct LookCase {
  const char* name;
  PhoneState state;
  const char* caller;
  bool shown;
  const char* status;
  // Left empty for hidden states, because the title is only compared when shown is true.
  const char* title;
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class PlayerLook : public testing::TestWithParam<LookCase> {};

TEST_P(PlayerLook, IsOnTheBusOnlyForACallAndNamesTheCaller) {
  const LookCase& c = GetParam();
  EXPECT_EQ(player_shown(c.state), c.shown);
  EXPECT_STREQ(player_status(c.state), c.status);
  if (c.shown) EXPECT_EQ(player_title(c.state, c.caller), c.title);
}

// Ringing reports Paused and a call reports Playing; every other state is hidden and Stopped. An
// empty caller drops the "from"/"with" part, e.g. "Incoming call" instead of "Incoming call from
// Ada Park".
INSTANTIATE_TEST_SUITE_P(
    States, PlayerLook,
    testing::Values(LookCase{"Ringing", kRinging, "Ada Park", true, "Paused", "Incoming call from Ada Park"},
                    LookCase{"RingingWithoutName", kRinging, "", true, "Paused", "Incoming call"},
                    LookCase{"InCall", kInCall, "+1 555 0100", true, "Playing", "Call with +1 555 0100"},
                    LookCase{"InCallWithoutName", kInCall, "", true, "Playing", "Call"},
                    LookCase{"Online", PhoneState::online, "", false, "Stopped", ""},
                    LookCase{"Offline", PhoneState::offline, "", false, "Stopped", ""},
                    LookCase{"Connecting", PhoneState::connecting, "", false, "Stopped", ""},
                    LookCase{"Failed", PhoneState::failed, "", false, "Stopped", ""}),
    [](const testing::TestParamInfo<LookCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
