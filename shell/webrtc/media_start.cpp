#include "media_start.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <vector>

#include "base/gobject_ptr.h"
#include "base/gst_ptr.h"

namespace corvane::media {
namespace {

enum class State { idle, starting, available, unavailable };

// Both live on the main thread only; the worker thread reports through its
// task's callback, which runs there.
State state = State::idle;
std::vector<std::function<void(bool)>> waiting;

constexpr const char* kCallElements[] = {"webrtcbin", "pulsesrc", "pulsesink", "webrtcdsp", "webrtcechoprobe",
                                         "opusenc", "rtpopuspay", "rtpdtmfmux", "rtpdtmfsrc", "decodebin",
                                         "level", "mulawenc", "alawenc"};

void start_in_thread_cb(GTask* task, gpointer, gpointer, GCancellable*) {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    g_task_return_error(task, error);
    return;
  }
  for (const char* name : kCallElements) {
    if (!GstPtr<GstElementFactory>::adopt(gst_element_factory_find(name))) {
      g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "GStreamer element %s is missing", name);
      return;
    }
  }
  g_task_return_boolean(task, TRUE);
}

void started_cb(GObject*, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  bool available = g_task_propagate_boolean(G_TASK(result), &error);
  if (error) {
    g_warning("webrtc: calls are off: %s", error->message);
    g_error_free(error);
  }
  state = available ? State::available : State::unavailable;
  std::vector<std::function<void(bool)>> ready;
  ready.swap(waiting);
  for (auto& done : ready) done(available);
}

// Starts GStreamer on a worker thread unless that is done or under way.
void start_soon() {
  if (state != State::idle) return;
  state = State::starting;
  auto task = GObjectPtr<GTask>::adopt(g_task_new(nullptr, nullptr, started_cb, nullptr));
  g_task_set_name(task.get(), "corvane: start GStreamer");
  // The task holds itself until it has answered.
  g_task_run_in_thread(task.get(), start_in_thread_cb);
}

}  // namespace

void when_ready(std::function<void(bool available)> ready) {
  if (state == State::available || state == State::unavailable) return ready(state == State::available);
  waiting.push_back(std::move(ready));
  start_soon();
}

}  // namespace corvane::media
