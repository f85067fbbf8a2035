#define GST_USE_UNSTABLE_API
// The media half of PeerConnection: the send and receive branches that are
// linked once negotiation has made webrtcbin's pads, DTMF, and the signals
// that webrtcbin raises on its own threads.
#include <gst/webrtc/webrtc.h>

#include <vector>

#include "gst_helpers.h"
#include "peer_connection.h"

namespace corvane {
namespace {

int dtmf_number(char tone) {
  if (tone >= '0' && tone <= '9') return tone - '0';
  if (tone == '*') return 10;
  if (tone == '#') return 11;
  if (tone >= 'A' && tone <= 'D') return 12 + (tone - 'A');
  return -1;
}

}  // namespace

void PeerConnection::time_playback_from_jitter_buffer(GstElement* queue) {
  // The echo probe hands the canceller, with each 10 ms of microphone, the
  // far end's audio that plays as long after it as the latency upstream of
  // the probe, and it has only what already reached it. Counted from the RTP
  // packets, that latency holds the jitter buffer (200 ms): the audio asked
  // for was still in the jitter buffer, the canceller got silence and
  // removed nothing. From the jitter buffer's output on, the running time
  // moves on by the jitter buffer's latency and latency answers leave it
  // out, so the speaker plays each sample when it did before, and the probe
  // pairs the microphone with what the speaker plays at the same moment.
  guint jitter_ms = 0;
  g_object_get(webrtc_, "latency", &jitter_ms, nullptr);
  GstClockTime jitter = static_cast<GstClockTime>(jitter_ms) * GST_MSECOND;
  GstPad* out = gst_element_get_static_pad(queue, "src");
  gst_pad_set_offset(out, static_cast<gint64>(jitter));
  gst_object_unref(out);
  rewrite_latency_answers(queue, [jitter](GstClockTime& min, GstClockTime& max) {
    min = min > jitter ? min - jitter : 0;
    if (GST_CLOCK_TIME_IS_VALID(max)) max = max > jitter ? max - jitter : 0;
  });
}

void PeerConnection::link_send_branch() {
  if (send_linked_ || !codec_) return;
  GstPad* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    if (send_pad_) target = GST_PAD(gst_object_ref(send_pad_));
  }
  if (!target) return;  // the pad comes with negotiation; pad-added retries
  send_linked_ = true;
  // webrtcbin's send pad accepts only the caps of codec-preferences: name the
  // telephone-event too, or the first DTMF digit stops with not-negotiated.
  GstCaps* prefs = codec_caps(*codec_, true);
  g_object_set(transceiver_, "codec-preferences", prefs, nullptr);
  gst_caps_unref(prefs);

  CaptureChain capture;
  CodecChain coding;
  if (!capture.build(probe_name_) || !coding.build(*codec_)) {
    g_warning("webrtc: a GStreamer element of the send branch is missing");
    for (GstElement* e : capture.elements())
      if (e) gst_object_unref(e);
    gst_object_unref(target);
    return;
  }
  if (!microphone_device_.empty())
    g_object_set(capture.source, "device", microphone_device_.c_str(), nullptr);
  never_ends(capture.source);
  GstBin* bin = GST_BIN(pipeline_);
  bool linked = add_and_link(bin, coding, target);
  gst_object_unref(target);
  linked = add_and_link(bin, capture.elements()) && linked;
  linked = linked && gst_element_link(capture.last(), coding.first());
  capture_ = capture;
  coding_ = coding;
  bool started = start_downstream_first(coding_);
  if (!start_downstream_first(capture_.elements())) {
    // A microphone that cannot open now is treated as one lost mid-call.
    if (gst_element_get_state(capture_.source, nullptr, nullptr, 0) == GST_STATE_CHANGE_FAILURE)
      audio_lost(capture_.source);
    else
      started = false;
  }
  update_muting();
  if (!linked || !started) fail("Call audio failed");
}

