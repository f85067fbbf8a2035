/*
 * Rescales the duration of one telephone-event payload in place.
 */
#include "dtmf_event.h"

namespace corvane::dtmf {

bool rescale_duration(std::uint8_t* payload, std::size_t size, int from_rate, int to_rate) {
  if (!payload || size < 4 || from_rate <= 0 || to_rate <= 0) return false;
  // Bytes 2 and 3 hold the duration, high byte first.
  std::uint64_t duration = (static_cast<std::uint64_t>(payload[2]) << 8) | payload[3];
  // 64 bits keep the product from overflowing: 960 at 48000 rescaled to 8000 gives 960 * 8000 /
  // 48000 = 160.
  std::uint64_t scaled = duration * static_cast<std::uint64_t>(to_rate) /
                         static_cast<std::uint64_t>(from_rate);
  if (scaled > 0xffff) scaled = 0xffff;
  payload[2] = static_cast<std::uint8_t>(scaled >> 8);
  payload[3] = static_cast<std::uint8_t>(scaled & 0xff);
  return true;
}

}  // namespace corvane::dtmf
