#include "rtc_stats.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <json-glib/json-glib.h>

#include <cctype>
#include <map>
#include <vector>

#include "base/gobject_ptr.h"

namespace corvane::rtc {
namespace {

// How a value of webrtcbin's becomes the standard one.
enum class Unit {
  same,
  mime_type,     // "audio/OPUS" -> "audio/opus"
  fmtp_line,     // "111 minptime=10" -> "minptime=10": the line after its payload type
  ntp_seconds,   // NTP seconds -> milliseconds since the epoch
  measured,      // 0 until measured: left out until then
};

struct Field {
  const char* from;
  const char* to;
  Unit unit = Unit::same;
};

struct TypeFields {
  const char* type;
  std::vector<Field> fields;
};

// What each kind of entry carries: webrtcbin's field, the standard name.
// Round-trip time is 0 until the peer has answered one of our sender reports,
// which a browser reports as no measurement rather than an instant echo.
const std::vector<TypeFields>& type_fields() {
  static const std::vector<TypeFields> table = {
      {"codec",
       {{"payload-type", "payloadType"},
        {"clock-rate", "clockRate"},
        {"mime-type", "mimeType", Unit::mime_type},
        {"channels", "channels"},
        {"sdp-fmtp-line", "sdpFmtpLine", Unit::fmtp_line}}},
      {"inbound-rtp",
       {{"ssrc", "ssrc"},
        {"kind", "kind"},
        {"codec-id", "codecId"},
        {"transport-id", "transportId"},
        {"remote-id", "remoteId"},
        {"packets-received", "packetsReceived"},
        {"packets-lost", "packetsLost"},
        {"jitter", "jitter"},
        {"packets-discarded", "packetsDiscarded"},
        {"bytes-received", "bytesReceived"},
        {"nack-count", "nackCount"}}},
      {"outbound-rtp",
       {{"ssrc", "ssrc"},
        {"kind", "kind"},
        {"codec-id", "codecId"},
        {"transport-id", "transportId"},
        {"remote-id", "remoteId"},
        {"packets-sent", "packetsSent"},
        {"bytes-sent", "bytesSent"},
        {"nack-count", "nackCount"}}},
      {"remote-inbound-rtp",
       {{"ssrc", "ssrc"},
        {"kind", "kind"},
        {"codec-id", "codecId"},
        {"transport-id", "transportId"},
        {"local-id", "localId"},
        {"packets-lost", "packetsLost"},
        {"jitter", "jitter"},
        {"fraction-lost", "fractionLost"},
        {"round-trip-time", "roundTripTime", Unit::measured}}},
      {"remote-outbound-rtp",
       {{"ssrc", "ssrc"},
        {"kind", "kind"},
        {"codec-id", "codecId"},
        {"transport-id", "transportId"},
        {"local-id", "localId"},
        {"packets-sent", "packetsSent"},
        {"bytes-sent", "bytesSent"},
        {"remote-timestamp", "remoteTimestamp", Unit::ntp_seconds}}},
      {"peer-connection",
       {{"data-channels-opened", "dataChannelsOpened"},
        {"data-channels-closed", "dataChannelsClosed"}}},
      {"transport", {{"selected-candidate-pair-id", "selectedCandidatePairId"}}},
      {"candidate-pair",
       {{"transport-id", "transportId"},
        {"local-candidate-id", "localCandidateId"},
        {"remote-candidate-id", "remoteCandidateId"}}},
      {"local-candidate",
       {{"transport-id", "transportId"},
        {"address", "address"},
        {"port", "port"},
        {"protocol", "protocol"},
        {"candidate-type", "candidateType"},
        {"priority", "priority"},
        {"url", "url"}}},
      {"remote-candidate",
       {{"transport-id", "transportId"},
        {"address", "address"},
        {"port", "port"},
        {"protocol", "protocol"},
        {"candidate-type", "candidateType"},
        {"priority", "priority"}}},
  };
  return table;
}

const TypeFields* fields_of(const std::string& type) {
  for (const auto& t : type_fields())
    if (type == t.type) return &t;
  return nullptr;
}

// The registered subtype names: Opus and telephone-event in lower case,
// G.711's PCMU and PCMA in upper case.
std::string mime_type(const std::string& encoding_name) {
  std::string lower;
  for (char c : encoding_name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "opus" || lower == "telephone-event") return "audio/" + lower;
  std::string upper;
  for (char c : encoding_name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "audio/" + upper;
}

constexpr double ntp_epoch_offset_s = 2208988800.0;  // 1900-01-01 to 1970-01-01

// A number, text or truth value of the structure as JSON, in the field's
// unit; nullptr when it has none to give.
JsonNode* json_value(const GValue* value, Unit unit) {
  GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_STRING) {
    const gchar* s = g_value_get_string(value);
    if (!s || !*s) return nullptr;
    std::string text = s;
    if (unit == Unit::mime_type) {
      auto slash = text.find('/');
      text = mime_type(slash == std::string::npos ? text : text.substr(slash + 1));
    } else if (unit == Unit::fmtp_line) {
      auto space = text.find(' ');
      if (space != std::string::npos && space > 0 &&
          text.find_first_not_of("0123456789") == space)
        text = text.substr(space + 1);
    }
    JsonNode* node = json_node_new(JSON_NODE_VALUE);
    json_node_set_string(node, text.c_str());
    return node;
  }
  if (type == G_TYPE_BOOLEAN) {
    JsonNode* node = json_node_new(JSON_NODE_VALUE);
    json_node_set_boolean(node, g_value_get_boolean(value));
    return node;
  }
  double number;
  bool integral = true;
  if (type == G_TYPE_INT) number = g_value_get_int(value);
  else if (type == G_TYPE_UINT) number = g_value_get_uint(value);
  else if (type == G_TYPE_INT64) number = static_cast<double>(g_value_get_int64(value));
  else if (type == G_TYPE_UINT64) number = static_cast<double>(g_value_get_uint64(value));
  else if (type == G_TYPE_DOUBLE) number = g_value_get_double(value), integral = false;
  else if (type == G_TYPE_FLOAT) number = g_value_get_float(value), integral = false;
  else return nullptr;
  if (unit == Unit::measured && number == 0) return nullptr;
  if (unit == Unit::ntp_seconds) {
    if (number <= ntp_epoch_offset_s) return nullptr;
    number = (number - ntp_epoch_offset_s) * 1000.0;
  }
  JsonNode* node = json_node_new(JSON_NODE_VALUE);
  if (integral) json_node_set_int(node, static_cast<gint64>(number));
  else json_node_set_double(node, number);
  return node;
}

// The kind of entry: the nick of its GstWebRTCStatsType, or its name.
std::string entry_type(const GstStructure* s) {
  const GValue* v = gst_structure_get_value(s, "type");
  if (v && G_VALUE_HOLDS_ENUM(v)) {
    GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(G_VALUE_TYPE(v)));
    GEnumValue* e = g_enum_get_value(klass, g_value_get_enum(v));
    std::string nick = e ? e->value_nick : "";
    g_type_class_unref(klass);
    if (!nick.empty()) return nick;
  }
  return gst_structure_get_name(s);
}

struct Report {
  JsonArray* entries = json_array_new();
  std::map<std::string, JsonObject*> by_id;  // borrowed from entries
  ~Report() { json_array_unref(entries); }

