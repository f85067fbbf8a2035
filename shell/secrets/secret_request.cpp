/*
 * Turns one text message from the page into a checked Request, and builds the JSON answer sent
 * back. parse_request runs scan_raw over the raw bytes first. It then hands the text to
 * JsonObjectMessage with the same size bound. read_object pulls each member through string_member,
 * which throws Refused carrying only the member name; read_object turns that into a refusal text,
 * so no error ever quotes a value the page sent. reply_json is the one builder that puts a
 * password into outgoing text.
 */
#include "secrets/secret_request.h"

#include <json-glib/json-glib.h>

#include <cstring>

#include "core/json_object_message.h"

namespace corvane::secrets {
namespace {

// Thrown by string_member with one of read_object's fixed member names, and caught only in
// read_object.
struct Refused {
  const char* text;
};

// One pass over the raw text before json-glib sees it: the message must be a
// flat object, so any nesting is refused up front (json-glib parses
// recursively), and an escaped NUL is refused because the C strings that
// json-glib hands back would silently cut a password short at it.
const char* scan_raw(std::string_view text) {
  // Counts open brackets outside strings. The second opening bracket anywhere, e.g. the '[' in
  // {"a":[1]}, already gives depth 2 and refuses. A top-level array passes here and is left to the
  // object check that follows.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The five characters after a backslash are checked for the NUL escape first. The escaped
      // character is then skipped, so an escaped quote does not end the string.
      if (c == '\\') {
        if (text.substr(i + 1, 5) == "u0000") return "strings must not contain NUL";
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > 1) return "message must be a flat object";
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return nullptr;
}

// Field names are fixed texts of ours, so error texts never echo the page.
std::string string_member(JsonObject* obj, const char* name, std::size_t max) {
  if (!json_object_has_member(obj, name)) throw Refused{name};
  JsonNode* node = json_object_get_member(obj, name);
  if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING) throw Refused{name};
  const gchar* s = json_node_get_string(node);
  // strlen matches the value's length here because scan_raw has already refused any escaped NUL.
  std::size_t len = std::strlen(s);
  // The bound is inclusive: a value of exactly max bytes passes and max + 1 is refused.
  // Zero-length values are refused too.
  if (len == 0 || len > max || !g_utf8_validate(s, static_cast<gssize>(len), nullptr)) throw Refused{name};
  return std::string(s, len);
}

struct OpName {
  const char* name;
  Op op;
};
constexpr OpName op_names[] = {{"store", Op::store}, {"lookup", Op::lookup}, {"clear", Op::clear}};

ParsedRequest refuse(std::string text) { return ParsedRequest{std::nullopt, std::move(text)}; }

ParsedRequest read_object(JsonObject* obj) {
  Request request;
  try {
    std::string op = string_member(obj, "op", 16);
    const OpName* found = nullptr;
    // The comparison is exact and case-sensitive, so "Lookup" matches no entry.
    for (const auto& o : op_names)
      if (op == o.name) found = &o;
    if (!found) return refuse("op must be store, lookup or clear");
    request.op = found->op;
    request.server_url = string_member(obj, "serverUrl", max_server_url_bytes);
    request.username = string_member(obj, "username", max_username_bytes);
    if (request.op == Op::store) request.password = string_member(obj, "password", max_password_bytes);
  } catch (const Refused& r) {
    return refuse(std::string(r.text) + " must be a non-empty string within its length limit");
  }
  // Every required member was found above. So a count other than 4 for store (op, serverUrl,
  // username, password), or 3 otherwise, can only mean an extra member, such as a password sent
  // with lookup.
  const guint expected = request.op == Op::store ? 4 : 3;
  if (json_object_get_size(obj) != expected)
    return refuse(request.op == Op::store ? "unexpected member in store message"
                                          : "unexpected member (a password is only sent with store)");
  return ParsedRequest{std::move(request), {}};
}

}  // namespace

ParsedRequest parse_request(std::string_view json) {
  // The raw scan runs only on a message within the size bound.
  if (!json.empty() && json.size() <= max_message_bytes)
    if (const char* problem = scan_raw(json)) return refuse(problem);
  const JsonObjectMessage message(json, max_message_bytes);
  return message.object() ? read_object(message.object()) : refuse(message.problem());
}

std::string reply_json(Outcome outcome, std::string_view password) {
  const char* status = "unavailable";
  switch (outcome) {
    case Outcome::stored: status = "stored"; break;
    case Outcome::found: status = "found"; break;
    case Outcome::not_found: status = "not-found"; break;
    case Outcome::cleared: status = "cleared"; break;
    case Outcome::unavailable: status = "unavailable"; break;
  }
  JsonBuilder* builder = json_builder_new_immutable();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "status");
  json_builder_add_string_value(builder, status);
  if (outcome == Outcome::found) {
    // A string_view need not end in NUL, so it is copied into a std::string to give json-glib a
    // terminated C string.
    std::string copy(password);
    json_builder_set_member_name(builder, "password");
    json_builder_add_string_value(builder, copy.c_str());
  }
  json_builder_end_object(builder);
  // The text is copied into out before the root node and the builder are released.
  JsonNode* root = json_builder_get_root(builder);
  gchar* text = json_to_string(root, FALSE);
  std::string out(text);
  g_free(text);
  json_node_unref(root);
  g_object_unref(builder);
  return out;
}

std::string item_label(const Request& request) {
  // Built from the username and server URL only, so the password never enters the label.
  return "Corvane Dialer password for " + request.username + " on " + request.server_url;
}

}  // namespace corvane::secrets
