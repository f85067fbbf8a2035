#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <string>

#include "ring_tone.h"

using namespace corvane::ring;

namespace {

struct moment_case {
  const char* name;
  std::int64_t ms;
  bool sounding;
};

std::ostream& operator<<(std::ostream& out, const moment_case& c) { return out << c.name; }

class RingCadence : public testing::TestWithParam<moment_case> {};

TEST_P(RingCadence, SoundsTwiceInEveryThreeSeconds) {
  EXPECT_EQ(sounding_at(GetParam().ms), GetParam().sounding);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RingCadence,
    testing::Values(moment_case{"Start", 0, true}, moment_case{"EndOfFirstBurst", 399, true},
                    moment_case{"FirstGap", 400, false}, moment_case{"EndOfFirstGap", 599, false},
                    moment_case{"SecondBurst", 600, true}, moment_case{"EndOfSecondBurst", 999, true},
                    moment_case{"LongPause", 1000, false}, moment_case{"EndOfPause", 2999, false},
                    moment_case{"NextCadence", 3000, true}, moment_case{"NextCadenceGap", 3500, false},
                    moment_case{"MuchLater", 3000 * 1000 + 700, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The power of one frequency in a stretch of samples (Goertzel), as the
// amplitude of a sine that would give it.
double amplitude_at(const std::vector<std::int16_t>& s, std::size_t from, std::size_t count, double hz, int rate) {
  double coeff = 2 * std::cos(2 * M_PI * hz / rate), a = 0, b = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    double next = s[i] / 32768.0 + coeff * a - b;
    b = a;
    a = next;
  }
  return 2 * std::sqrt(a * a + b * b - coeff * a * b) / count;
}

TEST(RingSamples, HoldTheCadenceBothTonesAndASaneLevel) {
  const int rate = 48000;
  auto samples = render_period(rate);
  ASSERT_EQ(samples.size(), static_cast<std::size_t>(3 * rate));
  int peak = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    bool sounding = sounding_at(static_cast<std::int64_t>(i) * 1000 / rate);
    if (!sounding) EXPECT_EQ(samples[i], 0) << "at sample " << i;
    peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  }
  // Two sines at 0.18 each: no clipping, and far from a whisper.
  EXPECT_LE(peak, static_cast<int>(2 * gain_per_tone * 32767) + 1);
  EXPECT_GT(peak, static_cast<int>(0.3 * 32767));
  // A burst's first and last samples are faded, not cut off mid-wave.
  EXPECT_LT(std::abs(samples[0]), 400);
  EXPECT_LT(std::abs(samples[rate * 400 / 1000 - 1]), 400);
  // In the middle of the first burst: both tones at their level, nothing else.
  const std::size_t from = rate / 20, count = rate / 5;
  for (double hz : frequencies_hz) EXPECT_NEAR(amplitude_at(samples, from, count, hz, rate), gain_per_tone, 0.01) << hz;
  EXPECT_LT(amplitude_at(samples, from, count, 1000, rate), 0.005);
}

}  // namespace
