#include "playback.h"

#include <algorithm>
#include <cstddef>

#include "stream_bound.h"

namespace corvane {
namespace {

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

}  // namespace

bool Playback::build(GstBin* pipeline, GstElement* webrtc, GstElement* echo_probe,
                     std::weak_ptr<Playback> self, Hooks hooks, std::string& error) {
  pipeline_ = pipeline;
  webrtc_ = webrtc;
  self_ = std::move(self);
  hooks_ = std::move(hooks);
  // The far end may change its stream mid-call (a new SSRC or payload type
  // after a transfer): each gets a decoder, and the newest one plays.
  GstElement* parts[] = {make("input-selector"), make("queue"),        make("audioconvert"),
                         make("audioresample"),  make("level"),        make("audioconvert"),
                         make("audioresample"),  make("capsfilter"),   make("pulsesink")};
  for (GstElement* e : parts) {
    if (!e || !echo_probe) {
      error = "a GStreamer element is missing (webrtcbin, level, webrtcechoprobe or pulsesink)";
      for (GstElement* o : parts)
        if (o) gst_object_unref(o);
      return false;
    }
  }
  playback_in_ = parts[0];
  queue_ = parts[1];
  convert_ = parts[2];
  resample_ = parts[3];
  level_ = parts[4];
  convert2_ = parts[5];
  resample2_ = parts[6];
  caps_ = parts[7];
  speaker_ = parts[8];
  for (GstElement* e : {playback_in_, queue_, convert_, resample_, level_, convert2_, resample2_,
                        caps_, echo_probe, speaker_})
    gst_bin_add(pipeline_, e);
  // Silent until the page listens: ten messages a second, each a script run
  // in the page, are a steady cost of every call that nobody reads.
  g_object_set(level_, "interval", static_cast<guint64>(100 * GST_MSECOND), "post-messages", FALSE,
               nullptr);
  auto probe_caps = CapsPtr::adopt(gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1"));
  g_object_set(caps_, "caps", probe_caps.get(), nullptr);
  // Nothing reaches the speaker before the far end's track: do not wait for it.
  // A short buffer at the sound server (see speaker_buffer_us): the echo
  // canceller can only follow a speaker whose audio plays when GStreamer
  // says it does, and the default 200 ms lets the two drift apart.
  g_object_set(speaker_, "async", FALSE, "client-name", "Corvane call", "buffer-time",
               speaker_buffer_us, "latency-time", speaker_period_us, "processing-deadline",
               speaker_deadline_ns, nullptr);
  set_media_role(speaker_, "phone");
  follow_moving_hold(speaker_);
  if (!gst_element_link_many(playback_in_, queue_, convert_, resample_, level_, convert2_,
                             resample2_, caps_, echo_probe, speaker_, nullptr)) {
    error = "cannot build the playback chain";
    return false;
  }
  time_playback_from_jitter_buffer(queue_);
  keep_flowing();
  return true;
}

Playback::~Playback() {
  close();
  std::vector<Stream> streams;
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    streams.swap(streams_);
  }
  for (Stream& stream : streams) g_signal_handlers_disconnect_by_data(stream.decoder.get(), this);
  for (Stream& stream : streams) {
    if (pipeline_) {
      remove_from_bin(pipeline_, {stream.decoder.get()});
      remove_from_bin(pipeline_, stream.swallowed_elements());
    }
    stream.decoder.reset();
    stream.swallowed.clear();
    stream.input.reset();
  }
  parked_.clear();
  release_speaker();
  if (pipeline_) remove_from_bin(pipeline_, elements());
}

std::vector<GstElement*> Playback::elements() const {
  return {playback_in_, queue_, convert_, resample_, level_, convert2_, resample2_, caps_, speaker_};
}

void Playback::close() {
  std::lock_guard<std::mutex> lock(pad_lock_);
  closing_ = true;
}

void Playback::watch_level(bool on) {
  if (level_) g_object_set(level_, "post-messages", on, nullptr);
}

void Playback::time_playback_from_jitter_buffer(GstElement* queue) {
  // The hold moves with the jitter (see ReceivePath), and the echo probe's
  // timing with it.
  receive_.hold_playback(webrtc_, queue);
}

// A speaker that fails returns an error to whoever pushed the buffer, and so
// does a speaker being reopened (it is flushing then). Either travels up to
// webrtcbin's jitter buffer, whose task then stops for good: the far end
// could not be heard again even on a new device. The speaker's own error
// message on the bus is what reports the failure, so its input swallows the
// failed returns, and buffers are dropped before they reach it while it is
// closed for reopening; the receive path keeps running throughout.
void Playback::keep_flowing() {
  auto speaker_in = PadPtr::adopt(gst_element_get_static_pad(speaker_, "sink"));
  speaker_chain_ = ChainOverride(speaker_in.get(), [](GstPad* pad, GstObject* parent, GstBuffer* buffer) {
    GstFlowReturn ret = ChainOverride::own(pad)(pad, parent, buffer);
    return ret == GST_FLOW_ERROR || ret == GST_FLOW_FLUSHING ? GST_FLOW_OK : ret;
  });
  auto feeding = PadPtr::adopt(gst_pad_get_peer(speaker_in.get()));
  if (!feeding) return;
  speaker_gate_ = PadProbe(
      feeding.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
        auto* closed = static_cast<std::atomic<bool>*>(d);
        return closed->load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
      },
      &speaker_closed_, nullptr);
}

