// RFC 4733 telephone-event payloads as they leave the send branch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::dtmf {

// Rescales the duration field of one telephone-event payload (event, flags
// and volume, then 16 bits of duration) from one RTP clock rate to another,
// in place. The send branch counts events at the codec's rate, while a peer
// may have taken telephone-event at another (8000 beside Opus). Durations
// that would not fit stay at the largest value the field holds. False, and
// nothing changed, for a payload too short to be an event or a rate of 0.
bool rescale_duration(std::uint8_t* payload, std::size_t size, int from_rate, int to_rate);

}  // namespace corvane::dtmf
