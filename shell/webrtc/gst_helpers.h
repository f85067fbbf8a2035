// Small helpers shared by the native WebRTC code: main-thread hand-off,
// stopping and taking apart, and JSON text for the page. The owners of
// references, probes and watches are base/'s.
#pragma once

#include <gst/gst.h>
#include <json-glib/json-glib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/gst_hooks.h"
#include "base/gst_ptr.h"

namespace corvane {

// Runs fn and keeps any exception from reaching the GLib code that called
// us (a signal handler, a promise, a bus watch): it is logged instead.
void guarded(const char* where, const std::function<void()>& fn) noexcept;

// Queues fn on the default main context. Safe from any thread; fn never lets
// an exception reach GLib.
void run_on_main(std::function<void()> fn);

// Runs work on the main thread with part, unless the connection that owns
// part is gone by then. The parts of a connection hold weak references that
// share the connection's count (see PeerConnection::build), so holding one
// never keeps a connection alive, and locking one is done only on the main
// thread: a streaming thread that shared the ownership could be the one to
// destroy the connection.
template <class Part>
void post_to(const std::weak_ptr<Part>& part, std::function<void(Part&)> work) {
  run_on_main([part, work = std::move(work)]() {
    if (auto owner = part.lock()) work(*owner);
  });
}

// Stops pipeline (to NULL) on a thread of its own, then runs then on the main
// thread. Stopping waits for the sound server to let go of the pipeline's
// streams: one that hangs would freeze the window if the main thread waited.
// A stop still going after limit_s seconds is logged, naming what, and left
// to finish on its own; then runs only once it has.
void stop_off_main(GstElement* pipeline, std::string what, std::function<void()> then,
                   guint limit_s = 5);

// Takes each element that is still in bin out of it, stopped. The bin's
// reference goes with it; whoever holds another keeps the element.
void remove_from_bin(GstBin* bin, const std::vector<GstElement*>& elements);

// Rewrites every latency answer that passes upstream through element's src
// pad: rewrite gets the answer's minimum and maximum (the maximum may be
// GST_CLOCK_TIME_NONE) and changes them in place. The pad owns rewrite.
void rewrite_latency_answers(GstElement* element,
                             std::function<void(GstClockTime& min, GstClockTime& max)> rewrite);

// Tells the sound server what a pulsesrc or pulsesink plays or records, as
// `media.role` in its stream properties ("phone" for a call's microphone and
// speaker, "event" for the ring). PulseAudio and PipeWire act on it: a
// Bluetooth headset moves to its headset profile, music is paused or ducked
// during a call, and the ring is routed as an alert.
void set_media_role(GstElement* pulse_element, const char* role);

// Builds one JSON object with the builder and returns its text.
std::string json_object_text(const std::function<void(JsonBuilder*)>& fill);

// Same, for the usual reply carrying one SDP.
std::string sdp_reply(const std::string& type, const std::string& sdp);

}  // namespace corvane
