/*
 * Implements the shared helpers by handing work across threads and into GLib sources. run_on_main
 * boxes a callable on the heap that the idle source's destroy notify frees. stop_off_main pairs a
 * detached worker thread with a timeout that only logs. The latency probe keeps its callable as
 * the probe's user data. Each callable that GLib runs from here goes through guarded, so an
 * exception ends as a warning.
 */
#include "gst_helpers.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "base/gobject_ptr.h"

namespace corvane {

void guarded(const char* where, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    g_warning("webrtc: %s failed: %s", where, e.what());
  } catch (...) {
    g_warning("webrtc: %s failed", where);
  }
}

void run_on_main(std::function<void()> fn) {
  // The box is deleted by the destroy notify once the source is removed, which G_SOURCE_REMOVE
  // does after its single run.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("a main-thread task", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void set_media_role(GstElement* pulse_element, const char* role) {
  GstStructure* properties = gst_structure_new("properties", "media.role", G_TYPE_STRING, role, nullptr);
  g_object_set(pulse_element, "stream-properties", properties, nullptr);
  gst_structure_free(properties);
}

void stop_off_main(GstElement* pipeline, std::string what, std::function<void()> then,
                   guint limit_s) {
  struct Stop {
    std::atomic<bool> done{false};
    std::string what;
  };
  // Shared between the worker thread and the timeout so either may finish first; done is atomic
  // because the worker writes it while the main thread reads it.
  auto stop = std::make_shared<Stop>();
  stop->what = std::move(what);
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, limit_s,
      [](gpointer data) -> gboolean {
        auto& s = **static_cast<std::shared_ptr<Stop>*>(data);
        // Fires once after limit_s seconds and only logs: the stop goes on, and a stop already
        // done by then says nothing.
        if (!s.done) g_warning("webrtc: %s has not stopped yet; it is left to stop on its own", s.what.c_str());
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Stop>(stop), [](gpointer data) { delete static_cast<std::shared_ptr<Stop>*>(data); });
  // then goes back to the main thread whole, so that whatever it holds is
  // released there and never on the worker.
  std::thread([held = ElementPtr::ref(pipeline), stop, then = std::move(then)]() mutable {
    // The held reference keeps the pipeline alive on the worker even if every other owner lets go
    // meanwhile.
    gst_element_set_state(held.get(), GST_STATE_NULL);
    // Dropped before done is set and before then is queued.
    held.reset();
    stop->done = true;
    run_on_main(std::move(then));
  }).detach();
}

void remove_from_bin(GstBin* bin, const std::vector<GstElement*>& elements) {
  for (GstElement* e : elements) {
    // Null entries and elements no longer in this bin are skipped, so a duplicate in the list is
    // removed only once.
    if (!e || GST_ELEMENT_PARENT(e) != GST_ELEMENT(bin)) continue;
    gst_element_set_state(e, GST_STATE_NULL);
    gst_bin_remove(bin, e);
  }
}

void rewrite_latency_answers(GstElement* element,
                             std::function<void(GstClockTime& min, GstClockTime& max)> rewrite) {
  using Rewrite = std::function<void(GstClockTime&, GstClockTime&)>;
  auto pad = PadPtr::adopt(gst_element_get_static_pad(element, "src"));
  gst_pad_add_probe(
      pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PULL),
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
        // Any other upstream query passes untouched.
        if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return GST_PAD_PROBE_OK;
        gboolean live = FALSE;
        GstClockTime min = 0, max = GST_CLOCK_TIME_NONE;
        gst_query_parse_latency(query, &live, &min, &max);
        (*static_cast<Rewrite*>(data))(min, max);
        gst_query_set_latency(query, live, min, max);
        return GST_PAD_PROBE_OK;
      },
      new Rewrite(std::move(rewrite)), [](gpointer data) { delete static_cast<Rewrite*>(data); });
}

std::string json_object_text(const std::function<void(JsonBuilder*)>& fill) {
  auto builder = GObjectPtr<JsonBuilder>::adopt(json_builder_new());
  json_builder_begin_object(builder.get());
  fill(builder.get());
  json_builder_end_object(builder.get());
  JsonNode* root = json_builder_get_root(builder.get());
  gchar* text = json_to_string(root, FALSE);
  std::string out = text;
  g_free(text);
  // The builder's root comes back as a new reference, so it is released after it has been written
  // out.
  json_node_unref(root);
  builder.reset();
  return out;
}

std::string sdp_reply(const std::string& type, const std::string& sdp) {
  return json_object_text([&](JsonBuilder* b) {
    json_builder_set_member_name(b, "type");
    json_builder_add_string_value(b, type.c_str());
    json_builder_set_member_name(b, "sdp");
    json_builder_add_string_value(b, sdp.c_str());
  });
}

}  // namespace corvane
