// The playback of one call: the far end's streams, each with its decoder,
// into a selector that plays the newest, through the level meter and the
// send branch's echo probe to the speaker. Built when the call starts, so
// that the probe is there before the echo canceller looks for it; the
// decoders come as webrtcbin's streaming threads find the far end's streams.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gst_helpers.h"
#include "payload_filter.h"
#include "receive_path.h"

namespace corvane {

class Playback {
 public:
  // What playback tells its connection, on the main thread.
  struct Hooks {
    std::function<void()> track;  // the far end's audio plays for the first time
    std::function<void(const std::string& reason)> fail;
  };

  Playback() = default;
  // Releases, with the pipeline stopped: the decoders (their handlers, then
  // the elements), the speaker's probe and its own chain function, then the
  // chain's elements from the selector to the speaker.
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Makes the chain, adds it to pipeline and links it through echo_probe to
  // the speaker. webrtc gives the jitter buffer's latency. pipeline, webrtc
  // and echo_probe outlive this object; self must expire with the
  // connection.
  bool build(GstBin* pipeline, GstElement* webrtc, GstElement* echo_probe,
             std::weak_ptr<Playback> self, Hooks hooks, std::string& error);
  // No stream is linked from now on. Called first when the connection closes:
  // a streaming thread that checks and adds under the same lock either has
  // its decoder in the list that the destructor releases, or adds none.
  void close();
  // The call moved to a new transport, webrtc; the old one's streams end
  // with it.
  void move_to(GstElement* webrtc) {
    webrtc_ = webrtc;
    receive_.follow(webrtc);
  }
  // For a source pad of webrtcbin (on its streaming thread): decodes it into
  // the selector. False when closed.
  bool link_receive(GstPad* pad);
  // Releases the streams that stream_bound.h lets go, each with its decoder,
  // its selector input and its handlers, and parks their pads of webrtcbin
  // (see parked_). Main thread; it runs by itself whenever a stream comes or
  // loses its input.
  void release_streams();
  // How many of the far end's streams are decoded now.
  std::size_t stream_count();

  // The far end's payload types that carry nothing to play are dropped as
  // they enter each jitter buffer: see payload_filter.h.
  void drop_payloads(const std::vector<int>& payloads, int keep) {
    payload_filter_.drop(payloads, keep);
  }
  // For an element that webrtcbin adds (from its own thread).
  void watch_jitter_buffer(GstElement* element) { payload_filter_.watch(element); }

  // The hold and the concealment so far, for getStats.
  rtc::ReceiveFigures receive_figures() const { return receive_.figures(); }
  // Level messages reach the bus only while the page listens.
  void watch_level(bool on);
  GstElement* speaker() const { return speaker_; }
  // While closed, the far end's audio is dropped before the speaker.
  void set_speaker_closed(bool closed) { speaker_closed_ = closed; }

 private:
  void time_playback_from_jitter_buffer(GstElement* queue);
  void keep_flowing();
  void release_speaker();
  static void on_decoded_pad_cb(GstElement* decoder, GstPad* pad, gpointer self);
  struct Stream;
  Stream* stream_of(GstElement* decoder);  // with pad_lock_ held
  void release(Stream& stream);
  void watch_stream(Stream& stream);
  std::vector<GstElement*> elements() const;

  GstBin* pipeline_ = nullptr;    // the connection's
  GstElement* webrtc_ = nullptr;  // owned by pipeline_
  std::weak_ptr<Playback> self_;
  Hooks hooks_;
  // In the pipeline, in order; the echo probe between caps_ and speaker_ is
  // the send branch's.
  GstElement* playback_in_ = nullptr;  // input-selector
  GstElement* queue_ = nullptr;
  GstElement* convert_ = nullptr;
  GstElement* resample_ = nullptr;
  GstElement* level_ = nullptr;
  GstElement* convert2_ = nullptr;
  GstElement* resample2_ = nullptr;
  GstElement* caps_ = nullptr;
  GstElement* speaker_ = nullptr;  // pulsesink
  ChainOverride speaker_chain_;    // on the speaker's input: see keep_flowing()
  PadProbe speaker_gate_;          // on the pad that feeds the speaker
  std::atomic<bool> speaker_closed_{false};  // read on the playback thread

  // Its probes belong to the jitter buffers' pads, in webrtcbin; they read
  // it only while the pipeline runs, which stops before this object goes.
  PayloadFilter payload_filter_;
  // The far end's hold, concealment and figures; its probes and its timer
  // read the pipeline's elements, and its timer goes with it.
  ReceivePath receive_;

  std::mutex pad_lock_;
  std::atomic<bool> closing_{false};  // set under pad_lock_
  bool playback_linked_ = false;      // guarded by pad_lock_
  // One decoded stream of the far end.
  struct Stream {
    ElementPtr decoder;  // its pad-added is ours
    PadPtr input;        // its selector pad, once decoded
    std::vector<ElementPtr> swallowed;  // sinks for other media
    std::vector<GstElement*> swallowed_elements() const {
      std::vector<GstElement*> out;
      for (const ElementPtr& e : swallowed) out.push_back(e.get());
      return out;
    }
    bool linked = false;  // its input has been linked (it has none before)
    // When its latest packet reached the decoder (monotonic time); written
    // by a probe on the decoder's input, on the streaming thread.
    std::shared_ptr<std::atomic<gint64>> last_received;
  };
  std::vector<Stream> streams_;  // guarded by pad_lock_, in the order they came
  // Pads of webrtcbin whose stream was released while the pad stayed: their
  // packets are dropped there. Left unlinked, a packet would return
  // not-linked into webrtcbin and stop its receiving thread for every stream.
  // Main thread; each goes when its pad has left webrtcbin.
  std::vector<PadProbe> parked_;
};

}  // namespace corvane
