#include "core/desktop_settings.h"

#include <json-glib/json-glib.h>

#include "core/identity.h"
#include "core/json_object_message.h"

namespace corvane {
namespace {

ParsedDesktopSettings refuse(const char* why) { return ParsedDesktopSettings{std::nullopt, why}; }

bool bool_member(JsonObject* obj, const char* name, bool& out) {
  JsonNode* node = json_object_get_member(obj, name);
  if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_BOOLEAN) return false;
  out = json_node_get_boolean(node);
  return true;
}

ParsedDesktopSettings read_object(JsonObject* obj) {
  JsonNode* op = json_object_get_member(obj, "op");
  if (!op || !JSON_NODE_HOLDS_VALUE(op) || json_node_get_value_type(op) != G_TYPE_STRING ||
      g_strcmp0(json_node_get_string(op), "settings") != 0)
    return refuse("op must be settings");
  DesktopSettings settings;
  if (!bool_member(obj, "keepRunning", settings.keep_running)) return refuse("keepRunning must be true or false");
  if (!bool_member(obj, "startAtLogin", settings.start_at_login)) return refuse("startAtLogin must be true or false");
  if (json_object_get_size(obj) != 3) return refuse("unexpected member in settings message");
  return ParsedDesktopSettings{settings, nullptr};
}

// Inside an Exec argument in double quotes, these four take a backslash.
bool needs_backslash(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

ParsedDesktopSettings parse_desktop_settings(std::string_view json) {
  const JsonObjectMessage message(json, kMaxDesktopMessageBytes);
  return message.object() ? read_object(message.object()) : refuse(message.problem());
}

std::optional<std::string> autostart_entry(std::string_view exec_path) {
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