void PeerConnection::replace_codec_chain() {
  if (!send_linked_ || !codec_) return;  // linking will use the new codec
  stop_tone();
  GstCaps* prefs = codec_caps(*codec_, true);
  g_object_set(transceiver_, "codec-preferences", prefs, nullptr);
  gst_caps_unref(prefs);
  CodecChain next;
  if (!next.build(*codec_)) {
    g_warning("webrtc: a GStreamer element for %s is missing; the far end will not hear us",
              codec_->name.c_str());
    return;
  }
  drop_next_coding();
  next_coding_ = next;
  if (swap_probe_) return;
  // Swapped on the main thread while the microphone's thread waits at the
  // capture half's end, so that no buffer meets a half-removed encoder.
  GstPad* pad = gst_element_get_static_pad(capture_.last(), "src");
  auto* weak = new std::weak_ptr<PeerConnection>(weak_from_this());
  swap_probe_ = gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
        // Never lock the connection here: the microphone's thread would then
        // share its ownership, and could be the one to destroy it.
        run_on_main([weak = *static_cast<std::weak_ptr<PeerConnection>*>(d)]() {
          if (auto pc = weak.lock()) pc->finish_codec_swap();
        });
        return GST_PAD_PROBE_OK;
      },
      weak, [](gpointer d) { delete static_cast<std::weak_ptr<PeerConnection>*>(d); });
  gst_object_unref(pad);
}

void PeerConnection::finish_codec_swap() {
  if (!swap_probe_) return;  // already done by an earlier call
  GstPad* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    if (send_pad_) target = GST_PAD(gst_object_ref(send_pad_));
  }
  if (next_coding_ && target) {
    bool linked = swap_codec_chain(GST_BIN(pipeline_), capture_.last(), coding_, *next_coding_,
                                   target);
    coding_ = *next_coding_;
    next_coding_.reset();
    if (!linked) {
      g_warning("webrtc: the new encoder did not start; the far end will not hear us");
      fail("Call audio failed");
    }
  }
  if (target) gst_object_unref(target);
  GstPad* pad = gst_element_get_static_pad(capture_.last(), "src");
  gst_pad_remove_probe(pad, swap_probe_);
  gst_object_unref(pad);
  swap_probe_ = 0;
}

void PeerConnection::drop_next_coding() {
  if (!next_coding_) return;
  for (GstElement* e : next_coding_->chain()) gst_object_unref(e);
  if (next_coding_->dtmf_source) gst_object_unref(next_coding_->dtmf_source);
  next_coding_.reset();
}

bool PeerConnection::sending_codec() {
  if (next_coding_) return false;
  if (!send_linked_ || !codec_) return true;
  GstPad* pad = nullptr;
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    if (send_pad_) pad = GST_PAD(gst_object_ref(send_pad_));
  }
  if (!pad) return true;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  gst_object_unref(pad);
  bool ok = false;
  for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    int pt = -1;
    ok = ok || (gst_structure_get_int(s, "payload", &pt) && pt == codec_->payload);
  }
  if (caps) gst_caps_unref(caps);
  return ok;
}

void PeerConnection::when_sending_codec(std::function<void(PeerConnection&)> then) {
  if (sending_codec()) return then(*this);
  // webrtcbin writes an answer from the caps its send pad saw last, so it
  // waits for the new encoder's first caps; up to a second, then anyway.
  if (caps_wait_timer_) g_source_remove(caps_wait_timer_);
  auto* wait = new CapsWait{weak_from_this(), std::move(then), 0};
  caps_wait_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 10,
      [](gpointer d) -> gboolean {
        auto* w = static_cast<CapsWait*>(d);
        auto pc = w->pc.lock();
        if (!pc) return G_SOURCE_REMOVE;
        if (!pc->sending_codec() && ++w->tries < 100) return G_SOURCE_CONTINUE;
        if (w->tries >= 100) g_warning("webrtc: the new encoder sent nothing within a second");
        pc->caps_wait_timer_ = 0;
        w->then(*pc);
        return G_SOURCE_REMOVE;
      },
      wait, [](gpointer d) { delete static_cast<CapsWait*>(d); });
}

void PeerConnection::link_receive(GstPad* pad) {
  GstElement* decoder = gst_element_factory_make("decodebin", nullptr);
  if (!decoder) return;
  g_signal_connect(decoder, "pad-added", G_CALLBACK(on_decoded_pad_cb), this);
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    decoders_.push_back(GST_ELEMENT(gst_object_ref(decoder)));
  }
  gst_bin_add(GST_BIN(pipeline_), decoder);
  gst_element_sync_state_with_parent(decoder);
  GstPad* sink = gst_element_get_static_pad(decoder, "sink");
  if (gst_pad_link(pad, sink) != GST_PAD_LINK_OK) {
    g_warning("webrtc: cannot decode the far end");
    post([](PeerConnection& pc) { pc.fail("Call audio failed"); });
  }
  gst_object_unref(sink);
}

