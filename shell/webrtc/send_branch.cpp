#include "send_branch.h"

#include <gst/rtp/gstrtpbuffer.h>

#include "dtmf_event.h"
#include "gst_helpers.h"

namespace corvane {
namespace {

// Makes each (factory, slot) pair; on any missing factory, unrefs what was
// made and leaves every slot empty.
bool make_all(std::initializer_list<std::pair<const char*, GstElement**>> parts) {
  bool complete = true;
  for (auto [factory, slot] : parts) {
    *slot = factory ? gst_element_factory_make(factory, nullptr) : nullptr;
    if (factory && !*slot) complete = false;
  }
  if (complete) return true;
  for (auto [factory, slot] : parts) {
    if (*slot) gst_object_unref(*slot);
    *slot = nullptr;
  }
  return false;
}

void set_caps(GstElement* filter, const char* text) {
  auto caps = CapsPtr::adopt(gst_caps_from_string(text));
  g_object_set(filter, "caps", caps.get(), nullptr);
}

// webrtcbin holds every outgoing packet until the clock reaches its capture
// time plus the send branch's latency, which keeps the packets evenly spaced
// for the far end's jitter buffer. How long that hold is comes from latency
// queries, answered in CodecChain::build on both sides of the mixer.
//
// The hold is the microphone's and the encoder's latency, but never below
// 20 ms: 10 ms Opus packets reach webrtcbin some 11 ms after capture, and on
// a loaded machine one in forty still comes after 20 ms. A packet that comes
// after its time goes out late and off the beat, and the far end's jitter
// buffer grows to cover it.
constexpr GstClockTime least_send_hold = 20 * GST_MSECOND;

struct EventClock {
  int source_rate;  // what rtpdtmfsrc counts in: the codec's rate
  int peer_rate;    // what the peer's telephone-event runs at
};

GstPadProbeReturn rescale_event_cb(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* clock = static_cast<const EventClock*>(data);
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) {
    dtmf::rescale_duration(static_cast<std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                           gst_rtp_buffer_get_payload_len(&rtp), clock->source_rate,
                           clock->peer_rate);
    gst_rtp_buffer_unmap(&rtp);
  }
  return GST_PAD_PROBE_OK;
}

// rtpdtmfmux makes all its inputs run at one clock rate, the codec's, so
// rtpdtmfsrc must count at that rate too (at 8000 beside Opus it stops at the
// first digit with not-negotiated). Desk phones and most PBXs take
// telephone-event only at 8000 next to Opus, and read each event's duration
// in those units: the events' durations are rescaled as they leave the
// source. The probe belongs to the source's pad and goes with it.
void count_events_for_peer(GstElement* dtmf_source, const sdp::AudioCodec& codec) {
  if (codec.dtmf_clock_rate <= 0 || codec.dtmf_clock_rate == codec.clock_rate) return;
  auto src = PadPtr::adopt(gst_element_get_static_pad(dtmf_source, "src"));
  gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, rescale_event_cb,
                    new EventClock{codec.clock_rate, codec.dtmf_clock_rate},
                    [](gpointer data) { delete static_cast<EventClock*>(data); });
}

}  // namespace

bool CaptureChain::build(const std::string& probe_name) {
  if (!make_all({{"pulsesrc", &source},
                 {"audioconvert", &convert},
                 {"audioresample", &resample},
                 {"capsfilter", &dsp_format},
                 {"webrtcdsp", &echo_canceller},
                 {"volume", &volume}}))
    return false;
  // Named so that the desktop's sound settings show which program it is.
  // A short capture buffer: the default 200 ms sits straight in the
  // mouth-to-ear delay.
  g_object_set(source, "client-name", "Corvane call", "buffer-time", G_GINT64_CONSTANT(40000),
               "latency-time", G_GINT64_CONSTANT(10000), nullptr);
  set_media_role(source, "phone");
  set_caps(dsp_format, "audio/x-raw,format=S16LE,rate=48000,channels=1");
  // The canceller's plain filter, and no gain control: on a laptop's echo
  // path (the speaker 6 dB down at the microphone) the extended filter moved
  // its own alignment some 13 s into most calls and the far end then heard
  // itself back nearly as loud as the microphone did, and the gain control
  // made that come back sooner and more often. Without both the echo stays
  // 45 dB down for the whole call; the level is left to the system's
  // microphone volume, as the desktop's sound settings set it.
  g_object_set(echo_canceller, "probe", probe_name.c_str(), "extended-filter", FALSE,
               "gain-control", FALSE, nullptr);
  return true;
}

std::vector<GstElement*> CaptureChain::elements() const {
  return {source, convert, resample, dsp_format, echo_canceller, volume};
}

