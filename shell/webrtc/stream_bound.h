// Which of the far end's streams a call goes on decoding. webrtcbin gives
// each SSRC the far end sends from a pad of its own for as long as the call
// lasts, and each pad decoded costs a decoder and a selector input: a far end
// that keeps changing its SSRC (or one that does so on purpose) would grow
// the call without end. Pure, so the rule is tested with a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::rtc {

struct StreamActivity {
  bool has_input = true;  // still linked to a pad of the call's transport
  std::int64_t last_received_us = 0;  // its latest packet, or when it came
};

struct StreamBound {
  std::size_t max_streams = 4;
  // A stream the far end left for a newer one: after a transfer or a change
  // of its own media server the old SSRC sends nothing again.
  std::int64_t idle_us = 10'000'000;
};

constexpr StreamBound stream_bound{};

// The streams to release, as indices into streams (which are in the order
// they came), ascending. A stream goes when its input went (its transport was
// replaced, or webrtcbin dropped the SSRC); when it has been idle for longer
// than bound.idle_us while a later-received one plays; and, beyond
// bound.max_streams, the longest idle first. The stream that received last
// always stays: a far end that holds the call sends nothing, and its stream
// must still play when it comes back.
std::vector<std::size_t> streams_to_release(const std::vector<StreamActivity>& streams,
                                            std::int64_t now_us,
                                            const StreamBound& bound = stream_bound);

}  // namespace corvane::rtc
