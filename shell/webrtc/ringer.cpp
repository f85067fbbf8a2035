#include "ringer.h"

#include <array>

#include "gst_helpers.h"
#include "ring_tone.h"

namespace corvane {
namespace {

constexpr int rate = 48000;
// Pushed in small chunks, so that little is queued ahead of the sink.
constexpr int chunk_ms = 20;
constexpr gsize chunk_bytes = rate / 1000 * chunk_ms * sizeof(std::int16_t);

GstElement* make(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (!e) g_warning("webrtc: the ring needs the GStreamer element %s", factory);
  return e;
}

// The ring's elements, from the tone to the speaker, by name.
struct RingChain {
  GstElement* source = nullptr;  // appsrc: one period of the cadence, pushed in chunks
  GstElement* convert = nullptr;
  GstElement* resample = nullptr;
  GstElement* sink = nullptr;  // pulsesink on the ring device

  // Makes the elements; false (and nothing kept) when one is missing.
  bool build() {
    source = make("appsrc");
    convert = make("audioconvert");
    resample = make("audioresample");
    sink = make("pulsesink");
    if (source && convert && resample && sink) return true;
    for (GstElement* e : in_order())
      if (e) gst_object_unref(gst_object_ref_sink(e));
    *this = RingChain{};
    return false;
  }

  std::array<GstElement*, 4> in_order() const { return {source, convert, resample, sink}; }
};

}  // namespace

Ringer::~Ringer() {
  bus_watch_.reset();
  if (pipeline_) {
    g_signal_handlers_disconnect_by_data(source_, this);
    // The program or the page is going: this waits for a stop still under
    // way on its worker, which holds its own reference to the pipeline.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    pipeline_.reset();
  }
  period_.reset();
}

bool Ringer::build() {
  RingChain chain;
  if (!chain.build()) return false;
  pipeline_ = take_floating(gst_pipeline_new("corvane-ring"));
  for (GstElement* e : chain.in_order()) gst_bin_add(GST_BIN(pipeline_.get()), e);
  source_ = chain.source;
  sink_ = chain.sink;
  if (!gst_element_link_many(chain.source, chain.convert, chain.resample, chain.sink, nullptr)) {
    g_warning("webrtc: the ring's pipeline cannot be linked");
    pipeline_.reset();
    return false;
  }
  auto caps = CapsPtr::adopt(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT,
                                                 rate, "channels", G_TYPE_INT, 1, "layout", G_TYPE_STRING,
                                                 "interleaved", nullptr));
  g_object_set(source_, "caps", caps.get(), "format", GST_FORMAT_TIME, "max-bytes", guint64{4 * chunk_bytes},
               nullptr);
  g_object_set(sink_, "client-name", "Corvane ring", nullptr);
  set_media_role(sink_, "event");
  g_signal_connect(source_, "need-data", G_CALLBACK(need_data_cb), this);

  auto samples = ring::render_period(rate);
  period_ = BufferPtr::adopt(gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(std::int16_t)));

  bus_watch_ = watch_bus(pipeline_.get(), on_bus_cb, this);
  return true;
}

bool Ringer::start(const std::string& device) {
  if (ringing_) {
    use_device(device);
    return true;
  }
  if (!pipeline_ && !build()) return false;
  ringing_ = true;
  if (stopping_) {
    wanted_device_ = device;
    return true;
  }
  return begin(device);
}

// Plays from the start of the cadence on device, or on the default device
// when that one does not open.
bool Ringer::begin(const std::string& device) {
  if (play_on(device)) return true;
  if (!device.empty() && play_on("")) {
    g_message("webrtc: the ring device %s does not open; ringing on the default device", device.c_str());
    return true;
  }
  lost("the sound server takes no playback");
  return false;
}

void Ringer::stop() {
  if (!ringing_) return;
  ringing_ = false;
  stop_pipeline();
}

// Stopped, not paused: the sound server drops the stream, and the ring ends
// at once instead of after what it had buffered. The page stops the ring when
// a call is answered and when it reloads, both on the main thread, which must
// not wait for the sound server.
void Ringer::stop_pipeline() {
  if (stopping_) return;
  stopping_ = true;
  std::weak_ptr<Ringer*> weak = self_;
  stop_off_main(pipeline_.get(), "the ring", [weak] {
    auto self = weak.lock();
    if (!self) return;
    Ringer& ringer = **self;
    ringer.stopping_ = false;
    if (ringer.ringing_) ringer.begin(ringer.wanted_device_);
  });
}

void Ringer::use_device(const std::string& device) {
  if (!ringing_) return;
  if (stopping_) {
    wanted_device_ = device;
    return;
  }
  if (device == device_) return;
  // pulsesink moves its running stream to the new device.
  device_ = device;
  g_object_set(sink_, "device", device.empty() ? nullptr : device.c_str(), nullptr);
  g_message("webrtc: the ring now plays on %s", device.empty() ? "the default device" : device.c_str());
}

// From the start of the cadence. Stopping the pipeline also empties its
// bus, so errors of an earlier attempt are not taken for this one's.
bool Ringer::play_on(const std::string& device) {
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  next_chunk_ = 0;
  device_ = device;
  g_object_set(sink_, "device", device.empty() ? nullptr : device.c_str(), nullptr);
  return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void Ringer::lost(const char* why) {
  ringing_ = false;
  stop_pipeline();
  g_warning("webrtc: the ring stops: %s", why);
}

void Ringer::need_data_cb(GstElement* source, guint, gpointer data) {
  auto* self = static_cast<Ringer*>(data);
  constexpr std::uint64_t chunks = ring::period_ms() / chunk_ms;
  std::uint64_t n = self->next_chunk_++;
  auto chunk = BufferPtr::adopt(gst_buffer_copy_region(self->period_.get(), GST_BUFFER_COPY_MEMORY,
                                                      (n % chunks) * chunk_bytes, chunk_bytes));
  GST_BUFFER_PTS(chunk.get()) = n * chunk_ms * GST_MSECOND;
  GST_BUFFER_DURATION(chunk.get()) = chunk_ms * GST_MSECOND;
  GstFlowReturn ret = GST_FLOW_OK;
  // push-buffer takes a reference of its own.
  g_signal_emit_by_name(source, "push-buffer", chunk.get(), &ret);
}

// A ring device that goes away, or fails to open, rings on the default
// device instead; the choice itself is kept by the owner, which moves the
// ring back when the device returns. When the default fails too the ring
// stops: the call still shows on the screen.
gboolean Ringer::on_bus_cb(GstBus*, GstMessage* message, gpointer data) {
  auto* self = static_cast<Ringer*>(data);
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR || !self->ringing_) return G_SOURCE_CONTINUE;
  guarded("the ring's error", [&] {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    if (!self->device_.empty()) {
      g_message("webrtc: the ring device %s failed (%s); ringing on the default device", self->device_.c_str(),
                why.c_str());
      if (self->play_on("")) return;
    }
    self->lost(why.c_str());
  });
  return G_SOURCE_CONTINUE;
}

}  // namespace corvane