bool CodecChain::build(const sdp::AudioCodec& codec) {
  bool opus = codec.name == "OPUS";
  bool pcmu = codec.name == "PCMU";
  bool dtmf = codec.dtmf_payload >= 0;
  if (!make_all({{"audioconvert", &convert},
                 {"audioresample", &resample},
                 {opus ? nullptr : "capsfilter", &rate},
                 {opus ? "opusenc" : pcmu ? "mulawenc" : "alawenc", &encoder},
                 {opus ? "rtpopuspay" : pcmu ? "rtppcmupay" : "rtppcmapay", &payloader},
                 {"rtpdtmfmux", &dtmf_mux},
                 {"queue", &queue},
                 {dtmf ? "rtpdtmfsrc" : nullptr, &dtmf_source}}))
    return false;
  if (opus) {
    gst_util_set_object_arg(G_OBJECT(encoder), "audio-type", "voice");
    // Complexity 9, as browsers encode voice: the top step costs time for
    // no audible gain.
    g_object_set(encoder, "complexity", 9, nullptr);
    // 10 ms frames: a packet is ready once one 10 ms block of the
    // microphone is encoded, and webrtcbin's hold (see least_send_hold) is
    // 20 ms after capture instead of 40. With 20 ms frames, packets were
    // ready some 23 ms after capture, too close to a hold of 30 ms: on a
    // loaded machine a third of them came late.
    gst_util_set_object_arg(G_OBJECT(encoder), "frame-size", "10");
  }
  else set_caps(rate, "audio/x-raw,rate=8000,channels=1");
  // RTP time from the running time, the way rtpdtmfsrc stamps its events, so
  // that a digit starts on the very sample where the last audio packet ended.
  // Counted in samples (the default), the audio's RTP clock wanders off the
  // running time (tens of milliseconds within seconds on a loaded machine).
  g_object_set(payloader, "pt", static_cast<guint>(codec.payload), "perfect-rtptime", FALSE,
               nullptr);
  if (dtmf_source) {
    // Events go out with the audio's SSRC; three end packets as RFC 4733
    // asks.
    g_object_set(dtmf_source, "pt", static_cast<guint>(codec.dtmf_payload), "clock-rate",
                 static_cast<guint>(codec.clock_rate), "packet-redundancy", 3u, nullptr);
    count_events_for_peer(dtmf_source, codec);
    // rtpdtmfsrc answers with its packet time (40 ms), and the mixer passes
    // on the largest of its inputs, so audio encoded some 11 ms after capture
    // waited until 40 ms. rtpdtmfsrc itself sends each packet when the clock
    // reaches it and needs no share of the hold.
    rewrite_latency_answers(dtmf_source, [](GstClockTime& min, GstClockTime&) { min = 0; });
  }
  rewrite_latency_answers(queue, [](GstClockTime& min, GstClockTime& max) {
    if (min < least_send_hold) min = least_send_hold;
    if (GST_CLOCK_TIME_IS_VALID(max) && max < min) max = min;
  });
  return true;
}

std::vector<GstElement*> CodecChain::chain() const {
  std::vector<GstElement*> out = {convert, resample};
  if (rate) out.push_back(rate);
  for (GstElement* e : {encoder, payloader, dtmf_mux, queue}) out.push_back(e);
  return out;
}

bool add_and_link(GstBin* bin, const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) gst_bin_add(bin, e);
  bool linked = true;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i)
    linked = linked && gst_element_link(elements[i], elements[i + 1]);
  return linked;
}

bool add_and_link(GstBin* bin, CodecChain& codec, GstPad* target) {
  bool linked = add_and_link(bin, codec.chain());
  auto out = PadPtr::adopt(gst_element_get_static_pad(codec.last(), "src"));
  linked = linked && gst_pad_link(out.get(), target) == GST_PAD_LINK_OK;
  if (codec.dtmf_source) {
    gst_bin_add(bin, codec.dtmf_source);
    auto src = PadPtr::adopt(gst_element_get_static_pad(codec.dtmf_source, "src"));
    auto sink = PadPtr::adopt(gst_element_request_pad_simple(codec.dtmf_mux, "priority_sink_%u"));
    linked = linked && sink && gst_pad_link(src.get(), sink.get()) == GST_PAD_LINK_OK;
  }
  return linked;
}

bool start_downstream_first(const CodecChain& codec) {
  // The DTMF source negotiates as soon as it starts: the mixer must run by
  // then, and the microphone not yet, since the mixer hands webrtcbin the
  // caps of whichever input spoke last, and webrtcbin builds later offers
  // from those.
  auto chain = codec.chain();
  bool started = true;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    started = gst_element_sync_state_with_parent(*it) && started;
    if (*it == codec.dtmf_mux && codec.dtmf_source)
      started = gst_element_sync_state_with_parent(codec.dtmf_source) && started;
  }
  return started;
}

