// The desktop app's own settings and the phone's state, as the page sends them
// to the shell, and the autostart entry that "Start at login" writes. Pure, so that every shape of
// message and every program path is covered by a table of cases.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/call_player.h"
#include "core/phone_state.h"

namespace corvane {

struct DesktopSettings {
  bool keep_running = false;    // closing the window hides it; the phone stays registered
  bool start_at_login = false;  // an XDG autostart entry starts the program at login
  bool do_not_disturb = false;  // the phone refuses incoming calls; the tray shows it
};

// A caller's name makes a status message longer than the rest.
inline constexpr std::size_t kMaxDesktopMessageBytes = 512;

struct DesktopMessage {
  enum class Kind { refused, settings, status };
  Kind kind = Kind::refused;
  DesktopSettings settings;                 // for settings
  PhoneState phone = PhoneState::offline;  // for status
  int voicemail = 0;                        // for status: new voicemails waiting
  std::string caller;                       // for status: who the call is with, or empty
  const char* error = nullptr;              // for refused; a fixed text
};

// The most new voicemails a status message may name; more is a broken message.
inline constexpr int kMaxVoicemailCount = 99999;

// Any message of the page on the desktop channel, exactly one of
// {"op": "settings", "keepRunning": <bool>, "startAtLogin": <bool>}, optionally
// with "doNotDisturb": <bool>, and {"op": "status", "phone": <a name of
// phone_state_from_name>}, optionally with "voicemail": <whole number
// 0..kMaxVoicemailCount> and, while the phone is "ringing" or "in-call",
// "caller" (the call's other party: non-empty, at most kMaxCallerBytes, no
// control characters); nothing more.
DesktopMessage parse_desktop_message(std::string_view json);

// The path the program is installed at, from what /proc/self/exe reads. After
// an upgrade (or a rebuild) replaced the file while the program runs, the
// kernel names the old file "<path> (deleted)"; the installed path is <path>,
// where the new program now is.
std::string installed_program_path(std::string_view running_exe);

// The text of the autostart entry that starts the program at `exec_path`, or
// nothing when the path cannot stand in an entry's Exec line (not absolute,
// control characters, not UTF-8).
std::optional<std::string> autostart_entry(std::string_view exec_path);

}  // namespace corvane