void PeerConnection::on_decoded_pad_cb(GstElement* decoder, GstPad* pad, gpointer data) {
  guarded("a decoded pad", [&] {
    auto* self = static_cast<PeerConnection*>(data);
    if (self->closing_) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    bool audio = caps && gst_caps_get_size(caps) > 0 &&
                 g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
    if (caps) gst_caps_unref(caps);
    if (!audio) {
      // Nothing else has anywhere to play: swallow it.
      GstElement* sink = gst_element_factory_make("fakesink", nullptr);
      g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
      gst_bin_add(GST_BIN(GST_ELEMENT_PARENT(decoder)), sink);
      gst_element_sync_state_with_parent(sink);
      GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
      gst_pad_link(pad, sink_pad);
      gst_object_unref(sink_pad);
      return;
    }
    GstPad* input = gst_element_request_pad_simple(self->playback_in_, "sink_%u");
    if (!input || gst_pad_link(pad, input) != GST_PAD_LINK_OK) {
      g_warning("webrtc: the far end's audio cannot be played");
      if (input) gst_object_unref(input);
      self->post([](PeerConnection& pc) { pc.fail("Call audio failed"); });
      return;
    }
    g_object_set(self->playback_in_, "active-pad", input, nullptr);
    gst_object_unref(input);
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(self->pad_lock_);
      first = !self->playback_linked_;
      self->playback_linked_ = true;
    }
    if (first) self->post([](PeerConnection& pc) { pc.emit_event("track"); });
  });
}

void PeerConnection::on_pad_added_cb(GstElement*, GstPad* pad, gpointer data) {
  guarded("a webrtcbin pad", [&] {
    auto* self = static_cast<PeerConnection*>(data);
    if (self->closing_) return;
    if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) {
      self->link_receive(pad);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(self->pad_lock_);
      if (self->send_pad_) return;
      self->send_pad_ = GST_PAD(gst_object_ref(pad));
    }
    self->post([](PeerConnection& pc) {
      if (pc.negotiated_once_) pc.link_send_branch();
    });
  });
}

void PeerConnection::on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate,
                                         gpointer data) {
  guarded("an ICE candidate", [&] {
    auto* self = static_cast<PeerConnection*>(data);
    if (self->closing_) return;
    std::string text = candidate ? candidate : "";
    self->post([mline, text](PeerConnection& pc) {
      pc.emit_event("icecandidate", [&](JsonBuilder* b) {
        json_builder_set_member_name(b, "candidate");
        json_builder_add_string_value(b, text.c_str());
        json_builder_set_member_name(b, "sdpMLineIndex");
        json_builder_add_int_value(b, mline);
        json_builder_set_member_name(b, "sdp");
        json_builder_add_string_value(b, pc.public_local_sdp().c_str());
      });
    });
  });
}

void PeerConnection::on_notify_cb(GObject* object, GParamSpec* pspec, gpointer data) {
  guarded("a state change", [&] {
    auto* self = static_cast<PeerConnection*>(data);
    if (self->closing_) return;
    std::string name = pspec->name;
    gint value = 0;
    g_object_get(object, pspec->name, &value, nullptr);
    self->post([name, value](PeerConnection& pc) {
      if (name == "ice-gathering-state") {
        auto state = static_cast<GstWebRTCICEGatheringState>(value);
        if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) pc.warn_without_relay();
        pc.emit_event("gathering", [&](JsonBuilder* b) {
          json_builder_set_member_name(b, "state");
          json_builder_add_string_value(b, state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE
                                               ? "complete"
                                               : state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING
                                                     ? "gathering"
                                                     : "new");
          json_builder_set_member_name(b, "sdp");
          json_builder_add_string_value(b, pc.public_local_sdp().c_str());
        });
      } else {
        bool ice = name == "ice-connection-state";
        const char* state = "new";
        if (ice) {
          static const char* names[] = {"new", "checking", "connected", "completed",
                                        "failed", "disconnected", "closed"};
          if (value >= 0 && value < 7) state = names[value];
        } else {
          static const char* names[] = {"new", "connecting", "connected", "disconnected",
                                        "failed", "closed"};
          if (value >= 0 && value < 6) state = names[value];
        }
        pc.emit_event(ice ? "iceconnection" : "connection", [&](JsonBuilder* b) {
          json_builder_set_member_name(b, "state");
          json_builder_add_string_value(b, state);
        });
      }
    });
  });
}

