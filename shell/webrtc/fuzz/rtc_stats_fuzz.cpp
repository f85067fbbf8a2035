// Feeds the statistics mapping reports shaped like webrtcbin's "get-stats"
// answer, built from the fuzzer's bytes: entries of any kind, whose fields
// may be missing, of another type, out of range, or name entries that are not
// there. The report must still come out as JSON. The reports are built field
// by field rather than parsed from text: GStreamer 1.22's own parser leaks on
// some malformed text, which would hide what this fuzzer is for.
#define GST_USE_UNSTABLE_API
#include <fuzzer/FuzzedDataProvider.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "rtc_stats.h"

namespace {

const char* const field_names[] = {
    "address", "bytes-received", "bytes-sent", "candidate-type", "channels", "clock-rate",
    "codec-id", "fraction-lost", "id", "jitter", "kind", "local-candidate-id", "local-id",
    "mime-type", "nack-count", "nominated", "packets-discarded", "packets-lost",
    "packets-received", "packets-sent", "payload-type", "port", "priority", "protocol",
    "remote-candidate-id", "remote-id", "remote-timestamp", "round-trip-time", "sdp-fmtp-line",
    "selected-candidate-pair-id", "ssrc", "state", "succeeded", "timestamp", "transport-id",
    "type", "url"};

const char* const kinds[] = {"codec", "inbound-rtp", "outbound-rtp", "remote-inbound-rtp",
                             "remote-outbound-rtp", "peer-connection", "transport",
                             "candidate-pair", "local-candidate", "remote-candidate", "x"};

const double odd_numbers[] = {0.0, -1.0, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), 0.5};

// An entry id, or a string that names none. GStreamer refuses strings that
// are not UTF-8, as webrtcbin never makes them.
std::string some_string(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return "e" + std::to_string(in.ConsumeIntegralInRange(0, 5));
  std::string text = in.ConsumeRandomLengthString(24);
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
                 text.find('\0') == std::string::npos
             ? text
             : "not-utf8";
}

void set_field(FuzzedDataProvider& in, GstStructure* s, const char* name) {
  switch (in.ConsumeIntegralInRange(0, 8)) {
    case 0: {
      std::string text = some_string(in);
      gst_structure_set(s, name, G_TYPE_STRING, text.c_str(), nullptr);
      break;
    }
    case 1: gst_structure_set(s, name, G_TYPE_BOOLEAN, in.ConsumeBool(), nullptr); break;
    case 2: gst_structure_set(s, name, G_TYPE_INT, in.ConsumeIntegral<int>(), nullptr); break;
    case 3: gst_structure_set(s, name, G_TYPE_UINT, in.ConsumeIntegral<unsigned>(), nullptr); break;
    case 4: gst_structure_set(s, name, G_TYPE_INT64, in.ConsumeIntegral<gint64>(), nullptr); break;
    case 5: gst_structure_set(s, name, G_TYPE_UINT64, in.ConsumeIntegral<guint64>(), nullptr); break;
    case 6: gst_structure_set(s, name, G_TYPE_DOUBLE, in.PickValueInArray(odd_numbers), nullptr); break;
    case 7: gst_structure_set(s, name, G_TYPE_FLOAT, in.ConsumeFloatingPoint<float>(), nullptr); break;
    default:
      gst_structure_set(s, name, GST_TYPE_WEBRTC_STATS_TYPE,
                        in.ConsumeIntegralInRange(0, 12), nullptr);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool started = (gst_init(nullptr, nullptr), true);
  (void)started;
  FuzzedDataProvider in(data, size);
  GstStructure* report = gst_structure_new_empty("application/x-webrtc-stats");
  int entries = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < entries && in.remaining_bytes() > 0; ++i) {
    GstStructure* entry = gst_structure_new_empty(in.PickValueInArray(kinds));
    if (in.ConsumeBool()) {
      std::string id = "e" + std::to_string(i);
      gst_structure_set(entry, "id", G_TYPE_STRING, id.c_str(), nullptr);
    }
    int fields = in.ConsumeIntegralInRange(0, 16);
    for (int f = 0; f < fields; ++f) set_field(in, entry, in.PickValueInArray(field_names));
    std::string key = in.ConsumeBool() ? "e" + std::to_string(i) : "entry-" + std::to_string(i);
    if (in.ConsumeIntegralInRange(0, 15) == 0) {
      // Now and then a field of the report that is no entry.
      gst_structure_set(report, key.c_str(), G_TYPE_INT, i, nullptr);
      gst_structure_free(entry);
    } else {
      gst_structure_set(report, key.c_str(), GST_TYPE_STRUCTURE, entry, nullptr);
      gst_structure_free(entry);
    }
  }
  corvane::rtc::StatsContext context;
  context.now_ms = 1.0e12;
  if (in.ConsumeBool()) context.codec = corvane::sdp::AudioCodec{"OPUS", 111, 48000, 2, 110, 48000};
  if (in.ConsumeBool()) context.receive = corvane::rtc::ReceiveFigures{0.5, 0.6, 48000, 48000, 960};
  (void)corvane::rtc::stats_report_json(report, context);
  gst_structure_free(report);
  return 0;
}
