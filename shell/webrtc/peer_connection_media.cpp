/*
 * Joins webrtcbin's signals and the pipeline's bus to the rest of PeerConnection. Signal handlers
 * run on webrtcbin's threads: each one returns early once closing_ is set, copies what it needs
 * and posts the work to the main thread. Posted work that reports ICE or state drops itself when
 * its webrtcbin is no longer webrtc_. The send branch is linked only when a negotiated codec and
 * webrtcbin's send pad both exist, and replacing the codec changes only the codec half of a branch
 * already linked.
 */
#define GST_USE_UNSTABLE_API
// How PeerConnection joins its parts: the send branch linked once
// negotiation has made webrtcbin's send pad, the codec half replaced when the
// codec changes, muting for hold, and the signals that webrtcbin raises on
// its own threads and the pipeline's messages.
#include <gst/webrtc/webrtc.h>

#include "gst_helpers.h"
#include "peer_connection.h"

namespace corvane {

// Needs both a codec and a taken send pad; the posted task in on_pad_added_cb calls it again once
// negotiation is done, so the order in which the two arrive does not matter.
void PeerConnection::link_send_branch() {
  const auto& codec = negotiation_.codec();
  if (!codec) return;
  // The pad comes with negotiation, on a new transport too; pad-added
  // retries. A linked branch is joined to a new transport's pad.
  if (!send_.has_pad()) return;
  // webrtcbin's send pad accepts only the caps of codec-preferences: name the
  // telephone-event too, or the first DTMF digit stops with not-negotiated.
  negotiation_.prefer_codec_with_dtmf();
  // The new branch starts on the chosen microphone and in the current mute state, so a held call
  // or a disabled track stays silent from its first buffer.
  send_.link(*codec, microphone_device_, muted());
}

void PeerConnection::replace_codec_chain() {
  const auto& codec = negotiation_.codec();
  if (!send_.linked() || !codec) return;  // linking will use the new codec
  // Any tone that is playing stops before the codec half changes.
  send_.stop_tone();
  negotiation_.prefer_codec_with_dtmf();
  send_.replace_codec_chain(*codec);
}

// Either a disabled track or hold is enough to mute the send branch; update_muting passes the
// combined value to send_.
bool PeerConnection::muted() const { return !track_enabled_ || negotiation_.held(); }

void PeerConnection::update_muting() { send_.mute(muted()); }

void PeerConnection::on_pad_added_cb(GstElement*, GstPad* pad, gpointer data) {
  guarded("a webrtcbin pad", [&] {
    auto* self = static_cast<PeerConnection*>(data);
    if (self->closing_) return;
    // Source pads carry the far end's audio and go straight to playback, which takes its own lock;
    // only sink pads are offered to send_.
    if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) {
      self->playback_.link_receive(pad);
      return;
    }
    // When send_ does not take the pad, nothing is posted.
    if (!self->send_.take_pad(pad)) return;
    self->post([](PeerConnection& pc) {
      if (pc.negotiation_.negotiated()) pc.link_send_branch();
    });
  });
}

void PeerConnection::on_ice_candidate_cb(GstElement* element, guint mline, gchar* candidate,
                                         gpointer data) {
  guarded("an ICE candidate", [&] {
    auto* self = static_cast<PeerConnection*>(data);
    if (self->closing_) return;
    // Copied now: the posted task runs after the signal has returned.
    std::string text = candidate ? candidate : "";
    GstElement* from = GST_ELEMENT(element);
    self->post([mline, text, from](PeerConnection& pc) {
      if (from != pc.webrtc_) return;  // a transport that was replaced meanwhile
      pc.emit_event("icecandidate", [&](JsonBuilder* b) {
        json_builder_set_member_name(b, "candidate");
        json_builder_add_string_value(b, text.c_str());
        json_builder_set_member_name(b, "sdpMLineIndex");
        json_builder_add_int_value(b, mline);
        json_builder_set_member_name(b, "sdp");
        // The local SDP is read when the event is emitted on the main thread, not when the
        // candidate arrived.
        json_builder_add_string_value(b, pc.negotiation_.public_local_sdp().c_str());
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
    // Each notified property is an enum, read here into a gint on the signalling thread.
    g_object_get(object, pspec->name, &value, nullptr);
    GstElement* from = GST_ELEMENT(object);
    self->post([name, value, from](PeerConnection& pc) {
      if (from != pc.webrtc_) return;  // a transport that was replaced meanwhile
      // Only ever set here, never cleared.
      if (name == "connection-state" && value == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
        pc.transport_connected_ = true;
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
          json_builder_add_string_value(b, pc.negotiation_.public_local_sdp().c_str());
        });
      } else {
        // Any property other than ice-gathering-state and ice-connection-state is reported as the
        // connection state.
        bool ice = name == "ice-connection-state";
        const char* state = "new";
        if (ice) {
          static const char* names[] = {"new", "checking", "connected", "completed",
                                        "failed", "disconnected", "closed"};
          // The arrays follow the order of the GStreamer enums; a value outside them reports
          // "new".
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
        // Only the first channel is reported.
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
        // Application messages with any other name are ignored there.
        self->on_reopen_mark(message);
        break;
      case GST_MESSAGE_LATENCY:
        gst_bin_recalculate_latency(GST_BIN(self->pipeline_.get()));
        break;
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        GstObject* from = GST_MESSAGE_SRC(message);
        g_warning("webrtc: call %u: %s: %s", self->id_, GST_OBJECT_NAME(from),
                  error ? error->message : "error");
        g_clear_error(&error);
        // Speaker and microphone errors start reopening the device; the microphone may not exist
        // yet, hence its null check. An error from any other element ends the call at once, and
        // fail reports only the first one.
        if (from == GST_OBJECT(self->playback_.speaker()) ||
            (self->send_.microphone() && from == GST_OBJECT(self->send_.microphone())))
          self->audio_lost(GST_ELEMENT(from));
        else
          self->fail("Call audio failed");
        break;
      }
      default:
        break;
    }
  });
  // The watch stays installed after every message, including one whose handling threw inside
  // guarded.
  return G_SOURCE_CONTINUE;
}

}  // namespace corvane
