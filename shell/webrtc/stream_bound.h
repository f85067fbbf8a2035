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

// A call has one stream, two for a while after a transfer or a move to music
// on hold; more come only from a far end that keeps changing its SSRC.
constexpr std::size_t max_streams = 4;

// The streams to release, as indices into streams (which are in the order
// they came), ascending. A stream goes when its input went (its transport was
// replaced, or webrtcbin dropped the SSRC), and beyond max_streams the
// longest idle goes first. A stream that is only idle stays within the bound:
// a far end that went to music on hold and back may well resume its first
// SSRC, and a released one would not play again. The stream that received
// last always stays.
std::vector<std::size_t> streams_to_release(const std::vector<StreamActivity>& streams,
                                            std::size_t max = max_streams);

}  // namespace corvane::rtc
