// The send branch's digits: RFC 4733 events through the codec half's mixer,
// one at a time, each ended by its own timer.
#include "send_branch.h"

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

bool SendBranch::dtmf(char tone, int duration_ms, std::string& error) {
  int number = dtmf_number(tone);
  if (number < 0) {
    error = "not a DTMF tone";
    return false;
  }
  if (failed_) {
    // Not the peer's doing: nothing of ours goes out.
    error = "the call's audio failed";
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
  auto* weak = new std::weak_ptr<SendBranch>(self_);
  tone_timer_ = SourceId(g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(duration_ms),
      [](gpointer d) -> gboolean {
        if (auto send = static_cast<std::weak_ptr<SendBranch>*>(d)->lock()) {
          send->tone_timer_.release();
          send->stop_tone();
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer d) { delete static_cast<std::weak_ptr<SendBranch>*>(d); }));
  tone_on_ = true;
  return true;
}

void SendBranch::stop_tone() {
  tone_timer_.reset();
  if (!tone_on_ || !coding_.dtmf_source) return;
  tone_on_ = false;
  send_dtmf_event(gst_structure_new("dtmf-event", "type", G_TYPE_INT, 1, "start", G_TYPE_BOOLEAN,
                                    FALSE, nullptr));
}

bool SendBranch::send_dtmf_event(GstStructure* event) {
  // Up through the mixer, never straight into rtpdtmfsrc: on the way the
  // mixer adds where the last audio packet ended ("last-stop"), and the
  // digit starts there. Sent to rtpdtmfsrc itself, a digit starts at the
  // clock's now, ahead of the audio by the capture's latency: the far end's
  // jitter buffer then waits for audio that the mixer holds back while the
  // digit plays, and no digit is ever heard.
  auto src = PadPtr::adopt(gst_element_get_static_pad(coding_.dtmf_mux, "src"));
  return gst_pad_send_event(src.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, event));
}

}  // namespace corvane