// The speaker gets its own chain function back, and the probe that reads
// speaker_closed_ goes before this object does.
void Playback::release_speaker() {
  speaker_gate_.remove();
  speaker_chain_.reset();
}

bool Playback::link_receive(GstPad* pad) {
  GstElement* decoder = nullptr;
  {
    // Checked and added under one lock: see close().
    std::lock_guard<std::mutex> lock(pad_lock_);
    if (closing_) return false;
    decoder = gst_element_factory_make("decodebin", nullptr);
    if (!decoder) return false;
    receive_.watch_packets(pad);
    receive_.conceal_losses(decoder);
    g_signal_connect(decoder, "pad-added", G_CALLBACK(on_decoded_pad_cb), this);
    Stream stream;
    stream.decoder = ElementPtr::ref(decoder);
    stream.last_received = std::make_shared<std::atomic<gint64>>(g_get_monotonic_time());
    watch_stream(stream);
    streams_.push_back(std::move(stream));
    gst_bin_add(pipeline_, decoder);
  }
  gst_element_sync_state_with_parent(decoder);
  auto sink = PadPtr::adopt(gst_element_get_static_pad(decoder, "sink"));
  if (gst_pad_link(pad, sink.get()) != GST_PAD_LINK_OK) {
    g_warning("webrtc: cannot decode the far end");
    post_to<Playback>(self_, [](Playback& p) { p.hooks_.fail("Call audio failed"); });
  } else {
    std::lock_guard<std::mutex> lock(pad_lock_);
    if (Stream* stream = stream_of(decoder)) stream->linked = true;
  }
  // A new SSRC may be one too many.
  post_to<Playback>(self_, [](Playback& p) { p.release_streams(); });
  return true;
}

// The decoder's input tells when the stream last received, and when it loses
// its input: webrtcbin removed the pad, or the transport it belongs to went.
// The probe and the handler belong to the decoder's pad and go with it.
void Playback::watch_stream(Stream& stream) {
  auto sink = PadPtr::adopt(gst_element_get_static_pad(stream.decoder.get(), "sink"));
  using Last = std::shared_ptr<std::atomic<gint64>>;
  gst_pad_add_probe(
      sink.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        static_cast<Last*>(data)->get()->store(g_get_monotonic_time());
        return GST_PAD_PROBE_OK;
      },
      new Last(stream.last_received), [](gpointer data) { delete static_cast<Last*>(data); });
  g_signal_connect_data(
      sink.get(), "unlinked", G_CALLBACK(+[](GstPad*, GstPad*, gpointer data) {
        post_to<Playback>(*static_cast<std::weak_ptr<Playback>*>(data),
                          [](Playback& p) { p.release_streams(); });
      }),
      new std::weak_ptr<Playback>(self_),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Playback>*>(data); },
      static_cast<GConnectFlags>(0));
}

Playback::Stream* Playback::stream_of(GstElement* decoder) {
  for (Stream& stream : streams_)
    if (stream.decoder.get() == decoder) return &stream;
  return nullptr;
}

std::size_t Playback::stream_count() {
  std::lock_guard<std::mutex> lock(pad_lock_);
  return streams_.size();
}

