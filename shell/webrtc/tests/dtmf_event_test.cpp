/*
 * Checks that dtmf::rescale_duration rewrites the duration of a four-byte telephone-event payload
 * from one clock rate to another, and leaves the other bytes as they were.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>

#include "dtmf_event.h"

namespace dtmf = corvane::dtmf;

namespace {

struct duration_case {
  const char* name;
  int from_rate;
  int to_rate;
  unsigned duration;  // before
  unsigned expected;  // after
};

std::ostream& operator<<(std::ostream& out, const duration_case& c) { return out << c.name; }

class EventDuration : public testing::TestWithParam<duration_case> {};

TEST_P(EventDuration, IsCountedAtThePeersRate) {
  const auto& c = GetParam();
  // Digit 5, end bit and volume 10, then the duration.
  std::array<std::uint8_t, 4> payload{5, 0x8a, static_cast<std::uint8_t>(c.duration >> 8),
                                      static_cast<std::uint8_t>(c.duration & 0xff)};
  // The duration scales by to_rate over from_rate: 7680 at 48000 becomes 7680 × 8000 / 48000 =
  // 1280. 20000 going from 8000 to 48000 would be 120000, beyond 16 bits, so it stops at 0xffff.
  ASSERT_TRUE(dtmf::rescale_duration(payload.data(), payload.size(), c.from_rate, c.to_rate));
  EXPECT_EQ(payload[0], 5);
  EXPECT_EQ(payload[1], 0x8a);
  // The duration is read back big-endian from bytes 2 and 3.
  EXPECT_EQ((payload[2] << 8) | payload[3], static_cast<int>(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, EventDuration,
    testing::Values(
        // 160 ms counted at Opus's clock, sent to a peer that took 8000.
        duration_case{"opus_to_8000_160ms", 48000, 8000, 7680, 1280},
        duration_case{"first_packet_40ms", 48000, 8000, 1920, 320},
        duration_case{"same_rate_unchanged", 8000, 8000, 1280, 1280},
        duration_case{"up_to_48000", 8000, 48000, 1280, 7680},
        duration_case{"too_long_is_capped", 8000, 48000, 20000, 0xffff}),
    [](const auto& info) { return std::string(info.param.name); });

// A payload shorter than four bytes, a zero source rate and a null pointer each return false, and
// the payload's bytes stay untouched.
TEST(EventDuration, LeavesWhatIsNoEventAlone) {
  std::array<std::uint8_t, 4> payload{1, 2, 3, 4};
  EXPECT_FALSE(dtmf::rescale_duration(payload.data(), 3, 48000, 8000));
  EXPECT_FALSE(dtmf::rescale_duration(payload.data(), 4, 0, 8000));
  EXPECT_FALSE(dtmf::rescale_duration(nullptr, 4, 48000, 8000));
  EXPECT_EQ(payload, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

}  // namespace
