// The phone's state as the page reports it for the tray icon, and what the
// icon then says. Pure, so that every name and every look is a table row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

enum class PhoneState { offline, connecting, online, failed, ringing, in_call };

// The state named by the page ("offline", "connecting", "online", "failed",
// "ringing", "in-call"), or nothing for any other text.
std::optional<PhoneState> phone_state_from_name(std::string_view name);

struct TrayLook {
  const char* status;  // the item's Status: "Active", or "NeedsAttention" while a call rings
  const char* text;    // the tooltip's line under the product name
};

TrayLook tray_look(PhoneState state);

// The tooltip's whole line: the state's text, then "Do not disturb" while
// it is on, then the new voicemails waiting ("1 new voicemail", "3 new
// voicemails"), each after " · ".
std::string tray_text(PhoneState state, bool do_not_disturb, int voicemail);

}  // namespace corvane
