// The send branch of a call, in two halves with named elements. The capture
// half (microphone, echo canceller, mute) lives as long as the call; the codec
// half (encoder, payloader, DTMF) is made for the negotiated codec and is
// replaced when a renegotiation changes it. Building makes and configures the
// elements; linking puts them into the pipeline and joins them. SendBranch
// owns one call's halves, its DTMF and the echo probe that its canceller
// reads the far end from.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gst_helpers.h"
#include "sdp_edit.h"

namespace corvane {

struct CaptureChain {
  GstElement* source = nullptr;          // the microphone (pulsesrc)
  GstElement* convert = nullptr;
  GstElement* resample = nullptr;
  GstElement* dsp_format = nullptr;      // what the echo canceller works in
  GstElement* echo_canceller = nullptr;  // webrtcdsp, with its probe on the playback path
  GstElement* volume = nullptr;          // mute and hold

  // Makes the elements; false (and nothing kept) when one is missing.
  bool build(const std::string& probe_name);
  std::vector<GstElement*> elements() const;
  GstElement* last() const { return volume; }
};

struct CodecChain {
  GstElement* convert = nullptr;
  GstElement* resample = nullptr;
  GstElement* rate = nullptr;  // G.711 only: down to 8000 Hz
  GstElement* encoder = nullptr;
  GstElement* payloader = nullptr;
  GstElement* dtmf_mux = nullptr;     // digits are started through it
  GstElement* queue = nullptr;
  GstElement* dtmf_source = nullptr;  // only when the peer takes telephone-event

  bool build(const sdp::AudioCodec& codec);
  // In order from the capture half to webrtcbin; the DTMF source is apart.
  std::vector<GstElement*> chain() const;
  GstElement* first() const { return convert; }
  GstElement* last() const { return queue; }
};

// Adds elements to bin and links them in order; false when a link fails.
bool add_and_link(GstBin* bin, const std::vector<GstElement*>& elements);
// Adds the codec half (and its DTMF source) to bin, links it in order, and
// its end to target; false when a link fails.
bool add_and_link(GstBin* bin, CodecChain& codec, GstPad* target);
// Brings the elements to the bin's state, from the last (downstream) to the
// first, so that nothing pushes into an element that is not running yet.
// False when one of them cannot start.
bool start_downstream_first(const CodecChain& codec);
bool start_downstream_first(const std::vector<GstElement*>& elements);

// Takes the codec half `old` out of bin (stopped, unlinked, removed) and puts
// `next` in its place between `from` and target, started. Call it while
// nothing flows out of `from`. False when a link fails or an element cannot
// start.
bool swap_codec_chain(GstBin* bin, GstElement* from, const CodecChain& old, CodecChain& next,
                      GstPad* target);

// The send branch of one call: made with the call, linked to webrtcbin's send
// pad once the first negotiation is done, its codec half replaced when a
// renegotiation changes the codec. Lives on the main thread; webrtcbin's
// threads hand it the send pad, and the microphone's thread only posts work.
class SendBranch {
 public:
  // What the send branch tells its connection, on the main thread.
  struct Hooks {
    std::function<void(const std::string& reason)> fail;
    // The microphone cannot open: treated as one lost mid-call.
    std::function<void(GstElement* microphone)> microphone_lost;
  };

  SendBranch() = default;
  // Releases, with the pipeline stopped: the digit's timer, the swap and
  // end-of-stream probes, the codec half that never went in, the send pad,
  // then both halves and the echo probe from the pipeline.
  ~SendBranch();
  SendBranch(const SendBranch&) = delete;
  SendBranch& operator=(const SendBranch&) = delete;

  // Makes the echo probe that playback puts before the speaker; its name is
  // the call's own. pipeline outlives this object; self must expire with the
  // connection.
  bool build(GstBin* pipeline, std::uint32_t call, std::weak_ptr<SendBranch> self, Hooks hooks,
             std::string& error);
  GstElement* echo_probe() const { return echo_probe_.get(); }

  // webrtcbin's send pad, from its streaming thread; false when one came
  // before.
  bool take_pad(GstPad* pad);
  // Lets go of the send pad when the call moves to a new transport: the
  // coded audio is dropped at the codec half's end until link() joins it to
  // the new transport's send pad. idle runs on the main thread once no
  // buffer is on its way into the old transport any more: stopping it
  // earlier would hand the codec half a flushing return, which stops its
  // thread, and the microphone's with it, for the rest of the call.
  void detach(std::function<void()> idle);
  bool has_pad();
  bool linked() const { return send_linked_; }
  // The branch could not be built, linked or started: nothing goes out, and
  // the call was told to end with "Call audio failed".
  bool failed() const { return failed_; }
  // Builds both halves for codec and links them to the send pad, muted or
  // not; once linked and detached, joins the codec half to the send pad
  // taken since. A failure is reported through the hooks.
  void link(const sdp::AudioCodec& codec, const std::string& microphone, bool muted);
  // Builds a codec half for codec and swaps it in once the microphone's data
  // pauses.
  void replace_codec_chain(const sdp::AudioCodec& codec);
  // Whether the send pad has seen codec's caps (true while nothing is
  // linked, false while a new codec half waits).
  bool sending_codec(const std::optional<sdp::AudioCodec>& codec);
  void mute(bool muted);
  GstElement* microphone() const { return capture_.source; }

  bool dtmf(char tone, int duration_ms, std::string& error);
  void stop_tone();

 private:
  void finish_codec_swap();
  // A branch that sends nothing leaves a call that looks connected and is
  // silent: it ends, as for a lost device.
  void fail(const char* why);
  void drop_next_coding();
  void never_ends(GstElement* source);
  bool send_dtmf_event(GstStructure* event);  // takes the structure
  PadPtr send_pad();  // empty when there is none

  GstBin* pipeline_ = nullptr;  // the connection's
  std::weak_ptr<SendBranch> self_;
  Hooks hooks_;
  std::string probe_name_;
  ElementPtr echo_probe_;  // playback links it
  CaptureChain capture_;  // elements owned by pipeline_, once linked
  CodecChain coding_;     // elements owned by pipeline_, once linked
  // A codec half waiting for the microphone's data to pause before it takes
  // the place of coding_; not yet in the pipeline.
  std::optional<CodecChain> next_coding_;
  PadProbe swap_probe_;    // on capture_.last()'s source pad
  PadProbe end_of_stream_;  // on the microphone's source pad
  PadProbe detached_;       // on coding_.last()'s source pad, while it has no send pad
  bool send_linked_ = false;
  bool failed_ = false;
  SourceId tone_timer_;
  bool tone_on_ = false;
  std::mutex pad_lock_;         // guards send_pad_: set from webrtcbin's thread
  PadPtr send_pad_;
};

}  // namespace corvane
