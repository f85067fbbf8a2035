// Stopping a call's pipeline off the main thread, against real GStreamer
// elements: the main thread goes on while the stop waits, and what the stop
// hands back runs on the main thread once it is done.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gst_helpers.h"

namespace corvane {
namespace {

// An element whose way down to NULL waits until the test lets it go, as a
// sink does while its sound server does not answer.
std::mutex stuck_lock;
std::condition_variable stuck_cv;
bool stuck_released = false;

struct StuckElement {
  GstElement parent;
};
struct StuckElementClass {
  GstElementClass parent_class;
};
G_DEFINE_TYPE(StuckElement, stuck_element, GST_TYPE_ELEMENT)

GstStateChangeReturn stuck_change_state(GstElement* element, GstStateChange transition) {
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    std::unique_lock<std::mutex> lock(stuck_lock);
    stuck_cv.wait(lock, [] { return stuck_released; });
  }
  return GST_ELEMENT_CLASS(stuck_element_parent_class)->change_state(element, transition);
}

void stuck_element_class_init(StuckElementClass* klass) {
  GST_ELEMENT_CLASS(klass)->change_state = stuck_change_state;
}
void stuck_element_init(StuckElement*) {}

class PipelineStop : public testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  // Runs the main loop until done is set.
  static void run_until(const bool& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
  }
};

TEST_F(PipelineStop, StopsOffTheMainThreadAndComesBackToIt) {
  GstElement* pipeline = gst_parse_launch("audiotestsrc is-live=true ! fakesink sync=true", nullptr);
  ASSERT_TRUE(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
  bool done = false;
  std::thread::id ran_on;
  stop_off_main(pipeline, "the test pipeline", [&] {
    done = true;
    ran_on = std::this_thread::get_id();
  });
  run_until(done);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  GstState state = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipeline, &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

TEST_F(PipelineStop, AStopThatHangsLeavesTheMainThreadFree) {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* stuck = GST_ELEMENT(g_object_new(stuck_element_get_type(), nullptr));
  gst_bin_add(GST_BIN(pipeline), stuck);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  bool done = false;
  // Returns although the stop cannot finish; the main loop keeps running.
  stop_off_main(pipeline, "the stuck pipeline", [&] { done = true; });
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(done);
  {
    std::lock_guard<std::mutex> lock(stuck_lock);
    stuck_released = true;
  }
  stuck_cv.notify_all();
  run_until(done);
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace corvane
