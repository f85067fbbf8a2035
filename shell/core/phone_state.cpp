#include "core/phone_state.h"

namespace corvane {
namespace {

struct StateRow {
  PhoneState state;
  std::string_view name;
  TrayLook look;
};

// "Passive" is never used: with "keep running" on, the icon is the way back
// to a hidden window, and some hosts hide passive items.
constexpr StateRow kStates[] = {
    {PhoneState::offline, "offline", {"Active", "Offline"}},
    {PhoneState::connecting, "connecting", {"Active", "Connecting..."}},
    {PhoneState::online, "online", {"Active", "Online"}},
    {PhoneState::failed, "failed", {"Active", "Registration Failed"}},
    {PhoneState::ringing, "ringing", {"NeedsAttention", "Incoming call"}},
    {PhoneState::in_call, "in-call", {"Active", "In a call"}},
};

}  // namespace

std::optional<PhoneState> phone_state_from_name(std::string_view name) {
  for (const StateRow& row : kStates)
    if (row.name == name) return row.state;
  return std::nullopt;
}

TrayLook tray_look(PhoneState state) {
  for (const StateRow& row : kStates)
    if (row.state == state) return row.look;
  return kStates[0].look;
}

std::string tray_text(PhoneState state, bool do_not_disturb, int voicemail) {
  std::string text = tray_look(state).text;
  if (do_not_disturb) text += " \u00b7 Do not disturb";
  if (voicemail == 1) text += " \u00b7 1 new voicemail";
  else if (voicemail > 1) text += " \u00b7 " + std::to_string(voicemail) + " new voicemails";
  return text;
}

}  // namespace corvane