bool start_downstream_first(const std::vector<GstElement*>& elements) {
  bool started = true;
  for (auto it = elements.rbegin(); it != elements.rend(); ++it)
    started = gst_element_sync_state_with_parent(*it) && started;
  return started;
}

bool swap_codec_chain(GstBin* bin, GstElement* from, const CodecChain& old, CodecChain& next,
                      GstPad* target) {
  gst_element_unlink(from, old.first());
  auto out = PadPtr::adopt(gst_element_get_static_pad(old.last(), "src"));
  gst_pad_unlink(out.get(), target);
  out.reset();
  auto elements = old.chain();
  if (old.dtmf_source) elements.push_back(old.dtmf_source);
  for (GstElement* e : elements) {
    gst_element_set_state(e, GST_STATE_NULL);
    gst_bin_remove(bin, e);
  }
  bool linked = add_and_link(bin, next, target);
  linked = linked && gst_element_link(from, next.first());
  return start_downstream_first(next) && linked;
}

bool SendBranch::build(GstBin* pipeline, std::uint32_t call, std::weak_ptr<SendBranch> self,
                       Hooks hooks, std::string& error) {
  pipeline_ = pipeline;
  self_ = std::move(self);
  hooks_ = std::move(hooks);
  // The echo canceller finds its probe by name when it starts, so the probe
  // is made with the call and its name is the call's own.
  probe_name_ = "corvane-echo-probe-" + std::to_string(call);
  echo_probe_ = take_floating(gst_element_factory_make("webrtcechoprobe", probe_name_.c_str()));
  if (!echo_probe_) {
    error = "a GStreamer element is missing (webrtcbin, level, webrtcechoprobe or pulsesink)";
    return false;
  }
  return true;
}

SendBranch::~SendBranch() {
  tone_timer_.reset();
  swap_probe_.remove();
  end_of_stream_.remove();
  detached_.remove();
  drop_next_coding();
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    send_pad_.reset();
  }
  if (pipeline_) {
    auto coding = coding_.chain();
    coding.push_back(coding_.dtmf_source);
    remove_from_bin(pipeline_, coding);
    remove_from_bin(pipeline_, capture_.elements());
    remove_from_bin(pipeline_, {echo_probe_.get()});
  }
  echo_probe_.reset();
}

bool SendBranch::take_pad(GstPad* pad) {
  std::lock_guard<std::mutex> lock(pad_lock_);
  if (send_pad_) return false;
  send_pad_ = PadPtr::ref(pad);
  return true;
}

