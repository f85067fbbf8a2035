// The ring of an incoming call as the shell plays it: the page's own ring
// (two sines, 400 and 450 Hz, twice 0.4 s in every 3 s), rendered once as
// samples so that a pipeline can loop it with the cadence exact to the
// sample and no timer. Pure: tested with tables.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::ring {

struct Step {
  int ms;
  bool sounding;
};

// The same pattern, frequencies and loudness as the page's tone generator,
// so that the ring sounds alike in the shell and in a browser.
inline constexpr Step cadence[] = {{400, true}, {200, false}, {400, true}, {2000, false}};
inline constexpr double frequencies_hz[] = {400.0, 450.0};
inline constexpr double gain_per_tone = 0.18;
// Each burst fades in and out over this long: a sine cut off mid-wave clicks.
inline constexpr int fade_ms = 5;

// The length of one cadence, in milliseconds.
constexpr int period_ms() {
  int total = 0;
  for (const auto& step : cadence) total += step.ms;
  return total;
}

// Whether the ring sounds at ms after it began (it repeats every period).
bool sounding_at(std::int64_t ms);

// One whole cadence as signed 16-bit mono samples at rate Hz.
std::vector<std::int16_t> render_period(int rate);

}  // namespace corvane::ring
