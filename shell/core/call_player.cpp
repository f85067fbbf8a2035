/*
 * Pure functions of the phone's state for the MPRIS player's commands, visibility, status and
 * title; any state other than ringing or in_call counts as no call.
 */
#include "core/call_player.h"

namespace corvane {

PlayerCommand player_command(std::string_view method, PhoneState state) {
  if (state == PhoneState::ringing)
    return method == "PlayPause" || method == "Play" ? PlayerCommand::answer : PlayerCommand::none;
  if (state == PhoneState::in_call)
    return method == "PlayPause" || method == "Stop" ? PlayerCommand::hang_up : PlayerCommand::none;
  return PlayerCommand::none;
}

bool player_shown(PhoneState state) { return state == PhoneState::ringing || state == PhoneState::in_call; }

const char* player_status(PhoneState state) {
  if (state == PhoneState::ringing) return "Paused";
  if (state == PhoneState::in_call) return "Playing";
  return "Stopped";
}

std::string player_title(PhoneState state, std::string_view caller) {
  // Only ringing gives "Incoming call"; every other state gives "Call". With caller "Ada", ringing
  // gives "Incoming call from Ada" and in_call gives "Call with Ada".
  std::string title = state == PhoneState::ringing ? "Incoming call" : "Call";
  if (!caller.empty()) title += (state == PhoneState::ringing ? " from " : " with ") + std::string(caller);
  return title;
}

}  // namespace corvane
