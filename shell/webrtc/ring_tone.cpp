#include "ring_tone.h"

#include <algorithm>
#include <cmath>

namespace corvane::ring {

bool sounding_at(std::int64_t ms) {
  const std::int64_t period = period_ms();
  std::int64_t at = ((ms % period) + period) % period;
  for (const auto& step : cadence) {
    if (at < step.ms) return step.sounding;
    at -= step.ms;
  }
  return false;
}

std::vector<std::int16_t> render_period(int rate) {
  const std::int64_t total = static_cast<std::int64_t>(period_ms()) * rate / 1000;
  std::vector<std::int16_t> samples(static_cast<std::size_t>(total), 0);
  const double fade = fade_ms * rate / 1000.0;
  std::int64_t start = 0;
  for (const auto& step : cadence) {
    const std::int64_t length = static_cast<std::int64_t>(step.ms) * rate / 1000;
    if (step.sounding) {
      for (std::int64_t i = 0; i < length; ++i) {
        // Each burst starts its sines at phase zero, as the page's oscillators do.
        double t = static_cast<double>(i) / rate;
        double v = 0;
        for (double hz : frequencies_hz) v += gain_per_tone * std::sin(2 * M_PI * hz * t);
        double edge = std::min({1.0, (i + 1) / fade, (length - i) / fade});
        samples[static_cast<std::size_t>(start + i)] = static_cast<std::int16_t>(std::lround(v * edge * 32767));
      }
    }
    start += length;
  }
  return samples;
}

}  // namespace corvane::ring