gboolean PeerConnection::on_bus_message_cb(GstBus*, GstMessage* message, gpointer data) {
  guarded("a pipeline message", [&] {
    auto* self = static_cast<PeerConnection*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ELEMENT: {
        const GstStructure* s = gst_message_get_structure(message);
        if (!s || !gst_structure_has_name(s, "level")) break;
        const GValue* rms = gst_structure_get_value(s, "rms");
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (!rms || !G_VALUE_HOLDS_BOXED(rms)) break;  // a GValueArray, one per channel
        auto* arr = static_cast<GValueArray*>(g_value_get_boxed(rms));
        if (!arr || arr->n_values == 0) break;
        double db = g_value_get_double(g_value_array_get_nth(arr, 0));
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (db < -200) db = -200;
        self->emit_event("level", [&](JsonBuilder* b) {
          json_builder_set_member_name(b, "rms");
          json_builder_add_double_value(b, db);
        });
        break;
      }
      case GST_MESSAGE_APPLICATION:
        self->on_reopen_mark(message);
        break;
      case GST_MESSAGE_LATENCY:
        gst_bin_recalculate_latency(GST_BIN(self->pipeline_));
        break;
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        GstObject* from = GST_MESSAGE_SRC(message);
        g_warning("webrtc: call %u: %s: %s", self->id_, GST_OBJECT_NAME(from),
                  error ? error->message : "error");
        g_clear_error(&error);
        if (from == GST_OBJECT(self->speaker_) ||
            (self->capture_.source && from == GST_OBJECT(self->capture_.source)))
          self->audio_lost(GST_ELEMENT(from));
        else
          self->fail("Call audio failed");
        break;
      }
      default:
        break;
    }
  });
  return G_SOURCE_CONTINUE;
}

bool PeerConnection::dtmf(char tone, int duration_ms, std::string& error) {
  int number = dtmf_number(tone);
  if (number < 0) {
    error = "not a DTMF tone";
    return false;
  }
  if (!coding_.dtmf_source) {
    error = send_linked_ ? "the peer did not accept telephone-event" : "the call is not connected";
    return false;
  }
  stop_tone();
  GstStructure* s = gst_structure_new("dtmf-event", "type", G_TYPE_INT, 1, "number", G_TYPE_INT,
                                      number, "volume", G_TYPE_INT, 10, "start", G_TYPE_BOOLEAN,
                                      TRUE, nullptr);
  bool sent = send_dtmf_event(s);
  if (!sent) {
    error = "the DTMF event was refused";
    return false;
  }
  auto* weak = new std::weak_ptr<PeerConnection>(weak_from_this());
  tone_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(duration_ms),
      [](gpointer d) -> gboolean {
        if (auto pc = static_cast<std::weak_ptr<PeerConnection>*>(d)->lock()) {
          pc->tone_timer_ = 0;
          pc->stop_tone();
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer d) { delete static_cast<std::weak_ptr<PeerConnection>*>(d); });
  tone_on_ = true;
  return true;
}

void PeerConnection::stop_tone() {
  if (tone_timer_) {
    g_source_remove(tone_timer_);
    tone_timer_ = 0;
  }
  if (!tone_on_ || !coding_.dtmf_source) return;
  tone_on_ = false;
  send_dtmf_event(gst_structure_new("dtmf-event", "type", G_TYPE_INT, 1, "start", G_TYPE_BOOLEAN,
                                    FALSE, nullptr));
}

bool PeerConnection::send_dtmf_event(GstStructure* event) {
  // Up through the mixer, never straight into rtpdtmfsrc: on the way the
  // mixer adds where the last audio packet ended ("last-stop"), and the
  // digit starts there. Sent to rtpdtmfsrc itself, a digit starts at the
  // clock's now, ahead of the audio by the capture's latency: the far end's
  // jitter buffer then waits for audio that the mixer holds back while the
  // digit plays, and no digit is ever heard.
  GstPad* src = gst_element_get_static_pad(coding_.dtmf_mux, "src");
  bool sent = gst_pad_send_event(src, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, event));
  gst_object_unref(src);
  return sent;
}

}  // namespace corvane
