// Small helpers shared by the native WebRTC code: main-thread hand-off and
// JSON text for the page.
#pragma once

#include <gst/gst.h>
#include <json-glib/json-glib.h>

#include <functional>
#include <string>

namespace corvane {

// Runs fn and keeps any exception from reaching the GLib code that called
// us (a signal handler, a promise, a bus watch): it is logged instead.
void guarded(const char* where, const std::function<void()>& fn) noexcept;

// Queues fn on the default main context. Safe from any thread; fn never lets
// an exception reach GLib.
void run_on_main(std::function<void()> fn);

// Rewrites every latency answer that passes upstream through element's src
// pad: rewrite gets the answer's minimum and maximum (the maximum may be
// GST_CLOCK_TIME_NONE) and changes them in place. The pad owns rewrite.
void rewrite_latency_answers(GstElement* element,
                             std::function<void(GstClockTime& min, GstClockTime& max)> rewrite);

// Builds one JSON object with the builder and returns its text.
std::string json_object_text(const std::function<void(JsonBuilder*)>& fill);

// Same, for the usual reply carrying one SDP.
std::string sdp_reply(const std::string& type, const std::string& sdp);

}  // namespace corvane
