/*
 * Turns webrtcbin statistics, given in GStreamer's structure text form, into JSON with
 * stats_report_json and checks entries of the result. A whole recorded report is read from a
 * fixture file, and small reports are assembled from single entries to reach edge cases. Either
 * way, the JSON is parsed back into Entries and looked up by id. Each check names an entry id, a
 * member and an expected text, number, boolean or absence. A StatsContext carries the wall-clock
 * time and the call's audio codec when one is negotiated, and it can also carry the receive path's
 * own figures.
 */
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmath>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "rtc_stats.h"

using corvane::rtc::StatsContext;
using corvane::rtc::stats_report_json;
using corvane::sdp::AudioCodec;

namespace {

// Reports are read from GStreamer's text form, whose stats type is an enum.
const bool gst_ready = [] {
  gst_init(nullptr, nullptr);
  // Registering the enum type before any text is parsed lets gst_structure_from_string read the
  // stats type field by its name. The lambda runs once, during static initialisation, before any
  // test.
  g_type_ensure(GST_TYPE_WEBRTC_STATS_TYPE);
  return true;
}();

// A fixed wall-clock time in milliseconds; the inbound entry's timestamp is expected to equal it
// exactly.
constexpr double now_ms = 1797179640000.0;
// The cases expect this codec to appear as audio/opus, payload type 111, clock rate 48000 and 2
// channels.
const AudioCodec opus{"OPUS", 111, 48000, 2, 110};
// With PCMU the cases expect audio/PCMU in upper case and one channel.
const AudioCodec pcmu{"PCMU", 0, 8000, 1, 126};

// Lines that are empty or start with # are skipped and the rest are joined with no separator, so
// one structure may be spread over many lines. A file that cannot be opened gives an empty string,
// which the parse in report_of_text then flags.
std::string fixture() {
  std::ifstream in(CORVANE_STATS_FIXTURE);
  std::string line, text;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') text += line;
  return text;
}

// The JSON entries by id, parsed back.
struct Entries {
  // The parser owns the parsed tree; array points into it and is valid only while this object
  // lives.
  JsonParser* parser = json_parser_new();
  JsonArray* array = nullptr;
  explicit Entries(const std::string& json) {
    EXPECT_TRUE(json_parser_load_from_data(parser, json.c_str(), -1, nullptr)) << json;
    array = json_node_get_array(json_parser_get_root(parser));
  }
  ~Entries() { g_object_unref(parser); }
  // Scans the array in order and returns the first object whose id matches, or nullptr when none
  // does.
  JsonObject* by_id(const std::string& id) const {
    for (guint i = 0; i < json_array_get_length(array); ++i) {
      JsonObject* o = json_array_get_object_element(array, i);
      if (id == json_object_get_string_member(o, "id")) return o;
    }
    return nullptr;
  }
};

std::string report_of(const GstStructure* report, const StatsContext& context) {
  return stats_report_json(report, context);
}

// A text that does not parse records a failure but still goes on, as a null report, to
// stats_report_json.
std::string report_of_text(const std::string& text, const StatsContext& context) {
  GstStructure* s = gst_structure_from_string(text.c_str(), nullptr);
  EXPECT_NE(s, nullptr) << text;
  std::string json = report_of(s, context);
  if (s) gst_structure_free(s);
  return json;
}

// A report built from single entries in GStreamer's text form, each kept
// under its id, as webrtcbin keeps them.
std::string report_of_entries(const std::vector<const char*>& entries, const StatsContext& context) {
  GstStructure* report = gst_structure_new_empty("application/x-webrtc-stats");
  for (const char* text : entries) {
    GstStructure* entry = gst_structure_from_string(text, nullptr);
    EXPECT_NE(entry, nullptr) << text;
    if (!entry) continue;
    // gst_structure_set copies the nested entry into the report, which is why the parsed entry can
    // be freed right after.
    gst_structure_set(report, gst_structure_get_string(entry, "id"), GST_TYPE_STRUCTURE, entry, nullptr);
    gst_structure_free(entry);
  }
  std::string json = report_of(report, context);
  gst_structure_free(report);
  return json;
}

// `expect` is a text, a number, or "absent".
void expect_member(const Entries& entries, const std::string& id, const char* field, const std::string& expect) {
  JsonObject* entry = entries.by_id(id);
  ASSERT_NE(entry, nullptr) << "no entry " << id;
  // A member that is present but holds null still counts as present here, so it fails an absent
  // check.
  if (expect == "absent") {
    EXPECT_FALSE(json_object_has_member(entry, field)) << field;
    return;
  }
  ASSERT_TRUE(json_object_has_member(entry, field)) << field;
  JsonNode* node = json_object_get_member(entry, field);
  GType type = json_node_get_value_type(node);
  // The member's JSON type picks the comparison: strings directly, booleans through the words true
  // and false, and anything else as a number.
  if (type == G_TYPE_STRING) {
    EXPECT_EQ(json_node_get_string(node), expect);
  } else if (type == G_TYPE_BOOLEAN) {
    EXPECT_EQ(json_node_get_boolean(node) ? "true" : "false", expect);
  } else {
    // The tolerance is relative, so an expected 0 must match exactly. std::stod throws on text
    // that is not a number, such as a misspelt absent.
    double want = std::stod(expect);
    EXPECT_NEAR(json_node_get_double(node), want, std::abs(want) * 1e-12) << field;
  }
}

struct field_case {
  const char* name;
  const char* id;
  const char* field;
  const char* expect;
};
std::ostream& operator<<(std::ostream& out, const field_case& c) { return out << c.name; }

class CallReport : public testing::TestWithParam<field_case> {};

// Every case rebuilds the whole report from the fixture, so cases share no state.
TEST_P(CallReport, GivesTheStandardField) {
  Entries entries(report_of_text(fixture(), StatsContext{now_ms, opus}));
  expect_member(entries, GetParam().id, GetParam().field, GetParam().expect);
}

// Entry ids as they stand in the fixture. The outbound and remote-inbound ids share one numeric
// suffix, and the cases below expect remoteId and localId to link exactly this pair.
const char* const inbound = "rtp-inbound-stream-stats_2152486459";
const char* const outbound = "rtp-outbound-stream-stats_2437345005";
const char* const remote_inbound = "rtp-remote-inbound-stream-stats_2437345005";
const char* const remote_outbound = "rtp-remote-outbound-stream-stats_2152486459";
const char* const local_candidate = "ice-candidate-local_1_fe80::1cf7:baff:fea3:f307_39771";
const char* const remote_candidate = "ice-candidate-remote_1_fe80::3c30:12ff:feb8:28ce_55197";
const char* const pair = "ice-candidate-pair_webrtcnicetransport0";
const char* const transport = "transport-stats_webrtcdtlstransport0";

// Besides renaming, these cases pin down several rules. webrtcbin's own members, such as
// packets-duplicated, and video counters, such as firCount, are left out. The remote outbound
// entry gains a kind. The receive codec entry is filled from the call's codec, along with its
// transport. The send codec's fmtp line carries no payload number. Candidates are typed
// local-candidate or remote-candidate, and an empty url is left out.
INSTANTIATE_TEST_SUITE_P(
    Webrtcbin122, CallReport,
    testing::Values(
        field_case{"inbound_type", inbound, "type", "inbound-rtp"},
        field_case{"inbound_time_is_wall_clock", inbound, "timestamp", "1797179640000"},
        field_case{"inbound_packets_received", inbound, "packetsReceived", "898"},
        field_case{"inbound_packets_lost", inbound, "packetsLost", "90"},
        field_case{"inbound_jitter_in_seconds", inbound, "jitter", "0.0111875"},
        field_case{"inbound_kind", inbound, "kind", "audio"},
        field_case{"inbound_codec", inbound, "codecId", "codec-stats-src_0"},
        field_case{"inbound_own_fields_left_out", inbound, "packets-duplicated", "absent"},
        field_case{"inbound_video_counters_left_out", inbound, "firCount", "absent"},
        field_case{"outbound_packets_sent", outbound, "packetsSent", "999"},
        field_case{"outbound_bytes_sent", outbound, "bytesSent", "160999"},
        field_case{"outbound_remote", outbound, "remoteId", remote_inbound},
        field_case{"remote_inbound_round_trip_in_seconds", remote_inbound, "roundTripTime", "0.4037322998046875"},
        field_case{"remote_inbound_fraction_lost", remote_inbound, "fractionLost", "0.109375"},
        field_case{"remote_inbound_packets_lost", remote_inbound, "packetsLost", "92"},
        field_case{"remote_inbound_local", remote_inbound, "localId", outbound},
        field_case{"remote_outbound_kind_added", remote_outbound, "kind", "audio"},
        field_case{"remote_outbound_time_from_ntp", remote_outbound, "remoteTimestamp", "1797179638248.9901"},
        field_case{"send_codec_mime_type", "codec-stats-sink_0", "mimeType", "audio/opus"},
        field_case{"send_codec_payload", "codec-stats-sink_0", "payloadType", "111"},
        field_case{"send_codec_rate", "codec-stats-sink_0", "clockRate", "48000"},
        field_case{"send_codec_fmtp_without_payload", "codec-stats-sink_0", "sdpFmtpLine",
                   "sprop-stereo=0;sprop-maxcapturerate=48000"},
        field_case{"receive_codec_from_the_call", "codec-stats-src_0", "mimeType", "audio/opus"},
        field_case{"receive_codec_channels", "codec-stats-src_0", "channels", "2"},
        field_case{"receive_codec_transport", "codec-stats-src_0", "transportId", transport},
        field_case{"pair_local", pair, "localCandidateId", local_candidate},
        field_case{"pair_transport", pair, "transportId", transport},
        field_case{"pair_state", pair, "state", "succeeded"},
        field_case{"pair_nominated", pair, "nominated", "true"},
        field_case{"local_candidate_typed_local", local_candidate, "type", "local-candidate"},
        field_case{"local_candidate_port", local_candidate, "port", "39771"},
        field_case{"local_candidate_type", local_candidate, "candidateType", "host"},
        field_case{"empty_url_left_out", local_candidate, "url", "absent"},
        field_case{"remote_candidate_typed_remote", remote_candidate, "type", "remote-candidate"},
        field_case{"remote_candidate_address", remote_candidate, "address", "fe80::3c30:12ff:feb8:28ce"},
        field_case{"transport_pair", transport, "selectedCandidatePairId", pair},
        field_case{"peer_connection", "peer-connection-stats", "dataChannelsOpened", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture must give 11 entries, and no member name in any of them may still hold a hyphen, so
// each GStreamer-style name was renamed or dropped.
TEST(CallReport, NamesEveryFieldTheStandardWay) {
  Entries entries(report_of_text(fixture(), StatsContext{now_ms, opus}));
  EXPECT_EQ(json_array_get_length(entries.array), 11u);
  for (guint i = 0; i < json_array_get_length(entries.array); ++i) {
    JsonObject* o = json_array_get_object_element(entries.array, i);
    GList* names = json_object_get_members(o);
    for (GList* n = names; n; n = n->next)
      EXPECT_EQ(std::string(static_cast<const char*>(n->data)).find('-'), std::string::npos)
          << static_cast<const char*>(n->data) << " of " << json_object_get_string_member(o, "id");
    // Only the list is freed; the names belong to the object.
    g_list_free(names);
  }
}

// A small report as a list of entry texts, whether the context carries the PCMU codec, and what to
// expect of one member.
struct edge_case {
  const char* name;
  std::vector<const char*> entries;
  bool with_codec;
  const char* id;
  const char* field;
  const char* expect;
};
std::ostream& operator<<(std::ostream& out, const edge_case& c) { return out << c.name; }

class EditedReport : public testing::TestWithParam<edge_case> {};

TEST_P(EditedReport, GivesTheStandardField) {
  const auto& c = GetParam();
  Entries entries(report_of_entries(c.entries, StatsContext{now_ms, c.with_codec ? std::optional(pcmu) : std::nullopt}));
  // With the expectation no entry, a non-empty id means that entry is gone, and an empty id means
  // the whole report is empty.
  if (std::string(c.expect) == "no entry") {
    if (*c.id) EXPECT_EQ(entries.by_id(c.id), nullptr);
    else EXPECT_EQ(json_array_get_length(entries.array), 0u);
    return;
  }
  expect_member(entries, c.id, c.field, c.expect);
}

// A zero round-trip time and a zero remote timestamp are dropped, yet a zero fraction lost is
// kept. A codec entry with no fields takes the call's codec. With no codec negotiated, that entry
// is dropped along with the codecId that points at it. Mime type case is normalised per codec. An
// outbound entry that has sent nothing is dropped when another has sent packets, but kept when it
// is alone. Entries of kinds outside the standard are dropped.
INSTANTIATE_TEST_SUITE_P(
    Edges, EditedReport,
    testing::Values(
        edge_case{"round_trip_unmeasured_is_absent",
                  {"remote-inbound-rtp, id=(string)ri, round-trip-time=(double)0, fraction-lost=(double)0"},
                  true, "ri", "roundTripTime", "absent"},
        edge_case{"fraction_lost_zero_is_kept",
                  {"remote-inbound-rtp, id=(string)ri, round-trip-time=(double)0, fraction-lost=(double)0"},
                  true, "ri", "fractionLost", "0"},
        edge_case{"remote_time_before_any_report_is_absent",
                  {"remote-outbound-rtp, id=(string)ro, remote-timestamp=(double)0"},
                  true, "ro", "remoteTimestamp", "absent"},
        edge_case{"empty_codec_takes_the_calls",
                  {"codec, id=(string)c", "inbound-rtp, id=(string)in, codec-id=(string)c"},
                  true, "c", "mimeType", "audio/PCMU"},
        edge_case{"call_codec_channels", {"codec, id=(string)c"}, true, "c", "channels", "1"},
        edge_case{"empty_codec_before_negotiation_is_dropped",
                  {"codec, id=(string)c", "inbound-rtp, id=(string)in, codec-id=(string)c"},
                  false, "c", "", "no entry"},
        edge_case{"and_nothing_points_at_it",
                  {"codec, id=(string)c", "inbound-rtp, id=(string)in, codec-id=(string)c"},
                  false, "in", "codecId", "absent"},
        edge_case{"telephone_event_in_lower_case",
                  {"codec, id=(string)te, mime-type=(string)audio/TELEPHONE-EVENT"},
                  true, "te", "mimeType", "audio/telephone-event"},
        edge_case{"g711_in_upper_case", {"codec, id=(string)u, mime-type=(string)audio/pcmu"}, true, "u", "mimeType", "audio/PCMU"},
        edge_case{"rtcp_only_source_left_out_once_the_sender_sends",
                  {"outbound-rtp, id=(string)quiet, ssrc=(uint)1, packets-sent=(guint64)0",
                   "outbound-rtp, id=(string)ours, ssrc=(uint)2, packets-sent=(guint64)5"},
                  true, "quiet", "", "no entry"},
        edge_case{"and_the_sender_kept",
                  {"outbound-rtp, id=(string)quiet, ssrc=(uint)1, packets-sent=(guint64)0",
                   "outbound-rtp, id=(string)ours, ssrc=(uint)2, packets-sent=(guint64)5"},
                  true, "ours", "packetsSent", "5"},
        edge_case{"outbound_before_its_first_packet_kept",
                  {"outbound-rtp, id=(string)ours, ssrc=(uint)2, packets-sent=(guint64)0"},
                  true, "ours", "packetsSent", "0"},
        edge_case{"kinds_outside_the_standard_left_out", {"stream, id=(string)s"}, true, "s", "", "no entry"},
        edge_case{"entry_without_id_left_out", {"inbound-rtp, ssrc=(uint)1"}, true, "", "", "no entry"}),
    [](const auto& info) { return std::string(info.param.name); });

// The receive path's own figures, as the call measured them: 2 s of audio
// played out, each sample held 30 ms against a target of 40 ms, 960 of them
// concealed.
const corvane::rtc::ReceiveFigures played{96000 * 0.030, 96000 * 0.040, 96000, 96000, 960};

// Like edge_case, but with_figures decides whether the context also carries the receive figures.
struct receive_case {
  const char* name;
  std::vector<const char*> entries;
  bool with_figures;
  const char* id;
  const char* field;
  const char* expect;
};
std::ostream& operator<<(std::ostream& out, const receive_case& c) { return out << c.name; }

class ReceiveReport : public testing::TestWithParam<receive_case> {};

TEST_P(ReceiveReport, GivesTheStandardField) {
  const auto& c = GetParam();
  StatsContext context{now_ms, opus};
  if (c.with_figures) context.receive = played;
  Entries entries(report_of_entries(c.entries, context));
  expect_member(entries, c.id, c.field, c.expect);
}

const char* const one_stream = "inbound-rtp, id=(string)in, ssrc=(uint)7, packets-received=(guint64)100";
const char* const old_stream = "inbound-rtp, id=(string)old, ssrc=(uint)6, packets-received=(guint64)40";
const char* const new_stream = "inbound-rtp, id=(string)new, ssrc=(uint)8, packets-received=(guint64)400";

// Delay and target are per-sample sums in seconds: 96000 samples held 0.030 s each sum to 2880,
// and held 0.040 s each sum to 3840. With old and new in one report, the figures are expected on
// new only. They never appear on an outbound entry, and without figures the members are absent.
INSTANTIATE_TEST_SUITE_P(
    Figures, ReceiveReport,
    testing::Values(
        receive_case{"buffer_delay_summed_in_seconds", {one_stream}, true, "in", "jitterBufferDelay", "2880"},
        receive_case{"buffer_target_summed_in_seconds", {one_stream}, true, "in", "jitterBufferTargetDelay", "3840"},
        receive_case{"samples_played_out", {one_stream}, true, "in", "jitterBufferEmittedCount", "96000"},
        receive_case{"samples_received", {one_stream}, true, "in", "totalSamplesReceived", "96000"},
        receive_case{"samples_concealed", {one_stream}, true, "in", "concealedSamples", "960"},
        receive_case{"on_the_stream_that_plays", {old_stream, new_stream}, true, "new", "concealedSamples", "960"},
        receive_case{"not_on_a_stream_that_stopped", {old_stream, new_stream}, true, "old", "concealedSamples", "absent"},
        receive_case{"absent_without_a_receive_path", {one_stream}, false, "in", "jitterBufferDelay", "absent"},
        receive_case{"never_on_the_sending_side",
                     {one_stream, "outbound-rtp, id=(string)out, ssrc=(uint)9, packets-sent=(guint64)5"},
                     true, "out", "jitterBufferEmittedCount", "absent"}),
    [](const auto& info) { return std::string(info.param.name); });

// A null report gives an empty JSON array, not an empty string.
TEST(EmptyReport, IsAnEmptyList) {
  EXPECT_EQ(stats_report_json(nullptr, StatsContext{now_ms, opus}), "[]");
}

}  // namespace
