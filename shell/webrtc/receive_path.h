// The far end's audio between webrtcbin and the speaker: how long it is held
// against the network's jitter, how lost packets are concealed, and what
// getStats reports of both. One per call, owned by its PeerConnection and
// used on the main thread; the pad probes share its counters with the
// streaming threads.
#pragma once

#include <gst/gst.h>

#include <memory>

#include "base/glib_source.h"
#include "rtc_stats.h"

namespace corvane {

// The speaker's buffer at the sound server and the size of each write, in
// microseconds: all of it sits in the far mouth-to-ear delay.
constexpr gint64 speaker_buffer_us = 40000;
constexpr gint64 speaker_period_us = 10000;
// How long the speaker allows the elements before it for each buffer, on top
// of the pipeline's latency. GStreamer's 20 ms default counts the decoding
// again, which the hold already covers (it measures when the decoded audio
// reaches the queue); after the queue come only conversions and the echo
// probe. Half the default played the far end 10-15 ms sooner in the call
// benchmark, with the echo removed and the concealment as before; a quarter
// gained nothing more.
constexpr guint64 speaker_deadline_ns = 10 * GST_MSECOND;

// Makes the speaker play each sample at its running time even when the hold
// has just moved, as the echo probe expects it to.
void follow_moving_hold(GstElement* speaker);

class ReceivePath {
 public:
  ReceivePath();
  ~ReceivePath();
  ReceivePath(const ReceivePath&) = delete;
  ReceivePath& operator=(const ReceivePath&) = delete;

  // Holds the far end's audio behind queue (the first element after the
  // decoders) for as long as webrtc's jitter buffer waits for a late packet,
  // and moves both with the jitter that the audio arrives with. webrtc and
  // queue belong to the call's pipeline, which outlives this.
  void hold_playback(GstElement* webrtc, GstElement* queue);
  // A new transport took the old one's place: its jitter buffer waits as long
  // as the playback is held now.
  void follow(GstElement* webrtc);
  // Watches the far end's packets as webrtcbin's jitter buffer lets them out
  // on pad, for the ones it gave up for lost.
  void watch_packets(GstPad* pad);
  // Conceals lost packets in the Opus decoder that decodebin makes.
  void conceal_losses(GstElement* decodebin);
  // The decoder made for decodebin goes: what it concealed still counts.
  void forget(GstElement* decodebin);
  // The figures so far, for getStats.
  rtc::ReceiveFigures figures() const;

  struct Shared;  // the counters and the hold, shared with the probes

 private:
  std::shared_ptr<Shared> shared_;
  SourceId adapt_timer_;
};

}  // namespace corvane
