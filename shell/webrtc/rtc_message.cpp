/*
 * Turns one JSON text from the page into a Message, or into an error text for it. parse_message
 * caps the size and nesting before json-glib parses anything. It then hands the root object to
 * read, which picks the op from op_names and calls that op's reader. The field helpers check type,
 * byte length, range and UTF-8, and throw Fail on the first bad field; only parse_message catches
 * it. stun_uri and relay_server later turn the accepted ICE URLs into webrtcbin's STUN form or a
 * RelayServer, and both use split_host_port.
 */
#include "rtc_message.h"

#include "audio_devices.h"

#include <json-glib/json-glib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace corvane::rtc {
namespace {

// Braces and brackets both count, so {"iceServers":[{"urls":["stun:h"]}]} already sits at depth 4.
constexpr int max_depth = 6;

// json-glib parses recursively; refuse deep nesting before it sees the text,
// so that "[[[[..." cannot run the shell out of stack.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  // escaped keeps a \" inside a string from ending it, so brackets inside string values never
  // count.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The text goes back to the page unchanged as Parsed::error, so it names the field and never
// echoes its value.
struct Fail {
  std::string text;
};

struct ObjectUnref {
  void operator()(JsonParser* o) const { g_object_unref(o); }
};

// A null return means the member is absent, which callers treat apart from a JSON null member.
JsonNode* member(JsonObject* obj, const char* name) {
  return json_object_has_member(obj, name) ? json_object_get_member(obj, name) : nullptr;
}

// Absent and JSON null both count as missing; when not required the result is "". The max is in
// bytes, measured before the UTF-8 check.
std::string string_field(JsonObject* obj, const char* name, std::size_t max, bool required = true) {
  JsonNode* node = member(obj, name);
  if (!node || JSON_NODE_HOLDS_NULL(node)) {
    if (required) throw Fail{std::string("missing ") + name};
    return {};
  }
  if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING)
    throw Fail{std::string(name) + " must be a string"};
  const gchar* s = json_node_get_string(node);
  std::size_t len = std::strlen(s);
  if (len > max) throw Fail{std::string(name) + " is too long"};
  if (!g_utf8_validate(s, static_cast<gssize>(len), nullptr))
    throw Fail{std::string(name) + " is not UTF-8"};
  return std::string(s, len);
}

// json-glib yields int64 for plain integers and double for numbers written with a fraction or
// exponent. A double passes only if it is whole and in range, so 40.0 gives 40 and 40.5 fails. The
// range test runs on the double before the cast, and NaN fails it through the negated comparison.
std::int64_t int_field(JsonObject* obj, const char* name, std::int64_t lo, std::int64_t hi) {
  JsonNode* node = member(obj, name);
  if (!node) throw Fail{std::string("missing ") + name};
  if (!JSON_NODE_HOLDS_VALUE(node)) throw Fail{std::string(name) + " must be a number"};
  std::int64_t v;
  GType t = json_node_get_value_type(node);
  if (t == G_TYPE_INT64) {
    v = json_node_get_int(node);
  } else if (t == G_TYPE_DOUBLE) {
    double d = json_node_get_double(node);
    if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) ||
        d != static_cast<double>(static_cast<std::int64_t>(d)))
      throw Fail{std::string(name) + " is out of range"};
    v = static_cast<std::int64_t>(d);
  } else {
    throw Fail{std::string(name) + " must be a number"};
  }
  // This test matters for the int64 path, since the double path has already been checked.
  if (v < lo || v > hi) throw Fail{std::string(name) + " is out of range"};
  return v;
}

bool bool_field(JsonObject* obj, const char* name) {
  JsonNode* node = member(obj, name);
  if (!node) throw Fail{std::string("missing ") + name};
  if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_BOOLEAN)
    throw Fail{std::string(name) + " must be a boolean"};
  return json_node_get_boolean(node);
}

// The prefixes are case-sensitive, so "STUN:" is refused.
bool has_scheme(const std::string& url) {
  for (const char* s : {"stun:", "stuns:", "turn:", "turns:"})
    if (g_str_has_prefix(url.c_str(), s)) return true;
  return false;
}

// urls may be one string or an array of strings. add_url checks each one's size, scheme and
// running count.
IceServer ice_server(JsonNode* node) {
  if (!JSON_NODE_HOLDS_OBJECT(node)) throw Fail{"iceServers entries must be objects"};
  JsonObject* obj = json_node_get_object(node);
  IceServer server;
  JsonNode* urls = member(obj, "urls");
  if (!urls) throw Fail{"missing urls"};
  auto add_url = [&](JsonNode* u) {
    if (!JSON_NODE_HOLDS_VALUE(u) || json_node_get_value_type(u) != G_TYPE_STRING)
      throw Fail{"urls must hold strings"};
    std::string url = json_node_get_string(u);
    if (url.size() > max_url_bytes) throw Fail{"url is too long"};
    if (!has_scheme(url)) throw Fail{"url scheme must be stun, stuns, turn or turns"};
    if (server.urls.size() >= max_urls_per_server) throw Fail{"too many urls"};
    server.urls.push_back(std::move(url));
  };
  if (JSON_NODE_HOLDS_ARRAY(urls)) {
    JsonArray* arr = json_node_get_array(urls);
    // Counting first rejects an oversized array without touching its elements.
    if (json_array_get_length(arr) > max_urls_per_server) throw Fail{"too many urls"};
    for (guint i = 0; i < json_array_get_length(arr); ++i) add_url(json_array_get_element(arr, i));
  } else {
    add_url(urls);
  }
  server.username = string_field(obj, "username", max_secret_bytes, false);
  server.credential = string_field(obj, "credential", max_secret_bytes, false);
  return server;
}

