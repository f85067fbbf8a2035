#include "payload_filter.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <cstring>

#include "base/gst_ptr.h"

namespace corvane {

void PayloadFilter::drop(const std::vector<int>& payloads, int keep) {
  std::uint64_t low = low_.load(), high = high_.load();
  for (int pt : payloads) {
    if (pt < 0 || pt > 127 || pt == keep) continue;
    if (pt < 64) low |= std::uint64_t{1} << pt;
    else high |= std::uint64_t{1} << (pt - 64);
  }
  if (keep >= 0 && keep < 64) low &= ~(std::uint64_t{1} << keep);
  if (keep >= 64 && keep <= 127) high &= ~(std::uint64_t{1} << (keep - 64));
  low_ = low;
  high_ = high;
}

bool PayloadFilter::drops(int payload) const {
  if (payload < 0 || payload > 127) return false;
  std::uint64_t bits = payload < 64 ? low_.load() : high_.load();
  return (bits >> (payload % 64)) & 1;
}

void PayloadFilter::watch(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "rtpjitterbuffer") != 0) return;
  auto sink = PadPtr::adopt(gst_element_get_static_pad(element, "sink"));
  if (!sink) return;
  // The probe belongs to the jitter buffer's pad: see playback.h.
  gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, on_buffer_cb, this, nullptr);
}

GstPadProbeReturn PayloadFilter::on_buffer_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* self = static_cast<PayloadFilter*>(data);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp))
    return GST_PAD_PROBE_OK;
  int payload = gst_rtp_buffer_get_payload_type(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return self->drops(payload) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

}  // namespace corvane
