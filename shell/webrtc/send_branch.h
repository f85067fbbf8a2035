// The send branch of a call, in two halves with named elements. The capture
// half (microphone, echo canceller, mute) lives as long as the call; the codec
// half (encoder, payloader, DTMF) is made for the negotiated codec and is
// replaced when a renegotiation changes it. Building makes and configures the
// elements; linking puts them into the pipeline and joins them.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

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

}  // namespace corvane