void Playback::release_streams() {
  std::vector<Stream> going;
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    if (closing_) return;  // the destructor releases them all
    std::vector<rtc::StreamActivity> activity;
    for (const Stream& stream : streams_) {
      auto sink = PadPtr::adopt(gst_element_get_static_pad(stream.decoder.get(), "sink"));
      activity.push_back({!stream.linked || gst_pad_is_linked(sink.get()), stream.last_received->load()});
    }
    auto release = rtc::streams_to_release(activity);
    for (auto i = release.rbegin(); i != release.rend(); ++i) {
      going.push_back(std::move(streams_[*i]));
      streams_.erase(streams_.begin() + static_cast<std::ptrdiff_t>(*i));
    }
  }
  for (Stream& stream : going) release(stream);
  // The selector plays the stream that received last when the one it played
  // went.
  PadPtr play;
  if (!going.empty()) {
    std::lock_guard<std::mutex> lock(pad_lock_);
    gint64 latest = 0;
    for (const Stream& stream : streams_) {
      if (!stream.input || (play && stream.last_received->load() < latest)) continue;
      play = PadPtr::ref(stream.input.get());
      latest = stream.last_received->load();
    }
  }
  if (play) g_object_set(playback_in_, "active-pad", play.get(), nullptr);
  // A parked pad that left webrtcbin has nothing more to drop.
  parked_.erase(std::remove_if(parked_.begin(), parked_.end(),
                               [](const PadProbe& p) { return !GST_OBJECT_PARENT(p.pad()); }),
                parked_.end());
}

// Main thread, with the stream already out of the list, so that a decoded
// pad that comes meanwhile finds no stream and links nothing.
void Playback::release(Stream& stream) {
  g_signal_handlers_disconnect_by_data(stream.decoder.get(), this);
  auto sink = PadPtr::adopt(gst_element_get_static_pad(stream.decoder.get(), "sink"));
  if (auto upstream = PadPtr::adopt(gst_pad_get_peer(sink.get()))) {
    parked_.emplace_back(
        upstream.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_pad_unlink(upstream.get(), sink.get());
  }
  sink.reset();
  receive_.forget(stream.decoder.get());
  // Stopping the decoder waits for a buffer still inside it.
  remove_from_bin(pipeline_, {stream.decoder.get()});
  remove_from_bin(pipeline_, stream.swallowed_elements());
  if (stream.input) {
    gst_element_release_request_pad(playback_in_, stream.input.get());
    stream.input.reset();
  }
  stream.decoder.reset();
  stream.swallowed.clear();
}

void Playback::on_decoded_pad_cb(GstElement* decoder, GstPad* pad, gpointer data) {
  guarded("a decoded pad", [&] {
    auto* self = static_cast<Playback*>(data);
    if (self->closing_) return;
    auto caps = CapsPtr::adopt(gst_pad_get_current_caps(pad));
    if (!caps) caps = CapsPtr::adopt(gst_pad_query_caps(pad, nullptr));
    bool audio = caps && gst_caps_get_size(caps.get()) > 0 &&
                 g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)), "audio/");
    caps.reset();
    if (audio) {
      // One stream plays one voice: a second audio pad of it is swallowed.
      std::lock_guard<std::mutex> lock(self->pad_lock_);
      Stream* stream = self->stream_of(decoder);
      audio = stream && !stream->input;
    }
    if (!audio) {
      // Nothing else has anywhere to play: swallow it. A stream released
      // meanwhile has no decoder in the pipeline to add it beside.
      auto owned = take_floating(gst_element_factory_make("fakesink", nullptr));
      GstElement* sink = owned.get();
      g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
      {
        std::lock_guard<std::mutex> lock(self->pad_lock_);
        Stream* stream = self->stream_of(decoder);
        if (!stream || self->closing_) return;
        stream->swallowed.push_back(std::move(owned));
        gst_bin_add(self->pipeline_, sink);
      }
      gst_element_sync_state_with_parent(sink);
      auto sink_pad = PadPtr::adopt(gst_element_get_static_pad(sink, "sink"));
      gst_pad_link(pad, sink_pad.get());
      return;
    }
    auto input = PadPtr::adopt(gst_element_request_pad_simple(self->playback_in_, "sink_%u"));
    if (!input || gst_pad_link(pad, input.get()) != GST_PAD_LINK_OK) {
      g_warning("webrtc: the far end's audio cannot be played");
      if (input) gst_element_release_request_pad(self->playback_in_, input.get());
      post_to<Playback>(self->self_, [](Playback& p) { p.hooks_.fail("Call audio failed"); });
      return;
    }
    bool first = false;
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(self->pad_lock_);
      Stream* stream = self->stream_of(decoder);
      kept = stream && !self->closing_;
      if (kept) {
        stream->input = PadPtr::ref(input.get());
        first = !self->playback_linked_;
        self->playback_linked_ = true;
      }
    }
    if (!kept) {
      // Released while it was being decoded: its input goes with it.
      gst_pad_unlink(pad, input.get());
      gst_element_release_request_pad(self->playback_in_, input.get());
      return;
    }
    g_object_set(self->playback_in_, "active-pad", input.get(), nullptr);
    input.reset();
    if (first) post_to<Playback>(self->self_, [](Playback& p) { p.hooks_.track(); });
  });
}

}  // namespace corvane