void SendBranch::detach(std::function<void()> idle) {
  PadPtr old;
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    std::swap(old, send_pad_);
  }
  if (!old || !send_linked_ || !coding_.last() || detached_) {
    old.reset();
    return idle();
  }
  auto out = PadPtr::adopt(gst_element_get_static_pad(coding_.last(), "src"));
  // Dropped before they look for a peer: an unlinked pad would stop the
  // queue's thread with not-linked, and the call with it.
  detached_ = PadProbe(
      out.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
  gst_pad_unlink(out.get(), old.get());
  old.reset();
  // A buffer that was already past the probe is still inside the old
  // transport; the pad is idle once it is back. The probe removes itself;
  // when the pipeline stops first, idle is dropped unrun.
  gst_pad_add_probe(
      out.get(), GST_PAD_PROBE_TYPE_IDLE,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        run_on_main(*static_cast<std::function<void()>*>(data));
        return GST_PAD_PROBE_REMOVE;
      },
      new std::function<void()>(std::move(idle)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool SendBranch::has_pad() {
  std::lock_guard<std::mutex> lock(pad_lock_);
  return static_cast<bool>(send_pad_);
}

PadPtr SendBranch::send_pad() {
  std::lock_guard<std::mutex> lock(pad_lock_);
  return PadPtr::ref(send_pad_.get());
}

void SendBranch::link(const sdp::AudioCodec& codec, const std::string& microphone, bool muted) {
  PadPtr target = send_pad();
  if (send_linked_ && target && detached_) {
    // The sticky caps and segment follow to the new pad with the next buffer.
    auto out = PadPtr::adopt(gst_element_get_static_pad(coding_.last(), "src"));
    bool joined = GST_PAD_LINK_SUCCESSFUL(gst_pad_link(out.get(), target.get()));
    out.reset();
    target.reset();
    detached_.remove();
    if (!joined) fail("the new transport refused the coded audio");
    return;
  }
  if (send_linked_ || failed_ || !target) return;
  send_linked_ = true;
  CaptureChain capture;
  CodecChain coding;
  if (!capture.build(probe_name_) || !coding.build(codec)) {
    for (GstElement* e : capture.elements())
      if (e) gst_object_unref(e);
    target.reset();
    return fail("a GStreamer element of the send branch is missing");
  }
  if (!microphone.empty()) g_object_set(capture.source, "device", microphone.c_str(), nullptr);
  never_ends(capture.source);
  bool linked = add_and_link(pipeline_, coding, target.get());
  target.reset();
  linked = add_and_link(pipeline_, capture.elements()) && linked;
  linked = linked && gst_element_link(capture.last(), coding.first());
  capture_ = capture;
  coding_ = coding;
  bool started = start_downstream_first(coding_);
  if (!start_downstream_first(capture_.elements())) {
    // A microphone that cannot open now is treated as one lost mid-call.
    if (gst_element_get_state(capture_.source, nullptr, nullptr, 0) == GST_STATE_CHANGE_FAILURE)
      hooks_.microphone_lost(capture_.source);
    else
      started = false;
  }
  mute(muted);
  if (!linked) fail("the send branch cannot be linked to the call");
  else if (!started) fail("the send branch cannot start");
}

void SendBranch::fail(const char* why) {
  if (failed_) return;
  failed_ = true;
  g_warning("webrtc: %s; the far end will not hear us", why);
  hooks_.fail("Call audio failed");
}

void SendBranch::mute(bool muted) {
  if (capture_.volume) g_object_set(capture_.volume, "mute", muted, nullptr);
}

// A microphone that fails ends its stream: the source sends EOS downstream,
// and a send path that saw EOS takes no more audio, so the far end would not
// hear us again even once the microphone is reopened. The call's capture
// never ends while the call runs: the EOS stops here.
void SendBranch::never_ends(GstElement* source) {
  auto pad = PadPtr::adopt(gst_element_get_static_pad(source, "src"));
  end_of_stream_ = PadProbe(
      pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
        return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP
                                                                                : GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
}

void SendBranch::replace_codec_chain(const sdp::AudioCodec& codec) {
  CodecChain next;
  if (!next.build(codec)) {
    std::string why = "a GStreamer element for " + codec.name + " is missing";
    return fail(why.c_str());
  }
  drop_next_coding();
  next_coding_ = next;
  if (swap_probe_) return;
  // Swapped on the main thread while the microphone's thread waits at the
  // capture half's end, so that no buffer meets a half-removed encoder.
  auto pad = PadPtr::adopt(gst_element_get_static_pad(capture_.last(), "src"));
  auto* weak = new std::weak_ptr<SendBranch>(self_);
  swap_probe_ = PadProbe(
      pad.get(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
        // Never lock the connection here: the microphone's thread would then
        // share its ownership, and could be the one to destroy it.
        post_to<SendBranch>(*static_cast<std::weak_ptr<SendBranch>*>(d),
                            [](SendBranch& send) { send.finish_codec_swap(); });
        return GST_PAD_PROBE_OK;
      },
      weak, [](gpointer d) { delete static_cast<std::weak_ptr<SendBranch>*>(d); });
}

void SendBranch::finish_codec_swap() {
  if (!swap_probe_) return;  // already done by an earlier call
  PadPtr target = send_pad();
  if (next_coding_ && target) {
    bool linked = swap_codec_chain(pipeline_, capture_.last(), coding_, *next_coding_, target.get());
    coding_ = *next_coding_;
    next_coding_.reset();
    if (!linked) fail("the new encoder did not start");
  }
  target.reset();
  swap_probe_.remove();
}

void SendBranch::drop_next_coding() {
  if (!next_coding_) return;
  for (GstElement* e : next_coding_->chain()) gst_object_unref(e);
  if (next_coding_->dtmf_source) gst_object_unref(next_coding_->dtmf_source);
  next_coding_.reset();
}

bool SendBranch::sending_codec(const std::optional<sdp::AudioCodec>& codec) {
  if (next_coding_) return false;
  if (!send_linked_ || !codec) return true;
  PadPtr pad = send_pad();
  if (!pad) return true;
  auto caps = CapsPtr::adopt(gst_pad_get_current_caps(pad.get()));
  pad.reset();
  bool ok = false;
  for (guint i = 0; caps && i < gst_caps_get_size(caps.get()); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), i);
    int pt = -1;
    ok = ok || (gst_structure_get_int(s, "payload", &pt) && pt == codec->payload);
  }
  return ok;
}

}  // namespace corvane
