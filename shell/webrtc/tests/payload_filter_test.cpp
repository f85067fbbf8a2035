#include <gtest/gtest.h>

#include <string>

#include "payload_filter.h"
#include "sdp_edit.h"

namespace sdp = corvane::sdp;

namespace {

std::string audio(const std::string& lines) {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + lines;
}

TEST(EventPayloads, AreTheTelephoneEventsAndComfortNoise) {
  // A desk phone behind a gateway: Opus, G.711, events at 8000 Hz and CN
  // (static 13 without an rtpmap, and a dynamic one).
  auto found = sdp::event_payloads(
      audio("m=audio 4000 RTP/AVP 107 0 8 101 13 105\r\na=rtpmap:107 opus/48000/2\r\n"
            "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:105 CN/16000\r\n"));
  EXPECT_EQ(found, (std::vector<int>{101, 13, 105}));
  EXPECT_TRUE(sdp::event_payloads(audio("m=audio 4000 RTP/AVP 0\r\n")).empty());
  EXPECT_TRUE(sdp::event_payloads("not sdp").empty());
}

TEST(PayloadFilter, DropsEventsButNeverTheCallsCodec) {
  corvane::PayloadFilter filter;
  EXPECT_FALSE(filter.drops(101));
  filter.drop({101, 13, 126}, 111);
  for (int pt : {101, 13, 126}) EXPECT_TRUE(filter.drops(pt)) << pt;
  for (int pt : {0, 8, 111, 127, -1, 200}) EXPECT_FALSE(filter.drops(pt)) << pt;
  // A later description makes 101 the audio codec: it plays again, and the
  // other events stay dropped.
  filter.drop({110}, 101);
  EXPECT_FALSE(filter.drops(101));
  for (int pt : {13, 110, 126}) EXPECT_TRUE(filter.drops(pt)) << pt;
}

}  // namespace
