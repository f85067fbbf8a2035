#include <glib.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "rtc_message.h"

using corvane::rtc::Op;
using corvane::rtc::parse_message;

namespace {

// One JSON text that parse_message must accept, with the operation it must map to.
struct accepted_case {
  const char* name;
  std::string json;
  Op op;
};

// Test names in listings show the case, not its bytes.
std::ostream& operator<<(std::ostream& out, const accepted_case& c) { return out << c.name; }

class AcceptedMessage : public testing::TestWithParam<accepted_case> {};

// ASSERT stops the case before the dereference below when parsing fails, and prints the parser's
// error text.
TEST_P(AcceptedMessage, ParsesIntoItsOperation) {
  auto parsed = parse_message(GetParam().json);
  ASSERT_TRUE(parsed.message) << parsed.error;
  EXPECT_EQ(parsed.message->op, GetParam().op);
}

// The edges here: pc 2147483647 is accepted, while the refused cases turn away 4294967296, 0, -1
// and 1.5. An empty candidate string is a valid end-of-candidates message, and a duration written
// as 160.0 counts as an integer. iceServers may be null, and empty device names are accepted.
INSTANTIATE_TEST_SUITE_P(
    Messages, AcceptedMessage,
    testing::Values(
        accepted_case{"create_bare", R"({"op":"create"})", Op::create},
        accepted_case{"create_servers",
                      R"({"op":"create","iceServers":[{"urls":"stun:s.example:3478"},{"urls":["turn:t.example?transport=tcp"],"username":"u","credential":"p"}],"iceTransportPolicy":"relay"})",
                      Op::create},
        accepted_case{"create_null_servers", R"({"op":"create","iceServers":null})", Op::create},
        accepted_case{"offer", R"({"op":"createOffer","pc":1})", Op::create_offer},
        accepted_case{"answer", R"({"op":"createAnswer","pc":2147483647})", Op::create_answer},
        accepted_case{"local", R"({"op":"setLocalDescription","pc":1,"type":"offer","sdp":"v=0\r\n"})", Op::set_local},
        accepted_case{"remote", R"({"op":"setRemoteDescription","pc":1,"type":"answer","sdp":"v=0\r\n"})", Op::set_remote},
        accepted_case{"candidate", R"({"op":"addIceCandidate","pc":1,"candidate":"candidate:1 1 UDP 1 10.0.0.1 9 typ host","sdpMLineIndex":0})", Op::add_candidate},
        accepted_case{"end_of_candidates", R"({"op":"addIceCandidate","pc":1,"candidate":"","sdpMLineIndex":0})", Op::add_candidate},
        accepted_case{"offer_on_new_transport", R"({"op":"createOffer","pc":1,"iceRestart":true})", Op::create_offer},
        accepted_case{"mute", R"({"op":"setSending","pc":1,"enabled":false})", Op::set_sending},
        accepted_case{"watch_level", R"({"op":"watchLevel","pc":1,"enabled":true})", Op::watch_level},
        accepted_case{"dtmf", R"({"op":"dtmf","pc":1,"tone":"#","duration":160})", Op::dtmf},
        accepted_case{"dtmf_float_integer", R"({"op":"dtmf","pc":1,"tone":"5","duration":160.0})", Op::dtmf},
        accepted_case{"stats", R"({"op":"getStats","pc":3})", Op::get_stats},
        accepted_case{"close", R"({"op":"close","pc":9})", Op::close},
        accepted_case{"list_devices", R"({"op":"listDevices"})", Op::list_devices},
        accepted_case{"use_defaults", R"({"op":"useDevices","microphone":"","speaker":"","ring":""})", Op::use_devices},
        accepted_case{"use_named", R"({"op":"useDevices","microphone":"alsa_input.usb-Jabra_Evolve-00.mono-fallback","speaker":"bluez_sink.00_1B_66.a2dp_sink","ring":"spk"})", Op::use_devices},
        accepted_case{"ring_start", R"({"op":"ring","playing":true})", Op::ring},
        accepted_case{"ring_stop", R"({"op":"ring","playing":false})", Op::ring}),
    [](const auto& info) { return std::string(info.param.name); });

// One JSON text that parse_message must refuse, with the exact error text it must give; the texts
// are compared whole, so rewording an error breaks these cases.
struct refused_case {
  const char* name;
  std::string json;
  const char* error;
};

// Test names in listings show the case, not its bytes.
std::ostream& operator<<(std::ostream& out, const refused_case& c) { return out << c.name; }

class RefusedMessage : public testing::TestWithParam<refused_case> {};

// Both halves matter: no message may come back alongside an error, and the error text must match
// character for character.
TEST_P(RefusedMessage, GivesAClearError) {
  auto parsed = parse_message(GetParam().json);
  EXPECT_FALSE(parsed.message);
  EXPECT_EQ(parsed.error, GetParam().error);
}

// An empty string is reported as not an object rather than as not JSON. 100000 open brackets are
// reported as nested too deeply rather than as malformed, and 300 KiB of spaces as too long.
// Length limits are probed past them: a url of about 600 characters, about 70000 bytes of sdp, a
// 300-character device name. DTMF durations 39 and 6001 are both refused while 160 passes, and
// sdpMLineIndex 64 is refused.
INSTANTIATE_TEST_SUITE_P(
    Messages, RefusedMessage,
    testing::Values(
        refused_case{"empty", "", "message must be an object"},
        refused_case{"not_json", "{op:", "message is not JSON"},
        refused_case{"array", "[]", "message must be an object"},
        refused_case{"string", R"("create")", "message must be an object"},
        refused_case{"no_op", "{}", "missing op"},
        refused_case{"op_number", R"({"op":3})", "op must be a string"},
        refused_case{"unknown_op", R"({"op":"exec"})", "unknown op"},
        refused_case{"no_pc", R"({"op":"close"})", "missing pc"},
        refused_case{"pc_zero", R"({"op":"close","pc":0})", "pc is out of range"},
        refused_case{"pc_negative", R"({"op":"close","pc":-1})", "pc is out of range"},
        refused_case{"pc_huge", R"({"op":"close","pc":4294967296})", "pc is out of range"},
        refused_case{"pc_fraction", R"({"op":"close","pc":1.5})", "pc is out of range"},
        refused_case{"pc_string", R"({"op":"close","pc":"1"})", "pc must be a number"},
        refused_case{"stats_no_pc", R"({"op":"getStats"})", "missing pc"},
        refused_case{"servers_object", R"({"op":"create","iceServers":{}})", "iceServers must be an array"},
        refused_case{"server_no_urls", R"({"op":"create","iceServers":[{}]})", "missing urls"},
        refused_case{"server_http", R"({"op":"create","iceServers":[{"urls":"http://x"}]})", "url scheme must be stun, stuns, turn or turns"},
        refused_case{"server_url_number", R"({"op":"create","iceServers":[{"urls":[1]}]})", "urls must hold strings"},
        refused_case{"server_long_url", R"({"op":"create","iceServers":[{"urls":"stun:)" + std::string(600, 'a') + R"("}]})", "url is too long"},
        refused_case{"secret_number", R"({"op":"create","iceServers":[{"urls":"turn:a","username":"u","credential":5}]})", "credential must be a string"},
        refused_case{"policy", R"({"op":"create","iceTransportPolicy":"none"})", "iceTransportPolicy must be all or relay"},
        refused_case{"sdp_type", R"({"op":"setLocalDescription","pc":1,"type":"pranswer","sdp":"v=0"})", "type must be offer or answer"},
        refused_case{"sdp_missing", R"({"op":"setLocalDescription","pc":1,"type":"offer"})", "missing sdp"},
        refused_case{"sdp_garbage", R"({"op":"setRemoteDescription","pc":1,"type":"offer","sdp":"hello"})", "sdp must start with v=0"},
        refused_case{"sdp_huge", R"({"op":"setRemoteDescription","pc":1,"type":"offer","sdp":"v=0)" + std::string(70000, 'x') + R"("})", "sdp is too long"},
        refused_case{"candidate_prefix", R"({"op":"addIceCandidate","pc":1,"candidate":"a=candidate:1","sdpMLineIndex":0})", "candidate must start with candidate:"},
        refused_case{"candidate_mline", R"({"op":"addIceCandidate","pc":1,"candidate":"","sdpMLineIndex":64})", "sdpMLineIndex is out of range"},
        refused_case{"restart_string", R"({"op":"createOffer","pc":1,"iceRestart":"yes"})", "iceRestart must be a boolean"},
        refused_case{"enabled_string", R"({"op":"setSending","pc":1,"enabled":"no"})", "enabled must be a boolean"},
        refused_case{"watch_level_no_flag", R"({"op":"watchLevel","pc":1})", "missing enabled"},
        refused_case{"dtmf_tone", R"({"op":"dtmf","pc":1,"tone":"E","duration":100})", "tone must be one of 0-9, A-D, * and #"},
        refused_case{"dtmf_two_tones", R"({"op":"dtmf","pc":1,"tone":"12","duration":100})", "tone is too long"},
        refused_case{"dtmf_short", R"({"op":"dtmf","pc":1,"tone":"1","duration":39})", "duration is out of range"},
        refused_case{"dtmf_long", R"({"op":"dtmf","pc":1,"tone":"1","duration":6001})", "duration is out of range"},
        refused_case{"devices_missing_ring", R"({"op":"useDevices","microphone":"","speaker":""})", "missing ring"},
        refused_case{"devices_number", R"({"op":"useDevices","microphone":1,"speaker":"","ring":""})", "microphone must be a string"},
        refused_case{"devices_control", R"({"op":"useDevices","microphone":"","speaker":"a\nb","ring":""})", "speaker is not a device name"},
        refused_case{"devices_long", R"({"op":"useDevices","microphone":"","speaker":"","ring":")" + std::string(300, 'a') + R"("})", "ring is too long"},
        refused_case{"ring_missing", R"({"op":"ring"})", "missing playing"},
        refused_case{"ring_string", R"({"op":"ring","playing":"yes"})", "playing must be a boolean"},
        refused_case{"deep", std::string(100000, '[') , "message is nested too deeply"},
        refused_case{"too_long", std::string(300 * 1024, ' '), "message is too long"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty speaker name comes back empty rather than refused or replaced, while the other two
// names come back as given.
TEST(UseDevicesMessage, KeepsEachChoice) {
  auto parsed = parse_message(R"({"op":"useDevices","microphone":"mic2","speaker":"","ring":"head"})");
  ASSERT_TRUE(parsed.message);
  EXPECT_EQ(parsed.message->microphone, "mic2");
  EXPECT_EQ(parsed.message->speaker, "");
  EXPECT_EQ(parsed.message->ring, "head");
}

// The message's playing member lands in its ringing field.
TEST(RingMessage, SaysWhetherToRing) {
  EXPECT_TRUE(parse_message(R"({"op":"ring","playing":true})").message->ringing);
  EXPECT_FALSE(parse_message(R"({"op":"ring","playing":false})").message->ringing);
}

// One server entry with two urls stays one entry holding both urls. Its credential is kept, and
// the policy relay sets relay_only.
TEST(CreateMessage, KeepsServersAndPolicy) {
  auto parsed = parse_message(
      R"({"op":"create","iceServers":[{"urls":["stun:a:1","turn:b:2"],"username":"u","credential":"p"}],"iceTransportPolicy":"relay"})");
  ASSERT_TRUE(parsed.message);
  ASSERT_EQ(parsed.message->ice_servers.size(), 1u);
  EXPECT_EQ(parsed.message->ice_servers[0].urls.size(), 2u);
  EXPECT_EQ(parsed.message->ice_servers[0].credential, "p");
  EXPECT_TRUE(parsed.message->relay_only);
}

// A STUN url and the webrtcbin form stun_uri must make of it, or an empty string where the url
// must be refused.
struct uri_case {
  const char* name;
  const char* url;
  const char* user;
  const char* pass;
  const char* expected;
};

// Test names in listings show the case, not its bytes.
std::ostream& operator<<(std::ostream& out, const uri_case& c) { return out << c.name; }

class IceServerUri : public testing::TestWithParam<uri_case> {};

// Only the url is passed; stun_uri takes no credentials.
TEST_P(IceServerUri, BecomesWebrtcbinForm) {
  const auto& c = GetParam();
  EXPECT_EQ(corvane::rtc::stun_uri(c.url), c.expected);
}

// A url without a port gets 3478, while an explicit port and a bracketed IPv6 host pass through. A
// port above 65535, an empty port, a space in the host, a path and the stuns scheme each yield an
// empty string.
INSTANTIATE_TEST_SUITE_P(
    Urls, IceServerUri,
    testing::Values(
        uri_case{"stun_default_port", "stun:stun.example.com", "", "", "stun://stun.example.com:3478"},
        uri_case{"stun_port", "stun:10.0.0.1:19302", "", "", "stun://10.0.0.1:19302"},
        uri_case{"stun_ipv6", "stun:[fd00::1]:3478", "", "", "stun://[fd00::1]:3478"},
        uri_case{"stun_bad_port", "stun:host:99999", "", "", ""},
        uri_case{"stun_empty_port", "stun:host:", "", "", ""},
        uri_case{"stun_bad_host", "stun:ho st", "", "", ""},
        uri_case{"stun_path", "stun:host/x", "", "", ""},
        uri_case{"stuns_unsupported", "stuns:host", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A url with its username and credential, whether relay_server must accept them, and the host,
// port, transport and name it must give.
struct relay_case {
  const char* name;
  const char* url;
  const char* user;
  const char* pass;
  bool accepted;
  const char* host;
  int port;
  bool tcp;
  const char* shown;  // what messages say of the server
};

std::ostream& operator<<(std::ostream& out, const relay_case& c) { return out << c.name; }

class RelayServerOf : public testing::TestWithParam<relay_case> {};

// relay_server returns an optional, and the fields are compared only when the case expects a
// server.
TEST_P(RelayServerOf, KeepsTheCredentialsWholeAndNamesTheServerWithoutThem) {
  const auto& c = GetParam();
  auto r = corvane::rtc::relay_server(c.url, c.user, c.pass);
  ASSERT_EQ(r.has_value(), c.accepted);
  // Returning here also keeps the last check away from refused cases with an empty credential,
  // where finding an empty string would match at position 0.
  if (!r) return;
  EXPECT_EQ(r->host, c.host);
  EXPECT_EQ(r->port, c.port);
  EXPECT_EQ(r->tcp, c.tcp);
  EXPECT_EQ(r->username, c.user);
  EXPECT_EQ(r->credential, c.pass);
  EXPECT_EQ(r->name(), c.shown);
  // The credential must not appear anywhere in the name, not merely at its start.
  EXPECT_EQ(r->name().find(c.pass), std::string::npos);
}

// Default ports are 3478 for turn and 5349 for turns. transport=tcp sets tcp and stays in the
// name, transport=udp is left out of the name, and sctp is refused. An IPv6 host is stored without
// brackets but named with them. A user inside the url, a stun url and a missing credential are all
// refused. Credentials holding @, %, / and : come back whole, not escaped.
INSTANTIATE_TEST_SUITE_P(
    Urls, RelayServerOf,
    testing::Values(
        relay_case{"time_limited_user", "turn:10.66.0.1:3479", "1700000000:alice", "c2VjcmV0PQ==",
                   true, "10.66.0.1", 3479, false, "turn:10.66.0.1:3479"},
        relay_case{"tcp_default_port", "turn:t.example?transport=tcp", "1:a", "s3cret", true,
                   "t.example", 3478, true, "turn:t.example:3478?transport=tcp"},
        relay_case{"ipv6", "turn:[fd00::1]:3478", "1:a", "s3cret", true, "fd00::1", 3478, false,
                   "turn:[fd00::1]:3478"},
        relay_case{"stun_is_no_relay", "stun:t.example", "1:a", "p", false, "", 0, false, ""},
        relay_case{"no_credential", "turn:t.example", "1:a", "", false, "", 0, false, ""},
        relay_case{"user_in_url", "turn:evil@t.example", "1:a", "p", false, "", 0, false, ""},
        relay_case{"fixed_user_udp", "turn:10.0.0.1:3478?transport=udp", "alice", "secret", true,
                   "10.0.0.1", 3478, false, "turn:10.0.0.1:3478"},
        relay_case{"turns_default_port", "turns:t.example", "alice", "secret", true, "t.example",
                   5349, false, "turns:t.example:5349"},
        relay_case{"reserved_characters", "turn:t.example", "bob@x", "p@ss%w0rd/x:y", true,
                   "t.example", 3478, false, "turn:t.example:3478"},
        relay_case{"bad_transport", "turn:t.example?transport=sctp", "a", "b", false, "", 0, false,
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
