/*
 * Turns one message the page sends on the desktop channel into a DesktopMessage, and builds the
 * program path and autostart text for starting at login. parse_desktop_message lets
 * JsonObjectMessage check size, JSON and the object at the root; read_message then picks
 * read_settings or read_status by "op". Each reader checks the members it knows, counts them, and
 * refuses when the object holds more than that count. Every refusal goes through refuse_message,
 * so its kind stays refused and its error is a fixed text. autostart_entry quotes the path for an
 * Exec line, or gives nothing.
 */
#include "core/desktop_settings.h"

#include <json-glib/json-glib.h>

#include "core/identity.h"
#include "core/json_object_message.h"

namespace corvane {
namespace {

// Fails for a missing member, a JSON null, an object, an array or a value of another type; out is
// written only on success.
bool bool_member(JsonObject* obj, const char* name, bool& out) {
  JsonNode* node = json_object_get_member(obj, name);
  if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_BOOLEAN) return false;
  out = json_node_get_boolean(node);
  return true;
}

// An absent member keeps out's default; a present one must be a boolean.
bool optional_bool_member(JsonObject* obj, const char* name, bool& out, std::size_t& members) {
  if (!json_object_has_member(obj, name)) return true;
  ++members;
  return bool_member(obj, name, out);
}

// Gives nullptr unless the member is a string; the text stays owned by obj's parser.
const char* string_member(JsonObject* obj, const char* name) {
  JsonNode* node = json_object_get_member(obj, name);
  if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) return nullptr;
  return json_node_get_string(node);
}

DesktopMessage refuse_message(const char* why) {
  DesktopMessage message;
  message.error = why;
  return message;
}

DesktopMessage read_settings(JsonObject* obj) {
  DesktopMessage message;
  DesktopSettings& settings = message.settings;
  if (!bool_member(obj, "keepRunning", settings.keep_running)) return refuse_message("keepRunning must be true or false");
  if (!bool_member(obj, "startAtLogin", settings.start_at_login))
    return refuse_message("startAtLogin must be true or false");
  // Starts at 3 for op, keepRunning and startAtLogin, and doNotDisturb adds one when present.
  // {"op":"settings","keepRunning":true,"startAtLogin":false,"x":1} has size 4 against 3, so it is
  // refused.
  std::size_t members = 3;
  if (!optional_bool_member(obj, "doNotDisturb", settings.do_not_disturb, members))
    return refuse_message("doNotDisturb must be true or false");
  if (json_object_get_size(obj) != members) return refuse_message("unexpected member in settings message");
  message.kind = DesktopMessage::Kind::settings;
  return message;
}

// Only bytes below 0x20 and DEL count as control; bytes of 0x80 and up pass, so UTF-8 names are
// kept.
bool has_control(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

DesktopMessage read_status(JsonObject* obj) {
  const char* name = string_member(obj, "phone");
  // A missing or non-string phone gives nullptr, and an unknown name gives nullopt; both end in
  // the same refusal.
  std::optional<PhoneState> state = name ? phone_state_from_name(name) : std::nullopt;
  if (!state) return refuse_message("phone must name a known state");
  DesktopMessage message;
  // The count 2 is for op and phone; each optional member that is present adds one before the size
  // check.
  guint members = 2;
  gint64 voicemail = 0;
  if (json_object_has_member(obj, "voicemail")) {
    ++members;
    JsonNode* node = json_object_get_member(obj, "voicemail");
    // A number that json-glib holds as a double, such as 2.5, is refused here.
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64)
      return refuse_message("voicemail must be a whole number");
    voicemail = json_node_get_int(node);
    // The range is checked before the cast to int below, so the cast cannot overflow.
    if (voicemail < 0 || voicemail > kMaxVoicemailCount) return refuse_message("voicemail is out of range");
  }
  if (json_object_has_member(obj, "caller")) {
    // A caller is refused in any state where player_shown is false, even when its text would pass.
    if (!player_shown(*state)) return refuse_message("caller is only for a call");
    const char* caller = string_member(obj, "caller");
    // A non-string caller gives nullptr, which becomes empty text and gets the same refusal as an
    // empty name.
    std::string_view text = caller ? caller : "";
    if (text.empty() || text.size() > kMaxCallerBytes || has_control(text))
      return refuse_message("caller must be a short line of text");
    message.caller = text;
    ++members;
  }
  if (json_object_get_size(obj) != members) return refuse_message("unexpected member in status message");
  message.kind = DesktopMessage::Kind::status;
  message.phone = *state;
  message.voicemail = static_cast<int>(voicemail);
  return message;
}

DesktopMessage read_message(JsonObject* obj) {
  const char* op = string_member(obj, "op");
  // g_strcmp0 accepts nullptr, so a missing or non-string op matches neither name and is refused.
  if (g_strcmp0(op, "status") == 0) return read_status(obj);
  if (g_strcmp0(op, "settings") != 0) return refuse_message("op must be settings or status");
  return read_settings(obj);
}

// Inside an Exec argument in double quotes, these four take a backslash.
bool needs_backslash(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

DesktopMessage parse_desktop_message(std::string_view json) {
  const JsonObjectMessage message(json, kMaxDesktopMessageBytes);
  // obj points into the parser that message owns, so it is read before message goes; caller is
  // copied into a std::string.
  return message.object() ? read_message(message.object()) : refuse_message(message.problem());
}

std::string installed_program_path(std::string_view running_exe) {
  static constexpr std::string_view kDeleted = " (deleted)";
  // The path must be longer than the suffix, so a text that is only " (deleted)" is kept whole;
  // "/opt/app/bin/x (deleted)" gives "/opt/app/bin/x".
  if (running_exe.size() > kDeleted.size() && running_exe.substr(running_exe.size() - kDeleted.size()) == kDeleted)
    running_exe.remove_suffix(kDeleted.size());
  return std::string(running_exe);
}

std::optional<std::string> autostart_entry(std::string_view exec_path) {
  // Only an absolute path is taken; an empty or relative one gives nothing.
  if (exec_path.empty() || exec_path.front() != '/') return std::nullopt;
  if (!g_utf8_validate(exec_path.data(), static_cast<gssize>(exec_path.size()), nullptr)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : exec_path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    // The argument's own quoting first; then, since Exec is a string value,
    // every backslash is written twice, and "%" is a field code unless doubled.
    if (needs_backslash(c)) quoted += c == '\\' ? "\\\\\\\\" : std::string("\\\\") + c;
    else if (c == '%') quoted += "%%";
    else quoted += c;
  }
  quoted += '"';
  std::string entry = "[Desktop Entry]\nType=Application\n";
  entry += std::string("Name=") + identity::kProductName + "\n";
  entry += "Comment=Start the phone at login\n";
  entry += "Exec=" + quoted + "\n";
  entry += std::string("Icon=") + identity::kApplicationId + "\n";
  entry += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return entry;
}

}  // namespace corvane