  JsonObject* find(JsonObject* from, const char* member) const {
    if (!json_object_has_member(from, member)) return nullptr;
    const gchar* id = json_object_get_string_member(from, member);
    auto it = id ? by_id.find(id) : by_id.end();
    return it == by_id.end() ? nullptr : it->second;
  }
};

std::string text_member(JsonObject* o, const char* member) {
  if (!json_object_has_member(o, member)) return {};
  const gchar* s = json_object_get_string_member(o, member);
  return s ? s : "";
}

void add_entry(Report& report, const GstStructure* s, const StatsContext& context) {
  std::string type = entry_type(s);
  const TypeFields* fields = fields_of(type);
  const gchar* id = gst_structure_get_string(s, "id");
  if (!fields || !id || report.by_id.count(id)) return;
  JsonObject* entry = json_object_new();
  json_object_set_string_member(entry, "id", id);
  json_object_set_string_member(entry, "type", type.c_str());
  json_object_set_double_member(entry, "timestamp", context.now_ms);
  for (const Field& f : fields->fields) {
    const GValue* v = gst_structure_get_value(s, f.from);
    if (JsonNode* node = v ? json_value(v, f.unit) : nullptr) json_object_set_member(entry, f.to, node);
  }
  report.by_id[id] = entry;
  json_array_add_object_element(report.entries, entry);
}

void describe_codec(JsonObject* codec, const sdp::AudioCodec& call) {
  json_object_set_int_member(codec, "payloadType", call.payload);
  json_object_set_string_member(codec, "mimeType", mime_type(call.name).c_str());
  json_object_set_int_member(codec, "clockRate", call.clock_rate);
  json_object_set_int_member(codec, "channels", call.channels);
}

// The receive path's figures on the inbound stream that plays: with several
// (a far end that changed its stream), the one that received most.
void add_receive_figures(Report& report, const ReceiveFigures& figures) {
  JsonObject* playing = nullptr;
  gint64 most = -1;
  for (auto& [id, e] : report.by_id) {
    if (text_member(e, "type") != "inbound-rtp") continue;
    gint64 received = json_object_has_member(e, "packetsReceived") ? json_object_get_int_member(e, "packetsReceived") : 0;
    if (received > most) most = received, playing = e;
  }
  if (!playing) return;
  json_object_set_double_member(playing, "jitterBufferDelay", figures.jitter_buffer_delay_s);
  json_object_set_double_member(playing, "jitterBufferTargetDelay", figures.jitter_buffer_target_delay_s);
  json_object_set_int_member(playing, "jitterBufferEmittedCount",
                             static_cast<gint64>(figures.jitter_buffer_emitted_count));
  json_object_set_int_member(playing, "totalSamplesReceived", static_cast<gint64>(figures.total_samples_received));
  json_object_set_int_member(playing, "concealedSamples", static_cast<gint64>(figures.concealed_samples));
}

// What webrtcbin 1.22 gets wrong or leaves out, set right from the rest of
// the report and from what the connection knows.
void complete(Report& report, const StatsContext& context) {
  std::vector<JsonObject*> entries;
  for (auto& [id, entry] : report.by_id) entries.push_back(entry);
  for (JsonObject* e : entries) {
    std::string type = text_member(e, "type");
    if (type == "candidate-pair") {
      // 1.22 swaps the types of the pair's two candidates; the pair itself
      // names them right.
      if (JsonObject* local = report.find(e, "localCandidateId"))
        json_object_set_string_member(local, "type", "local-candidate");
      if (JsonObject* remote = report.find(e, "remoteCandidateId"))
        json_object_set_string_member(remote, "type", "remote-candidate");
    } else if (type == "transport") {
      if (JsonObject* pair = report.find(e, "selectedCandidatePairId")) {
        // The pair the transport carries its media on has been checked and
        // nominated.
        json_object_set_string_member(pair, "transportId", text_member(e, "id").c_str());
        json_object_set_string_member(pair, "state", "succeeded");
        json_object_set_boolean_member(pair, "nominated", TRUE);
      }
    } else if (type == "codec" && !json_object_has_member(e, "mimeType") && context.codec) {
      describe_codec(e, *context.codec);
    } else if (type.size() > 4 && type.compare(type.size() - 4, 4, "-rtp") == 0) {
      // Every stream of the shell's connection carries audio.
      if (!json_object_has_member(e, "kind")) json_object_set_string_member(e, "kind", "audio");
      JsonObject* codec = report.find(e, "codecId");
      if (codec && !json_object_has_member(codec, "transportId") &&
          json_object_has_member(e, "transportId"))
        json_object_set_string_member(codec, "transportId", text_member(e, "transportId").c_str());
    }
  }
  // A codec entry that says nothing of its codec is no entry, and nothing
  // may point at it.
  for (JsonObject* e : entries) {
    if (text_member(e, "type") != "codec" || json_object_has_member(e, "mimeType")) continue;
    report.by_id.erase(text_member(e, "id"));
  }
  // The RTP session keeps a source of its own for RTCP until our sender's
  // first packet, and at times keeps it after the sender takes another SSRC:
  // webrtcbin lists it as a second outbound stream that never sends. Once a
  // stream has sent, one that has not is that source, not ours.
  auto sent = [](JsonObject* e) {
    return json_object_has_member(e, "packetsSent") ? json_object_get_int_member(e, "packetsSent") : 0;
  };
  bool one_sends = false;
  for (JsonObject* e : entries)
    if (text_member(e, "type") == "outbound-rtp" && sent(e) > 0) one_sends = true;
  for (JsonObject* e : entries)
    if (one_sends && text_member(e, "type") == "outbound-rtp" && sent(e) == 0)
      report.by_id.erase(text_member(e, "id"));
  if (context.receive) add_receive_figures(report, *context.receive);
  JsonArray* kept = json_array_new();
  for (guint i = 0; i < json_array_get_length(report.entries); ++i) {
    JsonObject* e = json_array_get_object_element(report.entries, i);
    if (!report.by_id.count(text_member(e, "id"))) continue;
    if (json_object_has_member(e, "codecId") && !report.find(e, "codecId"))
      json_object_remove_member(e, "codecId");
    json_array_add_object_element(kept, json_object_ref(e));
  }
  json_array_unref(report.entries);
  report.entries = kept;
}

}  // namespace

std::string stats_report_json(const GstStructure* report_structure, const StatsContext& context) {
  Report report;
  if (report_structure) {
    std::pair<Report*, const StatsContext*> args(&report, &context);
    gst_structure_foreach(
        report_structure,
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
          auto* args = static_cast<std::pair<Report*, const StatsContext*>*>(data);
          if (GST_VALUE_HOLDS_STRUCTURE(value))
            if (const GstStructure* s = gst_value_get_structure(value))
              add_entry(*args->first, s, *args->second);
          return TRUE;
        },
        &args);
    complete(report, context);
  }
  JsonNode* root = json_node_new(JSON_NODE_ARRAY);
  json_node_set_array(root, report.entries);
  auto generator = GObjectPtr<JsonGenerator>::adopt(json_generator_new());
  json_generator_set_root(generator.get(), root);
  gchar* text = json_generator_to_data(generator.get(), nullptr);
  std::string out = text;
  g_free(text);
  generator.reset();
  json_node_unref(root);
  return out;
}

}  // namespace corvane::rtc
