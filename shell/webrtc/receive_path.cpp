#include "receive_path.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "gst_helpers.h"
#include "jitter_hold.h"

namespace corvane {
namespace {

// The hold a call starts with, before any packet has been seen: the rule
// grows it within half a second of the first late packet.
constexpr int start_hold_ms = 40;
// How often the hold is looked at, and how many of those make the calm
// window: a hold comes down one step only after five seconds in which a step
// less would have left every packet in time, and the next step needs five
// more, so a path that calmed down gets 10 ms back every five seconds.
constexpr guint adapt_interval_ms = 500;
constexpr std::size_t calm_intervals = 10;

constexpr gint64 none_seen = std::numeric_limits<gint64>::min();

// Raises value to at least seen.
void raise_to(std::atomic<gint64>& value, gint64 seen) {
  gint64 now = value.load();
  while (seen > now && !value.compare_exchange_weak(now, seen)) {
  }
}

}  // namespace

struct ReceivePath::Shared {
  GstElement* webrtc = nullptr;  // owned by the pipeline, which outlives this
  GstElement* queue = nullptr;
  std::atomic<gint64> hold_ns{start_hold_ms * GST_MSECOND};
  // How long after its place on the play-out clock the latest decoded audio
  // of the current interval reached the hold: the network's jitter and the
  // time spent decoding, on a loaded machine too.
  std::atomic<gint64> latest_ns{none_seen};
  // Packets that webrtcbin's jitter buffer gave up for lost and that the
  // decoder has yet to make up: it lets each go at the very end of the hold,
  // so their lateness is the hold's own and says nothing of the network.
  std::atomic<int> lost_pending{0};
  std::deque<gint64> intervals;  // main thread: the last intervals' latest

  std::mutex lock;  // guards figures and decoders
  rtc::ReceiveFigures figures;
  std::vector<ElementPtr> decoders;  // the Opus decoders
  std::uint64_t concealed_before = 0;  // by decoders that went

  // Moves the hold: webrtcbin's jitter buffer waits as long for a missing
  // packet as the playback is held, and the pipeline's latency is asked
  // again (the jitter buffer posts it).
  void set_hold(int ms) {
    hold_ns = ms * GST_MSECOND;
    g_object_set(webrtc, "latency", static_cast<guint>(ms), nullptr);
    auto out = PadPtr::adopt(gst_element_get_static_pad(queue, "src"));
    gst_pad_set_offset(out.get(), hold_ns.load());
  }

  void count(GstPad* pad, GstBuffer* buffer) {
    if (!GST_BUFFER_DURATION_IS_VALID(buffer) || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
    auto event = GstMiniPtr<GstEvent>::adopt(gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0));
    if (!event) return;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event.get(), &segment);
    GstClockTime place = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    event.reset();
    GstClockTime now = gst_element_get_current_running_time(queue);
    if (!GST_CLOCK_TIME_IS_VALID(place) || !GST_CLOCK_TIME_IS_VALID(now)) return;
    gint64 lateness = static_cast<gint64>(now) - static_cast<gint64>(place);
    int lost = lost_pending.load();
    bool made_up = lost > 0 && lost_pending.compare_exchange_strong(lost, lost - 1);
    if (!made_up) raise_to(latest_ns, lateness);
    std::uint64_t samples = gst_util_uint64_scale_round(GST_BUFFER_DURATION(buffer), 48000, GST_SECOND);
    double hold_s = static_cast<double>(hold_ns.load()) / GST_SECOND;
    double held_s = std::max(0.0, hold_s - static_cast<double>(lateness) / GST_SECOND);
    std::lock_guard<std::mutex> lock(this->lock);
    figures.jitter_buffer_emitted_count += samples;
    figures.total_samples_received += samples;
    figures.jitter_buffer_delay_s += held_s * static_cast<double>(samples);
    figures.jitter_buffer_target_delay_s += hold_s * static_cast<double>(samples);
  }

  void adapt() {
    intervals.push_back(latest_ns.exchange(none_seen));
    if (intervals.size() > calm_intervals) intervals.pop_front();
    const double hold_ms = static_cast<double>(hold_ns.load()) / GST_MSECOND;
    auto slack = [&](gint64 latest) {
      return latest == none_seen ? std::numeric_limits<double>::infinity()
                                 : hold_ms - static_cast<double>(latest) / GST_MSECOND;
    };
    double recent = slack(intervals.back());
    double calm = std::numeric_limits<double>::quiet_NaN();
    if (intervals.size() == calm_intervals)
      calm = slack(*std::max_element(intervals.begin(), intervals.end()));
    int next = rtc::next_hold_ms(static_cast<int>(hold_ms), recent, calm);
    if (next == static_cast<int>(hold_ms)) return;
    g_debug("webrtc: the far end's audio is now held %d ms (latest packet %.1f ms short of the margin)", next,
            -(recent - rtc::hold_rule.margin_ms));
    set_hold(next);
    // A step down starts a new calm window: one stall on a loaded machine
    // comes every few seconds, and a hold that came down every half second
    // would keep growing back.
    if (next < hold_ms) intervals.clear();
  }
};

void follow_moving_hold(GstElement* speaker) {
  // An audio sink lets timestamps drift up to 40 ms from where it writes,
  // and waits a second before it follows a larger jump, which keeps a
  // slightly uneven stream smooth. When the hold moves, the echo probe hands
  // the canceller the samples at their new times at once; a speaker that
  // went on playing them up to 40 ms away from there (the hold moves in
  // 10 ms steps) would pair the microphone with the wrong far-end audio.
  // Decoded audio comes with contiguous timestamps, so a 5 ms threshold is
  // met only by the hold's own moves, and the speaker follows them at once.
  g_object_set(speaker, "alignment-threshold", static_cast<guint64>(5 * GST_MSECOND), "discont-wait",
               static_cast<guint64>(0), nullptr);
}

