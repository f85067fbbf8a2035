#define GST_USE_UNSTABLE_API
// The audio devices of PeerConnection: which microphone and speaker the call
// uses, and what happens when one goes away. A call never stays "connected"
// without sound: a lost device or a restarted sound server is opened again on
// the default device, and when that fails for long, the page is told why and
// ends the call.
#include "gst_helpers.h"
#include "peer_connection.h"

namespace corvane {
namespace {

// How long a lost device may take to come back: a sound server restarting
// needs about a second; after this the call ends.
constexpr guint reopen_interval_ms = 500;
constexpr int reopen_tries = 16;

constexpr const char* reopened_name = "corvane-audio-reopened";

}  // namespace

void PeerConnection::use_devices(const std::string& microphone, const std::string& speaker) {
  microphone_device_ = microphone;
  speaker_device_ = speaker;
  if (reopen_timer_) return;  // the reopening takes the new names
  apply_device(send_.microphone(), microphone_device_);
  apply_device(playback_.speaker(), speaker_device_);
}

void PeerConnection::apply_device(GstElement* element, const std::string& device) {
  if (!element) return;
  gchar* current = nullptr;
  g_object_get(element, "device", &current, nullptr);
  bool same = device == (current ? current : "");
  g_free(current);
  if (same) return;
  // pulsesrc and pulsesink move a running stream to the new device.
  g_object_set(element, "device", device.empty() ? nullptr : device.c_str(), nullptr);
  g_message("webrtc: call %u: %s now on %s", id_,
            element == playback_.speaker() ? "speaker" : "microphone",
            device.empty() ? "the default device" : device.c_str());
}

void PeerConnection::audio_lost(GstElement* element) {
  // Errors of an element being reopened, or closed for it, are expected.
  if (failed_ || reopens_in_flight_ > 0) return;
  if (element == playback_.speaker()) speaker_lost_ = true;
  else microphone_lost_ = true;
  if (reopen_timer_) return;
  g_warning("webrtc: call %u lost its %s; opening it again", id_,
            element == playback_.speaker() ? "speaker" : "microphone");
  reopen_tries_ = 0;
  auto* weak = new std::weak_ptr<PeerConnection>(weak_from_this());
  reopen_timer_ = SourceId(g_timeout_add_full(
      G_PRIORITY_DEFAULT, reopen_interval_ms,
      [](gpointer d) -> gboolean {
        auto pc = static_cast<std::weak_ptr<PeerConnection>*>(d)->lock();
        if (!pc) return G_SOURCE_REMOVE;
        bool done = false;
        guarded("reopening the call's audio", [&] { done = pc->reopen_audio(); });
        if (!done) return G_SOURCE_CONTINUE;
        pc->reopen_timer_.release();
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer d) { delete static_cast<std::weak_ptr<PeerConnection>*>(d); }));
}

// One attempt; true when there is nothing more to try.
bool PeerConnection::reopen_audio() {
  auto reopen = [this](GstElement* element, bool& lost) {
    if (!lost || !element) return;
    if (element == playback_.speaker()) playback_.set_speaker_closed(true);
    gst_element_set_state(element, GST_STATE_NULL);
    // The chosen device may be the one that went away: the server's default
    // first, and the owner moves the call to the chosen one when it is back.
    g_object_set(element, "device", nullptr, nullptr);
    lost = !gst_element_sync_state_with_parent(element) ||
           gst_element_get_state(element, nullptr, nullptr, 0) == GST_STATE_CHANGE_FAILURE;
    if (element == playback_.speaker() && !lost) playback_.set_speaker_closed(false);
  };
  reopen(send_.microphone(), microphone_lost_);
  reopen(playback_.speaker(), speaker_lost_);
  // The bus delivers in order: errors that closing and opening posted come
  // before this mark, and are not taken for a new loss.
  ++reopens_in_flight_;
  gst_element_post_message(pipeline_.get(),
                           gst_message_new_application(GST_OBJECT(pipeline_.get()),
                                                       gst_structure_new_empty(reopened_name)));
  if (!microphone_lost_ && !speaker_lost_) {
    g_message("webrtc: call %u has its audio back", id_);
    if (audio_back_) audio_back_();
    return true;
  }
  if (++reopen_tries_ < reopen_tries) return false;
  fail(microphone_lost_ && speaker_lost_ ? "Sound server unavailable"
       : microphone_lost_               ? "Microphone unavailable"
                                        : "Speaker unavailable");
  return true;
}

void PeerConnection::on_reopen_mark(GstMessage* message) {
  const GstStructure* s = gst_message_get_structure(message);
  if (s && gst_structure_has_name(s, reopened_name) && reopens_in_flight_ > 0) --reopens_in_flight_;
}

void PeerConnection::fail(const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  g_warning("webrtc: call %u cannot go on: %s", id_, reason.c_str());
  emit_event("mediafailure", [&](JsonBuilder* b) {
    json_builder_set_member_name(b, "reason");
    json_builder_add_string_value(b, reason.c_str());
  });
}

}  // namespace corvane
