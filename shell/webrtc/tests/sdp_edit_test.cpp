/*
 * Tests the SDP text helpers with GoogleTest. Each case builds a description, passes it through
 * one helper, and checks either the fields of the returned codec or whether substrings are present
 * in the returned text. Most descriptions start with the fixed header from session(), then add
 * their own media lines. browser_offer, opus_call and webrtcbin_answer are shared by several
 * suites. Each parameterised suite prints its case by name and uses that name as the test name, so
 * the listing shows the case rather than its SDP bytes.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "sdp_edit.h"

namespace sdp = corvane::sdp;

namespace {

// Puts a fixed session header (version, origin, name and timing lines, each ending in CRLF) in
// front of the given text. Any a= lines placed before the first m= line in the argument therefore
// sit at session level, which the direction tests use.
std::string session(const std::string& media_lines) {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + media_lines;
}

// Shaped like a browser's offer: Opus first, telephone-event at both rates.
const std::string browser_offer = session(
    "a=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\na=setup:actpass\r\na=sendrecv\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\na=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\na=rtpmap:126 telephone-event/8000\r\n");

// One row of CodecChoice. The offer field chooses whether the offer or the answer reader is
// exercised. When codec is empty, only the absence of a result is checked and the numbers are
// ignored.
struct codec_case {
  const char* name;
  std::string sdp;
  bool offer;
  const char* codec;  // "" for none
  int payload;
  int rate;
  // The expected telephone-event payload, or -1 when none should be found, as in pcma_only.
  int dtmf;
  // Defaults to 0, so rows that stop after dtmf expect a telephone-event clock rate of 0.
  int dtmf_rate = 0;
};

// Test names in listings show the case, not its bytes.
std::ostream& operator<<(std::ostream& out, const codec_case& c) { return out << c.name; }

class CodecChoice : public testing::TestWithParam<codec_case> {};

// The offer and answer readers return a codec that converts to bool, so one parameterised body
// covers both.
TEST_P(CodecChoice, PicksWhatWeCanSend) {
  const auto& c = GetParam();
  auto codec = c.offer ? sdp::choose_from_offer(c.sdp) : sdp::chosen_in_answer(c.sdp);
  // An empty codec string has a NUL first character, so this branch expects no codec at all.
  if (!*c.codec) {
    EXPECT_FALSE(codec);
    return;
  }
  // ASSERT rather than EXPECT, so that the checks below never dereference an empty result.
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->name, c.codec);
  EXPECT_EQ(codec->payload, c.payload);
  EXPECT_EQ(codec->clock_rate, c.rate);
  EXPECT_EQ(codec->dtmf_payload, c.dtmf);
  EXPECT_EQ(codec->dtmf_clock_rate, c.dtmf_rate);
}

// In offers, Opus at 48000 Hz beats G.711 wherever it is listed, and PCMU beats PCMA. Static
// payloads 0 and 8 are recognised without an rtpmap. Payload numbers above 127 are ignored, so
// opus_at_payload_128 falls back to PCMA 8. For telephone-event, the entry at the codec's own rate
// wins; otherwise 8000 Hz wins; otherwise any other rate is taken (events_at_16000_only gives 98
// at 16000). Answers skip formats that cannot be sent, such as G722.
INSTANTIATE_TEST_SUITE_P(
    Sdp, CodecChoice,
    testing::Values(
        codec_case{"browser_offer_opus", browser_offer, true, "OPUS", 111, 48000, 110, 48000},
        codec_case{"pbx_offer_pcmu_first",
                   session("m=audio 4000 RTP/SAVPF 0 8 111 101\r\na=rtpmap:0 PCMU/8000\r\n"
                           "a=rtpmap:8 PCMA/8000\r\na=rtpmap:111 OPUS/48000/2\r\n"
                           "a=rtpmap:101 telephone-event/8000\r\n"),
                   true, "OPUS", 111, 48000, 101, 8000},
        // A desk phone's Opus with telephone-event only at 8000 Hz, at its
        // own payload numbers.
        codec_case{"desk_phone_opus_with_8000_events",
                   session("m=audio 4000 RTP/AVP 107 101\r\na=rtpmap:107 opus/48000/2\r\n"
                           "a=rtpmap:101 telephone-event/8000\r\n"),
                   true, "OPUS", 107, 48000, 101, 8000},
        codec_case{"answer_opus_with_8000_events",
                   session("m=audio 4000 RTP/AVP 111 126\r\na=rtpmap:111 opus/48000/2\r\n"
                           "a=rtpmap:126 telephone-event/8000\r\n"),
                   false, "OPUS", 111, 48000, 126, 8000},
        codec_case{"events_at_16000_only",
                   session("m=audio 4000 RTP/AVP 111 98\r\na=rtpmap:111 opus/48000/2\r\n"
                           "a=rtpmap:98 telephone-event/16000\r\n"),
                   true, "OPUS", 111, 48000, 98, 16000},
        codec_case{"pcmu_static_without_rtpmap",
                   session("m=audio 4000 RTP/SAVPF 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"),
                   true, "PCMU", 0, 8000, 101, 8000},
        codec_case{"pcma_only", session("m=audio 4000 RTP/SAVPF 8\r\n"), true, "PCMA", 8, 8000, -1},
        codec_case{"pcma_before_pcmu_prefers_pcmu",
                   session("m=audio 4000 RTP/SAVPF 8 0\r\n"), true, "PCMU", 0, 8000, -1},
        codec_case{"g722_only", session("m=audio 4000 RTP/SAVPF 9\r\na=rtpmap:9 G722/8000\r\n"),
                   true, "", 0, 0, 0},
        codec_case{"video_only", session("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"),
                   true, "", 0, 0, 0},
        codec_case{"not_sdp", "hello", true, "", 0, 0, 0},
        // The codec's own telephone-event wins wherever it is listed, and
        // 8000 Hz wins over any other rate.
        codec_case{"events_at_8000_listed_first",
                   session("m=audio 4000 RTP/AVP 111 126 110\r\na=rtpmap:111 opus/48000/2\r\n"
                           "a=rtpmap:126 telephone-event/8000\r\na=rtpmap:110 telephone-event/48000\r\n"),
                   true, "OPUS", 111, 48000, 110, 48000},
        codec_case{"pcmu_beside_events_at_48000_and_8000",
                   session("m=audio 4000 RTP/AVP 0 110 126\r\na=rtpmap:0 PCMU/8000\r\n"
                           "a=rtpmap:110 telephone-event/48000\r\na=rtpmap:126 telephone-event/8000\r\n"),
                   true, "PCMU", 0, 8000, 126, 8000},
        codec_case{"events_at_16000_listed_before_8000",
                   session("m=audio 4000 RTP/AVP 111 98 101\r\na=rtpmap:111 opus/48000/2\r\n"
                           "a=rtpmap:98 telephone-event/16000\r\na=rtpmap:101 telephone-event/8000\r\n"),
                   true, "OPUS", 111, 48000, 101, 8000},
        // Dynamic payload types end at 127.
        codec_case{"opus_at_payload_127",
                   session("m=audio 4000 RTP/AVP 127\r\na=rtpmap:127 opus/48000/2\r\n"), true, "OPUS", 127,
                   48000, -1},
        codec_case{"opus_at_payload_128",
                   session("m=audio 4000 RTP/AVP 128 8\r\na=rtpmap:128 opus/48000/2\r\n"), true, "PCMA", 8,
                   8000, -1},
        // Only Opus at 48000 and G.711 at 8000 can be sent.
        codec_case{"opus_at_another_rate",
                   session("m=audio 4000 RTP/AVP 96 0\r\na=rtpmap:96 opus/16000/2\r\n"), true, "PCMU", 0, 8000,
                   -1},
        codec_case{"pcmu_at_another_rate",
                   session("m=audio 4000 RTP/AVP 96\r\na=rtpmap:96 PCMU/16000\r\n"), true, "", 0, 0, 0},
        codec_case{"answer_first_format",
                   session("m=audio 9 UDP/TLS/RTP/SAVPF 0 126\r\na=rtpmap:0 PCMU/8000\r\n"
                           "a=rtpmap:126 telephone-event/8000\r\n"),
                   false, "PCMU", 0, 8000, 126, 8000},
        codec_case{"answer_skips_unsendable",
                   session("m=audio 9 UDP/TLS/RTP/SAVPF 9 111 110\r\na=rtpmap:9 G722/8000\r\n"
                           "a=rtpmap:111 opus/48000/2\r\na=rtpmap:110 telephone-event/48000\r\n"),
                   false, "OPUS", 111, 48000, 110, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

// The call already in progress for the renegotiation cases: Opus on payload 111 at 48000 Hz, with
// telephone-event on payload 110 at 48000 Hz.
const sdp::AudioCodec opus_call{"OPUS", 111, 48000, 2, 110, 48000};

// type is passed straight to negotiated_codec as the description's kind ("offer" or "answer").
// new_encoder is the expected result of comparing the old codec with the new one.
struct reneg_case {
  const char* name;
  const char* type;
  std::string sdp;
  const char* codec;  // "" for none
  int payload;
  int dtmf;
  bool new_encoder;
};

std::ostream& operator<<(std::ostream& out, const reneg_case& c) { return out << c.name; }

class Renegotiated : public testing::TestWithParam<reneg_case> {};

// An Opus call (111, telephone-event 110) meets a later description.
TEST_P(Renegotiated, KeepsTheCodecWhileCarriedAndPicksAgainOtherwise) {
  const auto& c = GetParam();
  // The current codec is kept while the new description still carries it, even behind PCMU
  // (pcmu_first_but_opus_still_there). When it is not carried, a codec is chosen afresh, the same
  // way as for a first description.
  auto codec = sdp::negotiated_codec(c.type, c.sdp, opus_call);
  if (!*c.codec) {
    EXPECT_FALSE(codec);
    return;
  }
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->name, c.codec);
  EXPECT_EQ(codec->payload, c.payload);
  EXPECT_EQ(codec->dtmf_payload, c.dtmf);
  // Per the cases, a new encoder is needed when the codec, its payload, or the telephone-event
  // payload changes, or when telephone-event is dropped. Re-offering the same thing needs none.
  EXPECT_EQ(sdp::needs_new_encoder(opus_call, *codec), c.new_encoder);
}

// gateway_reoffers_events_at_8000 keeps Opus 111 but moves telephone-event to 126 at 8000, and
// that alone requires a new encoder. nothing_sendable and not_sdp give no codec.
INSTANTIATE_TEST_SUITE_P(
    Sdp, Renegotiated,
    testing::Values(
        reneg_case{"same_offer_again", "offer", browser_offer, "OPUS", 111, 110, false},
        reneg_case{"pcmu_only_reoffer", "offer",
                   session("m=audio 9 UDP/TLS/RTP/SAVPF 0 126\r\na=rtpmap:0 PCMU/8000\r\n"
                           "a=rtpmap:126 telephone-event/8000\r\n"),
                   "PCMU", 0, 126, true},
        reneg_case{"pcmu_first_but_opus_still_there", "offer",
                   session("m=audio 9 RTP/AVP 0 111 110\r\na=rtpmap:0 PCMU/8000\r\n"
                           "a=rtpmap:111 opus/48000/2\r\na=rtpmap:110 telephone-event/48000\r\n"),
                   "OPUS", 111, 110, false},
        reneg_case{"opus_at_another_payload_type", "offer",
                   session("m=audio 9 RTP/AVP 109 101\r\na=rtpmap:109 opus/48000/2\r\n"
                           "a=rtpmap:101 telephone-event/48000\r\n"),
                   "OPUS", 109, 101, true},
        reneg_case{"gateway_reoffers_events_at_8000", "offer",
                   session("m=audio 9 RTP/AVP 111 126\r\na=rtpmap:111 opus/48000/2\r\n"
                           "a=rtpmap:126 telephone-event/8000\r\n"),
                   "OPUS", 111, 126, true},
        reneg_case{"telephone_event_dropped", "offer",
                   session("m=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"),
                   "OPUS", 111, -1, true},
        reneg_case{"answer_with_pcma", "answer", session("m=audio 9 RTP/AVP 8\r\n"), "PCMA", 8,
                   -1, true},
        reneg_case{"nothing_sendable", "offer",
                   session("m=audio 9 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n"), "", 0, 0, false},
        reneg_case{"not_sdp", "offer", "hello", "", 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

const std::string webrtcbin_answer = session(
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=setup:active\r\na=sendrecv\r\na=rtpmap:111 OPUS/48000/2\r\n"
    "a=candidate:1 1 TCP 1015022079 10.66.0.1 9 typ host tcptype active\r\n"
    "a=candidate:2 1 UDP 2015363327 10.66.0.1 39954 typ host\r\n");

TEST(TelephoneEvent, IsAddedOnceAtTheCodecRate) {
  // Adds payload 110 to the m= line, plus an rtpmap at 48000 Hz and an fmtp covering events 0-15.
  std::string once = sdp::with_telephone_event(webrtcbin_answer, 110, 48000);
  EXPECT_NE(once.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 110\r\n"), std::string::npos);
  EXPECT_NE(once.find("a=rtpmap:110 telephone-event/48000\r\n"), std::string::npos);
  EXPECT_NE(once.find("a=fmtp:110 0-15\r\n"), std::string::npos);
  // A second call with the same payload and rate must return the text unchanged, so nothing is
  // duplicated.
  EXPECT_EQ(sdp::with_telephone_event(once, 110, 48000), once);
  // After the edit, the answer reader finds the added telephone-event.
  auto codec = sdp::chosen_in_answer(once);
  ASSERT_TRUE(codec);
  EXPECT_EQ(codec->dtmf_payload, 110);
}

// Only sprop- parameters are removed from fmtp values. The parameters around them keep their
// order, and the space after a semicolon goes with the removed parameter. Other payloads' fmtp
// lines are untouched.
TEST(SenderProperties, AreLeftOutOfWhatWebrtcbinReads) {
  // A desk phone's Opus, as it reaches us through a gateway.
  std::string offer = session(
      "m=audio 4000 RTP/AVP 111 126\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 stereo=1;sprop-stereo=1; sprop-maxcapturerate=16000;useinbandfec=1\r\n"
      "a=rtpmap:126 telephone-event/8000\r\na=fmtp:126 0-15\r\n");
  // With 111's fmtp of "stereo=1;sprop-stereo=1; sprop-maxcapturerate=16000;useinbandfec=1", the
  // expected result is "stereo=1;useinbandfec=1".
  std::string edited = sdp::without_sender_properties(offer);
  EXPECT_NE(edited.find("a=fmtp:111 stereo=1;useinbandfec=1\r\n"), std::string::npos) << edited;
  EXPECT_EQ(edited.find("sprop-"), std::string::npos);
  EXPECT_NE(edited.find("a=fmtp:126 0-15\r\n"), std::string::npos);
  // Nothing to leave out, or no SDP: the text as it was.
  EXPECT_EQ(sdp::without_sender_properties(browser_offer), browser_offer);
  EXPECT_EQ(sdp::without_sender_properties("hello"), "hello");
  // An fmtp line whose only parameter is an sprop- one.
  std::string only = session("m=audio 4000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 sprop-stereo=1\r\n");
  // The line disappears entirely rather than being left with no parameters.
  EXPECT_EQ(sdp::without_sender_properties(only).find("a=fmtp"), std::string::npos);
}

TEST(TelephoneEvent, KeepsThePeersRateWhenWebrtcbinWroteTheCodecs) {
  // During a digit webrtcbin writes the send pad's caps: telephone-event at
  // the codec's rate, while the peer took it at 8000.
  std::string during_digit = sdp::with_telephone_event(webrtcbin_answer, 101, 48000);
  // The same payload at a different rate rewrites the existing rtpmap instead of adding a second
  // one. The m= line still lists 101 exactly once.
  std::string fixed = sdp::with_telephone_event(during_digit, 101, 8000);
  EXPECT_NE(fixed.find("a=rtpmap:101 telephone-event/8000\r\n"), std::string::npos);
  EXPECT_EQ(fixed.find("telephone-event/48000"), std::string::npos);
  EXPECT_NE(fixed.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 101\r\n"), std::string::npos);
  // Once the rate matches, the call is idempotent.
  EXPECT_EQ(sdp::with_telephone_event(fixed, 101, 8000), fixed);
}

// A direction to write into the offer, and the direction expected in reply to it.
struct direction_case {
  const char* offered;
  const char* answered;
};

// Test names in listings show the case, not its bytes.
std::ostream& operator<<(std::ostream& out, const direction_case& c) { return out << c.offered; }

class Direction : public testing::TestWithParam<direction_case> {};

TEST_P(Direction, IsRewrittenAndAnswered) {
  // browser_offer already holds a=sendrecv, so with_direction must replace that line rather than
  // add another.
  std::string edited = sdp::with_direction(browser_offer, GetParam().offered);
  EXPECT_EQ(sdp::direction(edited), GetParam().offered);
  // answering_direction mirrors sendonly and recvonly, and keeps sendrecv and inactive as they
  // are.
  EXPECT_EQ(sdp::answering_direction(sdp::direction(edited)), GetParam().answered);
  // Exactly one direction line remains.
  std::size_t count = 0;
  // Each direction attribute is counted at every occurrence, searching again from one past the
  // last hit. Exactly one must be left in total.
  for (const char* d : {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"})
    for (std::size_t at = edited.find(d); at != std::string::npos; at = edited.find(d, at + 1)) ++count;
  EXPECT_EQ(count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Sdp, Direction,
                         testing::Values(direction_case{"sendrecv", "sendrecv"},
                                         direction_case{"sendonly", "recvonly"},
                                         direction_case{"recvonly", "sendonly"},
                                         direction_case{"inactive", "inactive"}));

// With no media-level direction, a session-level one is reported. With none at all, the result is
// sendrecv.
TEST(Direction, SessionLevelAndMissing) {
  EXPECT_EQ(sdp::direction(session("a=sendonly\r\nm=audio 9 RTP/AVP 0\r\n")), "sendonly");
  EXPECT_EQ(sdp::direction(session("m=audio 9 RTP/AVP 0\r\n")), "sendrecv");
  // Rewriting the direction also removes the session-level a=inactive, so no contradicting line
  // survives.
  std::string fixed = sdp::with_direction(session("a=inactive\r\nm=audio 9 RTP/AVP 0\r\n"), "sendrecv");
  EXPECT_EQ(fixed.find("a=inactive"), std::string::npos);
  EXPECT_EQ(sdp::direction(fixed), "sendrecv");
}

// A setup attribute with no colon, or with an empty value, reads as no role ("").
TEST(Setup, WithoutAValueIsNoRole) {
  EXPECT_EQ(sdp::setup(session("m=audio 9 RTP/AVP 0\r\na=setup\r\n")), "");
  EXPECT_EQ(sdp::setup(session("m=audio 9 RTP/AVP 0\r\na=setup:\r\n")), "");
}

// with_setup swaps the existing role. Here "active" becomes "passive", and the old line is gone.
TEST(Setup, KeepsTheFirstRoleInReanswers) {
  EXPECT_EQ(sdp::setup(webrtcbin_answer), "active");
  std::string fixed = sdp::with_setup(webrtcbin_answer, "passive");
  EXPECT_EQ(sdp::setup(fixed), "passive");
  EXPECT_EQ(fixed.find("a=setup:active"), std::string::npos);
}

// One row of DefaultCandidateChoice. connection is the c= line expected afterwards.
struct candidate_case {
  const char* name;
  const char* candidates;  // the audio section's candidate lines, in order
  const char* m_line;      // the port expected, or "" when the text must come back unchanged
  const char* connection;
};

std::ostream& operator<<(std::ostream& out, const candidate_case& c) { return out << c.name; }

class DefaultCandidateChoice : public testing::TestWithParam<candidate_case> {};

TEST_P(DefaultCandidateChoice, TakesTheFirstUsableRtpCandidate) {
  const auto& c = GetParam();
  std::string in = session(std::string("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n") + c.candidates);
  // The m= port and the c= address are taken from the first candidate that is UDP, component 1,
  // with a port from 1 to 65535. When there is no such candidate, the text is unchanged.
  std::string out = sdp::with_default_candidate(in);
  if (!*c.m_line) {
    EXPECT_EQ(out, in);
    return;
  }
  EXPECT_NE(out.find(c.m_line), std::string::npos) << out;
  EXPECT_NE(out.find(c.connection), std::string::npos) << out;
}

// The component-2 (RTCP) candidate is skipped even when listed first. Port 65535 is accepted,
// 65536 is passed over, and a lone port 0 leaves the text unchanged. The transport name matches in
// lower case, and an IPv6 address yields an IP6 c= line.
INSTANTIATE_TEST_SUITE_P(
    Sdp, DefaultCandidateChoice,
    testing::Values(
        candidate_case{"rtcp_component_skipped",
                       "a=candidate:1 2 UDP 2015363326 10.66.0.1 40001 typ host\r\n"
                       "a=candidate:1 1 UDP 2015363327 10.66.0.1 40000 typ host\r\n",
                       "m=audio 40000 ", "c=IN IP4 10.66.0.1\r\n"},
        candidate_case{"highest_port", "a=candidate:1 1 UDP 2015363327 10.66.0.1 65535 typ host\r\n",
                       "m=audio 65535 ", "c=IN IP4 10.66.0.1\r\n"},
        candidate_case{"port_beyond_the_range_skipped",
                       "a=candidate:1 1 UDP 2015363327 10.66.0.9 65536 typ host\r\n"
                       "a=candidate:2 1 UDP 2015363327 10.66.0.1 40000 typ host\r\n",
                       "m=audio 40000 ", "c=IN IP4 10.66.0.1\r\n"},
        candidate_case{"port_zero_skipped", "a=candidate:1 1 UDP 2015363327 10.66.0.9 0 typ host\r\n", "", ""},
        candidate_case{"lower_case_udp", "a=candidate:1 1 udp 2015363327 10.66.0.1 40000 typ host\r\n",
                       "m=audio 40000 ", "c=IN IP4 10.66.0.1\r\n"},
        candidate_case{"ipv6", "a=candidate:1 1 UDP 2015363327 fd00::2 40000 typ host\r\n", "m=audio 40000 ",
                       "c=IN IP6 fd00::2\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultCandidate, PointsPortAndAddressAtTheFirstUdpCandidate) {
  // The TCP candidate listed first is passed over for the UDP one on port 39954.
  std::string out = sdp::with_default_candidate(webrtcbin_answer);
  EXPECT_NE(out.find("m=audio 39954 "), std::string::npos);
  EXPECT_NE(out.find("c=IN IP4 10.66.0.1\r\n"), std::string::npos);
  std::string none = session("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n");
  EXPECT_EQ(sdp::with_default_candidate(none), none);
}

// When both descriptions share an ICE ufrag, with_candidates_from copies the earlier description's
// candidates, its m= port and its c= address into the later one.
TEST(Renegotiation, KeepsTheCandidatesOfTheSameIceSession) {
  const std::string first = session(
      "m=audio 40000 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 10.66.0.1\r\na=ice-ufrag:abc\r\n"
      "a=candidate:2 1 UDP 2015363327 10.66.0.1 40000 typ host\r\n");
  const std::string later =
      session("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abc\r\na=sendrecv\r\n");
  std::string out = sdp::with_candidates_from(later, first);
  EXPECT_NE(out.find("a=candidate:2 1 UDP 2015363327 10.66.0.1 40000 typ host\r\n"), std::string::npos);
  EXPECT_NE(out.find("m=audio 40000 "), std::string::npos);
  EXPECT_NE(out.find("c=IN IP4 10.66.0.1\r\n"), std::string::npos);
  // An ICE restart (new ufrag) must not inherit the old candidates.
  std::string restarted = later;
  // 13 is the length of "ice-ufrag:abc", so the whole attribute is replaced and the ufrag changes
  // to xyz.
  restarted.replace(restarted.find("ice-ufrag:abc"), 13, "ice-ufrag:xyz");
  EXPECT_EQ(sdp::with_candidates_from(restarted, first), restarted);
  // Candidates of its own are left alone.
  EXPECT_EQ(sdp::with_candidates_from(first, later), first);
}

// A new transport's offer names its section with a mid of its own; the
// renegotiated section must keep the first one, in the bundle group too.
TEST(Renegotiation, NewTransportKeepsTheSectionsMid) {
  // A session-level BUNDLE group naming audio0, and a section with ufrag "new" and mid audio0.
  const std::string offer =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE audio0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:new\r\na=mid:audio0\r\n";
  EXPECT_EQ(sdp::mid(offer), "audio0");
  EXPECT_EQ(sdp::ice_ufrag(offer), "new");
  // Renaming the mid updates both the section's a=mid and the BUNDLE group, leaving no trace of
  // audio0.
  std::string out = sdp::with_mid(offer, "0");
  EXPECT_EQ(sdp::mid(out), "0");
  EXPECT_NE(out.find("a=group:BUNDLE 0\r\n"), std::string::npos);
  EXPECT_EQ(out.find("audio0"), std::string::npos);
  // Nothing to rename: the same mid, no mid given, or a section without one.
  EXPECT_EQ(sdp::with_mid(offer, "audio0"), offer);
  EXPECT_EQ(sdp::with_mid(offer, ""), offer);
  std::string bare = session("m=audio 9 RTP/AVP 0\r\n");
  EXPECT_EQ(sdp::with_mid(bare, "0"), bare);
  EXPECT_EQ(sdp::mid(bare), "");
  // A new transport's own certificate is named in every section.
  std::string fixed = sdp::with_fingerprint(offer + "a=fingerprint:sha-256 00:11\r\n", "sha-256 AA:BB");
  EXPECT_NE(fixed.find("a=fingerprint:sha-256 AA:BB\r\n"), std::string::npos);
  EXPECT_EQ(fixed.find("00:11"), std::string::npos);
  // When there is no fingerprint, none is added.
  EXPECT_EQ(sdp::with_fingerprint(offer, "sha-256 AA:BB"), offer);
  // The session's ufrag counts when the section has none.
  EXPECT_EQ(sdp::ice_ufrag("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:top\r\n"
                           "m=audio 9 RTP/AVP 0\r\n"), "top");
}

// One row of CodecFirst. An empty m_line means with_audio_codec must return the input unchanged.
struct codec_first_case {
  const char* name;
  std::string sdp;
  sdp::AudioCodec codec;
  const char* m_line;      // expected, "" when the text must come back unchanged
  const char* attribute;   // expected to be present afterwards
};

std::ostream& operator<<(std::ostream& out, const codec_first_case& c) { return out << c.name; }

class CodecFirst : public testing::TestWithParam<codec_first_case> {};

TEST_P(CodecFirst, PutsTheCallsCodecFirst) {
  const auto& c = GetParam();
  // Puts the codec's payload first on the audio m= line. It adds an rtpmap for it when missing,
  // and for Opus an fmtp of minptime=10;useinbandfec=1.
  std::string out = sdp::with_audio_codec(c.sdp, c.codec);
  if (!*c.m_line) {
    EXPECT_EQ(out, c.sdp);
    return;
  }
  EXPECT_NE(out.find(c.m_line), std::string::npos) << out;
  EXPECT_NE(out.find(c.attribute), std::string::npos) << out;
  // Applying the edit again changes nothing, and the answer reader then picks the codec that was
  // put first.
  EXPECT_EQ(sdp::with_audio_codec(out, c.codec), out);
  auto chosen = sdp::chosen_in_answer(out);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, c.codec.name);
  EXPECT_EQ(chosen->payload, c.codec.payload);
}

// Fixed codecs for the cases: PCMU 0 with telephone-event 126, and Opus 111 with telephone-event
// 110.
const sdp::AudioCodec pcmu{"PCMU", 0, 8000, 1, 126};
const sdp::AudioCodec opus{"OPUS", 111, 48000, 2, 110};

// Cases: an audio section holding only telephone-event (written in upper case) gets the codec
// added in front of it. A codec listed after the event is moved ahead of it. A codec that is
// already first, a description with no audio section, and text that is not SDP all come back as
// they were.
INSTANTIATE_TEST_SUITE_P(
    Sdp, CodecFirst,
    testing::Values(
        // What webrtcbin 1.22 writes when its send pad last carried a digit.
        codec_first_case{"only_telephone_event",
                         session("m=audio 9 UDP/TLS/RTP/SAVPF 126\r\na=sendrecv\r\n"
                                 "a=rtpmap:126 TELEPHONE-EVENT/8000\r\n"),
                         pcmu, "m=audio 9 UDP/TLS/RTP/SAVPF 0 126\r\n", "a=rtpmap:0 PCMU/8000\r\n"},
        codec_first_case{"opus_gets_rtpmap_and_fmtp",
                         session("m=audio 9 UDP/TLS/RTP/SAVPF 110\r\n"
                                 "a=rtpmap:110 TELEPHONE-EVENT/48000\r\n"),
                         opus, "m=audio 9 UDP/TLS/RTP/SAVPF 111 110\r\n",
                         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"},
        codec_first_case{"codec_listed_after_the_event",
                         session("m=audio 9 UDP/TLS/RTP/SAVPF 126 0\r\na=rtpmap:126 telephone-event/8000\r\n"
                                 "a=rtpmap:0 PCMU/8000\r\n"),
                         pcmu, "m=audio 9 UDP/TLS/RTP/SAVPF 0 126\r\n", "a=rtpmap:0 PCMU/8000\r\n"},
        codec_first_case{"already_first", session("m=audio 9 UDP/TLS/RTP/SAVPF 0 126\r\n"
                                                  "a=rtpmap:0 PCMU/8000\r\n"),
                         pcmu, "", ""},
        codec_first_case{"no_audio", session("m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), pcmu, "", ""},
        codec_first_case{"not_sdp", "garbage", pcmu, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Text that is not SDP goes through the editors unchanged, and reading its setup gives an empty
// role.
TEST(BrokenSdp, IsReturnedUnchanged) {
  EXPECT_EQ(sdp::with_direction("garbage", "sendonly"), "garbage");
  EXPECT_EQ(sdp::with_telephone_event("garbage", 101, 8000), "garbage");
  EXPECT_EQ(sdp::setup("garbage"), "");
}

}  // namespace
