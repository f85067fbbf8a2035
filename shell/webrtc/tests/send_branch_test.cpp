// The send branch of a call against real GStreamer elements, none of them
// started: a branch that cannot reach the call's send pad ends the call.
#include "send_branch.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace corvane {
namespace {

struct target_case {
  const char* name;
  const char* factory;  // what owns the send pad the branch is given
  bool fails;
  const char* missing = nullptr;  // a plugin feature this machine lacks
};

std::ostream& operator<<(std::ostream& out, const target_case& c) { return out << c.name; }

class SendBranchLink : public testing::TestWithParam<target_case> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(SendBranchLink, EndsTheCallWhenNothingCanGoOut) {
  const auto& c = GetParam();
  GstBin* pipeline = GST_BIN(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  GstElement* receiver = gst_element_factory_make(c.factory, nullptr);
  ASSERT_TRUE(receiver);
  gst_bin_add(pipeline, receiver);
  std::vector<std::string> failures;
  auto send = std::make_shared<SendBranch>();
  std::string error;
  SendBranch::Hooks hooks{[&](const std::string& reason) { failures.push_back(reason); },
                          [](GstElement*) {}};
  ASSERT_TRUE(send->build(pipeline, 1, send, hooks, error)) << error;
  GstPad* pad = gst_element_get_static_pad(receiver, "sink");
  ASSERT_TRUE(send->take_pad(pad));
  gst_object_unref(pad);

  GstPluginFeature* missing = nullptr;
  if (c.missing) {
    // Taken out of the registry for the link, as on a machine without it.
    missing = gst_registry_lookup_feature(gst_registry_get(), c.missing);
    ASSERT_TRUE(missing);
    gst_registry_remove_feature(gst_registry_get(), missing);
  }
  send->link(sdp::AudioCodec{"OPUS", 111, 48000, 2, 110, 48000}, "", false);
  if (missing) {
    gst_registry_add_feature(gst_registry_get(), missing);
    gst_object_unref(missing);
  }
  EXPECT_EQ(send->failed(), c.fails);
  EXPECT_EQ(failures, c.fails ? std::vector<std::string>{"Call audio failed"} : std::vector<std::string>{});
  if (c.fails) {
    // The peer took telephone-event: the digit fails for our own reason.
    EXPECT_FALSE(send->dtmf('5', 100, error));
    EXPECT_EQ(error, "the call's audio failed");
  }
  send.reset();
  gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SendBranchLink,
    testing::Values(target_case{"a send pad that takes RTP", "fakesink", false},
                    target_case{"a send pad that refuses the coded audio", "videoconvert", true},
                    target_case{"an element of the branch missing", "fakesink", true, "rtpdtmfmux"}));

}  // namespace
}  // namespace corvane
