// What the page tells the shell about an incoming call, parsed and checked
// field by field, and what the desktop shows of it. Pure: no GTK, no WebKit,
// so every shape a page could send is covered by a table of cases.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::alerts {

// ringing: the call rings; answered, ended: it stops ringing; missed: it rang
// out unanswered (the caller gave up or nobody answered).
enum class Kind { ringing, answered, ended, missed };

struct CallEvent {
  Kind kind = Kind::ringing;
  std::string call_id;
  std::string caller;  // ringing and missed only
  std::string number;  // ringing and missed only; may be empty
};

struct ParsedEvent {
  std::optional<CallEvent> event;
  std::string error;  // set when event is empty; never holds a field's value
};

inline constexpr std::size_t max_message_bytes = 2048;
inline constexpr std::size_t max_call_id_bytes = 32;
inline constexpr std::size_t max_caller_bytes = 256;
inline constexpr std::size_t max_number_bytes = 128;

// Parses one message of the page: a JSON object with "event" ("ringing",
// "answered", "ended" or "missed") and "callId" (letters, digits, "-" and
// "_"), plus "caller" (non-empty) and "number" for ringing and missed. Texts
// are UTF-8 without control characters; any other member is refused.
ParsedEvent parse_call_event(std::string_view json);

// What the shell knows of its window when a call starts to ring.
struct WindowFacts {
  bool visible = true;
  bool active = true;     // has the keyboard focus
  bool iconified = false;  // minimized
};

// Whether the user may not see the window, so the call needs a desktop
// notification to be noticed.
bool needs_notification(const WindowFacts& window);

// How the desktop reads a notification's body: freedesktop.org's Desktop
// Notifications make it markup (a small subset of HTML) for servers that say
// "body-markup"; elsewhere it is plain text.
enum class BodyFormat { plain, markup };

// The notification's texts: "Incoming call from Ada Park" and "Missed call
// from Ada Park", with the number as body when the caller has a name of
// their own, and no body otherwise. The title is plain text for every server;
// the body is escaped for one that reads markup, so a caller's name or number
// always shows as the text it is and never as a link or formatting.
std::string incoming_title(const CallEvent& event);
std::string missed_title(const CallEvent& event);
std::string notification_body(const CallEvent& event, BodyFormat format);

// text with "&", "<", ">" and both quotes written as markup entities.
std::string escape_markup(std::string_view text);

}  // namespace corvane::alerts
