// webrtcbin's statistics as the page's getStats() reports them: the entries of
// a standard RTCStatsReport, with the W3C names and units. Pure: it reads the
// structure that webrtcbin's "get-stats" answers with and runs no pipeline,
// so it is tested with tables of real and edited reports.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sdp_edit.h"

namespace corvane::rtc {

// What the shell measures of the far end's audio itself, since webrtcbin 1.22
// reports nothing of its jitter buffer or of concealment: the standard
// counters of the inbound-rtp entry, in the standard's units.
struct ReceiveFigures {
  double jitter_buffer_delay_s = 0;         // jitterBufferDelay: each sample's hold, summed
  double jitter_buffer_target_delay_s = 0;  // jitterBufferTargetDelay: each sample's target, summed
  std::uint64_t jitter_buffer_emitted_count = 0;  // jitterBufferEmittedCount: samples played out
  std::uint64_t total_samples_received = 0;       // totalSamplesReceived: decoded or concealed
  std::uint64_t concealed_samples = 0;            // concealedSamples: made up for lost packets
};

struct StatsContext {
  // Wall-clock time of the report, in milliseconds since the epoch: the
  // `timestamp` of every entry, as browsers give it.
  double now_ms = 0;
  // The call's negotiated codec. webrtcbin 1.22 leaves the receiving pad's
  // codec entry empty; the call has one codec both ways, so it stands in.
  std::optional<sdp::AudioCodec> codec;
  // The receive path's own figures, given to the far end's busiest stream
  // (the one that plays); none before the call has a receive path.
  std::optional<ReceiveFigures> receive;
};

// The report's entries as a JSON array of objects, each with `id`, `type`
// and `timestamp`: codec, inbound-rtp, outbound-rtp, remote-inbound-rtp,
// remote-outbound-rtp, peer-connection, transport, candidate-pair,
// local-candidate and remote-candidate. Times are in seconds (jitter,
// roundTripTime) and fractionLost is a fraction, as in the standard; fields
// that webrtcbin adds of its own are left out; the inbound stream that plays
// carries context.receive's figures. "[]" when report is null.
std::string stats_report_json(const GstStructure* report, const StatsContext& context);

}  // namespace corvane::rtc