ReceivePath::ReceivePath() : shared_(std::make_shared<Shared>()) {}

ReceivePath::~ReceivePath() = default;

void ReceivePath::follow(GstElement* webrtc) {
  shared_->webrtc = webrtc;
  if (shared_->queue) shared_->set_hold(static_cast<int>(shared_->hold_ns.load() / GST_MSECOND));
}

void ReceivePath::hold_playback(GstElement* webrtc, GstElement* queue) {
  // The echo probe hands the canceller, with each 10 ms of microphone, the
  // far end's audio that plays as long after it as the latency upstream of
  // the probe, and it has only what already reached it. Counted from the RTP
  // packets, that latency holds the jitter buffer's: the audio asked for was
  // still in the jitter buffer, the canceller got silence and removed
  // nothing. From the jitter buffer's output on, the running time moves on
  // by the hold and latency answers leave it out, so the speaker plays each
  // sample when it would have, and the probe pairs the microphone with what
  // the speaker plays at the same moment. The hold can then move during the
  // call without the pipeline's latency moving: the speaker follows the new
  // running times, and the probe with it.
  shared_->webrtc = webrtc;
  shared_->queue = queue;
  shared_->set_hold(start_hold_ms);
  auto shared = shared_;
  rewrite_latency_answers(queue, [shared](GstClockTime& min, GstClockTime& max) {
    GstClockTime hold = static_cast<GstClockTime>(shared->hold_ns.load());
    min = min > hold ? min - hold : 0;
    if (GST_CLOCK_TIME_IS_VALID(max)) max = max > hold ? max - hold : 0;
  });

  // Every sample that leaves for the speaker: how late it came, how long it
  // is held, and how long it was meant to be.
  // The probe belongs to the queue's pad and goes with the pipeline.
  auto in = PadPtr::adopt(gst_element_get_static_pad(queue, "sink"));
  gst_pad_add_probe(
      in.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        static_cast<std::shared_ptr<Shared>*>(data)->get()->count(pad, GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<Shared>(shared_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  in.reset();

  adapt_timer_ = SourceId(g_timeout_add_full(
      G_PRIORITY_DEFAULT, adapt_interval_ms,
      [](gpointer data) -> gboolean {
        guarded("the receive path's hold", [&] { static_cast<std::shared_ptr<Shared>*>(data)->get()->adapt(); });
        return G_SOURCE_CONTINUE;
      },
      new std::shared_ptr<Shared>(shared_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }));
}

void ReceivePath::watch_packets(GstPad* pad) {
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_DOWNSTREAM &&
            gst_event_has_name(event, "GstRTPPacketLost"))
          ++static_cast<std::shared_ptr<Shared>*>(data)->get()->lost_pending;
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<Shared>(shared_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
}

void ReceivePath::conceal_losses(GstElement* decodebin) {
  g_signal_connect_data(
      decodebin, "element-added",
      G_CALLBACK(+[](GstBin*, GstElement* element, gpointer data) {
        GstElementFactory* factory = gst_element_get_factory(element);
        if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "opusdec") != 0) return;
        // The jitter buffer tells the decoder of each packet given up for
        // lost; with loss concealment on, Opus fills the gap with sound
        // made from what came before, instead of silence and a click.
        // In-band FEC stays off: opusdec then decodes each packet only once
        // the next one is there, a packet's worth of delay, and with it on
        // the echo test's canceller removed 1-2 dB of the echo instead of
        // 45-60 dB, at a fixed 200 ms hold as well as with the moving one.
        g_object_set(element, "plc", TRUE, nullptr);
        auto* s = static_cast<std::shared_ptr<Shared>*>(data)->get();
        std::lock_guard<std::mutex> lock(s->lock);
        s->decoders.push_back(ElementPtr::ref(element));
      }),
      new std::shared_ptr<Shared>(shared_),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); },
      static_cast<GConnectFlags>(0));
}

namespace {

std::uint64_t concealed_by(GstElement* opus_decoder) {
  GstStructure* stats = nullptr;
  g_object_get(opus_decoder, "stats", &stats, nullptr);
  guint64 made_up = 0;
  if (stats) gst_structure_get_uint64(stats, "plc-num-samples", &made_up);
  if (stats) gst_structure_free(stats);
  return made_up;
}

}  // namespace

void ReceivePath::forget(GstElement* decodebin) {
  std::lock_guard<std::mutex> lock(shared_->lock);
  auto& decoders = shared_->decoders;
  for (auto it = decoders.begin(); it != decoders.end();) {
    if (GST_OBJECT_PARENT(it->get()) != GST_OBJECT(decodebin)) {
      ++it;
      continue;
    }
    shared_->concealed_before += concealed_by(it->get());
    it = decoders.erase(it);
  }
}

rtc::ReceiveFigures ReceivePath::figures() const {
  std::lock_guard<std::mutex> lock(shared_->lock);
  rtc::ReceiveFigures out = shared_->figures;
  out.concealed_samples += shared_->concealed_before;
  // Concealed samples are the Opus decoders' own count; G.711 has no
  // concealment, and a lost packet of it is silence.
  for (const ElementPtr& d : shared_->decoders) out.concealed_samples += concealed_by(d.get());
  return out;
}

}  // namespace corvane
