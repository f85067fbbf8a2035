// webrtcbin's statistics as the page's getStats() reports them: the entries of
// a standard RTCStatsReport, with the W3C names and units. Pure: it reads the
// structure that webrtcbin's "get-stats" answers with and runs no pipeline,
// so it is tested with tables of real and edited reports.
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>

#include "sdp_edit.h"

namespace corvane::rtc {

struct StatsContext {
  // Wall-clock time of the report, in milliseconds since the epoch: the
  // `timestamp` of every entry, as browsers give it.
  double now_ms = 0;
  // The call's negotiated codec. webrtcbin 1.22 leaves the receiving pad's
  // codec entry empty; the call has one codec both ways, so it stands in.
  std::optional<sdp::AudioCodec> codec;
};

// The report's entries as a JSON array of objects, each with `id`, `type`
// and `timestamp`: codec, inbound-rtp, outbound-rtp, remote-inbound-rtp,
// remote-outbound-rtp, peer-connection, transport, candidate-pair,
// local-candidate and remote-candidate. Times are in seconds (jitter,
// roundTripTime) and fractionLost is a fraction, as in the standard; fields
// that webrtcbin adds of its own are left out. "[]" when report is null.
std::string stats_report_json(const GstStructure* report, const StatsContext& context);

}  // namespace corvane::rtc
