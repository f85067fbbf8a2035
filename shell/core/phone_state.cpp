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

}  // namespace corvane
