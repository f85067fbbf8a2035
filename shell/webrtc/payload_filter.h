// Keeps the far end's non-audio payload types out of the receive path.
//
// webrtcbin 1.22 gives each SSRC of the far end one source pad and points it
// at whichever payload type arrived last. A telephone-event or comfort-noise
// packet amid the audio takes that pad away from the decoder, and the audio's
// next packet stops the whole receive path as not-linked: the speaker goes
// silent and the call ends as "Call audio failed". Browsers and desk phones
// send their keys exactly so, as RFC 4733 events in the audio's SSRC. The
// filter drops such packets as they enter each jitter buffer, so that the
// buffer, the decoder and the pad only ever see audio.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace corvane {

class PayloadFilter {
 public:
  PayloadFilter() = default;
  PayloadFilter(const PayloadFilter&) = delete;
  PayloadFilter& operator=(const PayloadFilter&) = delete;

  // Drops these payload types from now on, except `keep` (the call's audio
  // codec, which a description may reuse for something else later).
  void drop(const std::vector<int>& payloads, int keep);
  // Puts the filter on the input of an element that rtpbin made, when it is
  // a jitter buffer. The probe belongs to that pad and goes with it; the
  // filter must outlive the element's streaming, which the connection
  // guarantees by stopping its pipeline before its members go.
  void watch(GstElement* element);

  bool drops(int payload) const;

 private:
  static GstPadProbeReturn on_buffer_cb(GstPad*, GstPadProbeInfo* info, gpointer self);
  // One bit per payload type (0-127), read on the streaming threads.
  std::atomic<std::uint64_t> low_{0};
  std::atomic<std::uint64_t> high_{0};
};

}  // namespace corvane