void read_create(JsonObject* obj, Message& m) {
  // An absent or null iceServers leaves the list empty rather than failing.
  if (JsonNode* servers = member(obj, "iceServers"); servers && !JSON_NODE_HOLDS_NULL(servers)) {
    if (!JSON_NODE_HOLDS_ARRAY(servers)) throw Fail{"iceServers must be an array"};
    JsonArray* arr = json_node_get_array(servers);
    if (json_array_get_length(arr) > max_ice_servers) throw Fail{"too many iceServers"};
    for (guint i = 0; i < json_array_get_length(arr); ++i)
      m.ice_servers.push_back(ice_server(json_array_get_element(arr, i)));
  }
  // An absent policy reads as "", which means all, so relay_only stays false.
  std::string policy = string_field(obj, "iceTransportPolicy", 16, false);
  if (!policy.empty() && policy != "all" && policy != "relay")
    throw Fail{"iceTransportPolicy must be all or relay"};
  m.relay_only = policy == "relay";
}

void read_description(JsonObject* obj, Message& m) {
  m.type = string_field(obj, "type", 16);
  if (m.type != "offer" && m.type != "answer") throw Fail{"type must be offer or answer"};
  m.sdp = string_field(obj, "sdp", max_sdp_bytes);
  if (!g_str_has_prefix(m.sdp.c_str(), "v=0")) throw Fail{"sdp must start with v=0"};
}

void read_dtmf(JsonObject* obj, Message& m) {
  std::string tone = string_field(obj, "tone", 1);
  // The size test catches the empty string, which the max of 1 lets through.
  if (tone.size() != 1 || !std::strchr("0123456789ABCD*#", tone[0]))
    throw Fail{"tone must be one of 0-9, A-D, * and #"};
  m.tone = tone[0];
  // DTMF durations run from 40 to 6000 ms; anything outside fails as out of range.
  m.duration_ms = static_cast<int>(int_field(obj, "duration", 40, 6000));
}

void read_devices(JsonObject* obj, Message& m) {
  // All three names are required, and each is checked by audio::valid_choice.
  for (auto [name, slot] : {std::pair<const char*, std::string*>{"microphone", &m.microphone},
                            {"speaker", &m.speaker},
                            {"ring", &m.ring}}) {
    *slot = string_field(obj, name, audio::max_device_id_bytes);
    if (!audio::valid_choice(*slot)) throw Fail{std::string(name) + " is not a device name"};
  }
}

struct OpName {
  const char* name;
  Op op;
};
// Each page name maps to one Op; a name not listed makes read fail with "unknown op".
constexpr OpName op_names[] = {
    {"create", Op::create},           {"createOffer", Op::create_offer},
    {"createAnswer", Op::create_answer}, {"setLocalDescription", Op::set_local},
    {"setRemoteDescription", Op::set_remote}, {"addIceCandidate", Op::add_candidate},
    {"setSending", Op::set_sending},  {"dtmf", Op::dtmf},
    {"getStats", Op::get_stats},      {"close", Op::close},
    {"listDevices", Op::list_devices}, {"useDevices", Op::use_devices},
    {"ring", Op::ring},               {"watchLevel", Op::watch_level},
};

Message read(JsonObject* obj) {
  Message m;
  std::string op = string_field(obj, "op", 32);
  const OpName* found = nullptr;
  for (const auto& o : op_names)
    if (op == o.name) found = &o;
  if (!found) throw Fail{"unknown op"};
  m.op = found->op;
  // Devices and the ring belong to the phone, not to one connection.
  bool per_connection = m.op != Op::create && m.op != Op::list_devices && m.op != Op::use_devices &&
                        m.op != Op::ring;
  // The lower bound of 1 means a real connection never has pc 0, while the four phone-wide ops
  // keep the default 0.
  if (per_connection) m.pc = static_cast<std::uint32_t>(int_field(obj, "pc", 1, 0x7fffffff));
  switch (m.op) {
    case Op::create: read_create(obj, m); break;
    case Op::set_local:
    case Op::set_remote: read_description(obj, m); break;
    case Op::add_candidate:
      m.candidate = string_field(obj, "candidate", max_candidate_bytes);
      // An empty candidate is allowed and marks the end of candidates.
      if (!m.candidate.empty() && !g_str_has_prefix(m.candidate.c_str(), "candidate:"))
        throw Fail{"candidate must start with candidate:"};
      m.mline = static_cast<int>(int_field(obj, "sdpMLineIndex", 0, 63));
      break;
    case Op::create_offer:
      // iceRestart is optional, but when present it must be a boolean.
      if (member(obj, "iceRestart")) m.ice_restart = bool_field(obj, "iceRestart");
      break;
    case Op::set_sending:
    case Op::watch_level: m.enabled = bool_field(obj, "enabled"); break;
    case Op::dtmf: read_dtmf(obj, m); break;
    case Op::use_devices: read_devices(obj, m); break;
    // The page's field is "playing"; it sets whether the ring starts or stops.
    case Op::ring: m.ringing = bool_field(obj, "playing"); break;
    // create_answer, get_stats, close and list_devices carry nothing beyond pc, if anything.
    default: break;
  }
  return m;
}

