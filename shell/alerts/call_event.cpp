/*
 * Turns one page message into a CallEvent by checking each member in turn, and builds the
 * notification's texts from it. parse_call_event leaves the length and JSON checks to
 * JsonObjectMessage. read_object then reads event and callId, plus caller and number for ringing
 * and missed, each through string_member. string_member throws Refused at the first bad field, and
 * the catch turns that into an error text that names only the field. A final member count refuses
 * anything extra.
 */
#include "alerts/call_event.h"

#include <json-glib/json-glib.h>

#include <cstring>

#include "core/json_object_message.h"

namespace corvane::alerts {
namespace {

// Carries one of the fixed field names passed to string_member, never text from the page.
struct Refused {
  const char* text;
};

ParsedEvent refuse(std::string text) { return ParsedEvent{std::nullopt, std::move(text)}; }

bool has_control_character(const char* s) {
  for (const char* p = s; *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_iscntrl(c)) return true;
  }
  return false;
}

bool is_call_id(const std::string& id) {
  // An empty id would pass this loop, but string_member has already refused it because
  // may_be_empty is false for callId.
  for (char c : id)
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Field names are fixed texts of ours, so error texts never echo the page.
std::string string_member(JsonObject* obj, const char* name, std::size_t max, bool may_be_empty = false) {
  if (!json_object_has_member(obj, name)) throw Refused{name};
  JsonNode* node = json_object_get_member(obj, name);
  // Numbers, objects, arrays and null fail here, so a callId of 1 is refused rather than read as
  // "1".
  if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) throw Refused{name};
  const gchar* s = json_node_get_string(node);
  std::size_t len = std::strlen(s);
  // len counts bytes, so every limit is in bytes: a 128-byte number made of two-byte characters
  // holds only 64 of them.
  if ((len == 0 && !may_be_empty) || len > max || !g_utf8_validate(s, static_cast<gssize>(len), nullptr) ||
      has_control_character(s))
    throw Refused{name};
  return std::string(s, len);
}

struct KindName {
  const char* name;
  Kind kind;
};
constexpr KindName kind_names[] = {
    {"ringing", Kind::ringing}, {"answered", Kind::answered}, {"ended", Kind::ended}, {"missed", Kind::missed}};

bool names_caller(Kind kind) { return kind == Kind::ringing || kind == Kind::missed; }

ParsedEvent read_object(JsonObject* obj) {
  CallEvent event;
  try {
    std::string name = string_member(obj, "event", 16);
    const KindName* found = nullptr;
    for (const auto& k : kind_names)
      if (name == k.name) found = &k;
    if (!found) return refuse("event must be ringing, answered, ended or missed");
    event.kind = found->kind;
    event.call_id = string_member(obj, "callId", max_call_id_bytes);
    if (!is_call_id(event.call_id)) return refuse("callId must be letters, digits, - and _");
    if (names_caller(event.kind)) {
      event.caller = string_member(obj, "caller", max_caller_bytes);
      event.number = string_member(obj, "number", max_number_bytes, true);
    }
  } catch (const Refused& r) {
    return refuse(std::string(r.text) + " must be a string of printable text within its length limit");
  }
  // Counting afterwards works because every required member was proven present. Ringing with
  // caller and number makes 4, so a fifth member, or a caller on an ended event, makes the count
  // differ.
  const guint expected = names_caller(event.kind) ? 4 : 2;
  if (json_object_get_size(obj) != expected) return refuse("unexpected member in call event");
  return ParsedEvent{std::move(event), {}};
}

}  // namespace

ParsedEvent parse_call_event(std::string_view json) {
  const JsonObjectMessage message(json, max_message_bytes);
  return message.object() ? read_object(message.object()) : refuse(message.problem());
}

bool needs_notification(const WindowFacts& window) { return !window.visible || !window.active || window.iconified; }

std::string incoming_title(const CallEvent& event) { return "Incoming call from " + event.caller; }

std::string missed_title(const CallEvent& event) { return "Missed call from " + event.caller; }

std::string notification_body(const CallEvent& event, BodyFormat format) {
  // A caller with no name of their own, such as caller "101" with number "101", would only repeat
  // the title, so there is no body. An empty number also yields an empty body.
  if (event.number == event.caller) return "";
  return format == BodyFormat::markup ? escape_markup(event.number) : event.number;
}

std::string escape_markup(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string result(escaped);
  g_free(escaped);
  return result;
}

}  // namespace corvane::alerts