// Host names and IPv4 literals, or a bracketed IPv6 literal, then an optional port.
bool split_host_port(const std::string& rest, std::string& host, int& port) {
  std::string hp = rest.substr(0, rest.find('?'));
  std::string port_text;
  bool has_port = false;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    // A close bracket at index 0 or 1 rejects "[]" and any text with no address inside.
    if (close == std::string::npos || close < 2) return false;
    host = hp.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!g_ascii_isxdigit(c) && c != ':' && c != '.') return false;
    if (close + 1 < hp.size()) {
      if (hp[close + 1] != ':') return false;
      has_port = true;
      port_text = hp.substr(close + 2);
    }
  } else {
    auto colon = hp.find(':');
    host = hp.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = hp.substr(colon + 1);
    }
    for (char c : host)
      if (!g_ascii_isalnum(c) && c != '.' && c != '-') return false;
  }
  if (host.empty()) return false;
  if (!has_port) return true;
  if (port_text.empty() || port_text.size() > 5) return false;
  for (char c : port_text)
    if (!g_ascii_isdigit(c)) return false;
  port = std::atoi(port_text.c_str());
  return port > 0 && port <= 65535;
}


}  // namespace

Parsed parse_message(std::string_view json) {
  // The size cap comes first, so neither the nesting scan nor the parser reads more than
  // max_message_bytes.
  if (json.size() > max_message_bytes) return {std::nullopt, "message is too long"};
  if (!nesting_within(json, max_depth)) return {std::nullopt, "message is nested too deeply"};
  std::unique_ptr<JsonParser, ObjectUnref> parser(json_parser_new_immutable(),
                                                  ObjectUnref{});
  GError* error = nullptr;
  if (!json_parser_load_from_data(parser.get(), json.data(), static_cast<gssize>(json.size()),
                                  &error)) {
    // The parser's detail is dropped; the page gets a fixed text.
    g_clear_error(&error);
    return {std::nullopt, "message is not JSON"};
  }
  JsonNode* root = json_parser_get_root(parser.get());
  if (!root || !JSON_NODE_HOLDS_OBJECT(root)) return {std::nullopt, "message must be an object"};
  try {
    return {read(json_node_get_object(root)), {}};
  } catch (const Fail& f) {
    return {std::nullopt, f.text};
  }
}

std::string stun_uri(const std::string& url) {
  // "stuns:" does not start with "stun:", so a STUNS URL gives "". So does any URL split_host_port
  // refuses.
  if (!g_str_has_prefix(url.c_str(), "stun:")) return {};
  std::string host;
  int port = 3478;
  if (!split_host_port(url.substr(5), host, port)) return {};
  return "stun://" + host + ":" + std::to_string(port);
}

std::optional<RelayServer> relay_server(const std::string& url, const std::string& username,
                                        const std::string& credential) {
  // turns: implies TLS with default port 5349, and turn: uses 3478. Without both a username and a
  // credential there is no relay.
  bool secure = g_str_has_prefix(url.c_str(), "turns:");
  if (!secure && !g_str_has_prefix(url.c_str(), "turn:")) return std::nullopt;
  if (username.empty() || credential.empty()) return std::nullopt;
  RelayServer r;
  r.tls = secure;
  r.port = secure ? 5349 : 3478;
  std::string rest = url.substr(secure ? 6 : 5);
  if (!split_host_port(rest, r.host, r.port)) return std::nullopt;
  // split_host_port guarantees a non-empty host, so front() is defined here. Only a bracketed IPv6
  // literal starts with '['.
  if (r.host.front() == '[') r.host = r.host.substr(1, r.host.size() - 2);
  auto q = rest.find('?');
  if (q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    // Only transport=tcp or transport=udp may follow '?'. Any other query refuses the whole URL.
    if (query == "transport=tcp") r.tcp = true;
    else if (query != "transport=udp") return std::nullopt;
  }
  r.username = username;
  r.credential = credential;
  return r;
}

std::string RelayServer::name() const {
  // A ':' in the host can only come from an IPv6 literal, so brackets go back on. Host "::1" with
  // TLS on port 5349 gives "turns:[::1]:5349".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "turns:" : "turn:") + h + ":" + std::to_string(port) +
         (tcp ? "?transport=tcp" : "");
}

}  // namespace corvane::rtc
