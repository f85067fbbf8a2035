// The playback of a call against real GStreamer elements, none of them
// started: what it adds to the call's pipeline, and what it takes back.
#include "playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

std::vector<std::string> factories_in(GstBin* bin) {
  std::vector<std::string> names;
  for (GList* l = GST_BIN_CHILDREN(bin); l; l = l->next) {
    GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(l->data));
    names.push_back(factory ? GST_OBJECT_NAME(factory) : "");
  }
  std::sort(names.begin(), names.end());
  return names;
}

GstElement* first_of(GstBin* bin, const std::string& factory) {
  for (GList* l = GST_BIN_CHILDREN(bin); l; l = l->next) {
    GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(l->data));
    if (f && factory == GST_OBJECT_NAME(f)) return GST_ELEMENT(l->data);
  }
  return nullptr;
}

class PlaybackTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    pipeline_ = GST_BIN(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    echo_probe_ = gst_element_factory_make("webrtcechoprobe", nullptr);
    // A stream of the far end, as webrtcbin hands it over.
    GstElement* far_end = gst_element_factory_make("audiotestsrc", nullptr);
    ASSERT_TRUE(webrtc && echo_probe_ && far_end);
    gst_object_ref_sink(echo_probe_);
    gst_bin_add(pipeline_, webrtc);
    gst_bin_add(pipeline_, far_end);
    stream_ = gst_element_get_static_pad(far_end, "src");
    playback_ = std::make_shared<Playback>();
    std::string error;
    Playback::Hooks hooks{[] {}, [](const std::string&) {}};
    ASSERT_TRUE(playback_->build(pipeline_, webrtc, echo_probe_, playback_, hooks, error)) << error;
  }

  void TearDown() override {
    playback_.reset();
    if (stream_) gst_object_unref(stream_);
    if (echo_probe_) gst_object_unref(echo_probe_);
    gst_object_unref(pipeline_);
  }

  GstBin* pipeline_ = nullptr;
  GstElement* echo_probe_ = nullptr;
  GstPad* stream_ = nullptr;
  std::shared_ptr<Playback> playback_;
};

TEST_F(PlaybackTest, AStreamHandedOverAfterClosingGetsNoDecoder) {
  // webrtcbin's thread may be past the connection's own closing check when
  // the connection closes. A decoder added then would carry a handler that
  // outlives the playback.
  playback_->close();
  EXPECT_FALSE(playback_->link_receive(stream_));
  EXPECT_FALSE(gst_pad_is_linked(stream_));
  EXPECT_EQ(first_of(pipeline_, "decodebin"), nullptr);
}

TEST_F(PlaybackTest, TakesBackEverythingItAddedToThePipeline) {
  ASSERT_TRUE(playback_->link_receive(stream_));
  GstElement* decoder = first_of(pipeline_, "decodebin");
  GstElement* speaker = playback_->speaker();
  ASSERT_NE(decoder, nullptr);
  g_object_add_weak_pointer(G_OBJECT(decoder), reinterpret_cast<gpointer*>(&decoder));
  g_object_add_weak_pointer(G_OBJECT(speaker), reinterpret_cast<gpointer*>(&speaker));
  playback_.reset();
  // A message holds its sender until the bus is read: the speaker posts one
  // (latency) when its settings are made. The call's bus watch reads them;
  // here nobody does, so they are dropped.
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  EXPECT_EQ(decoder, nullptr);
  EXPECT_EQ(speaker, nullptr);
  EXPECT_FALSE(gst_pad_is_linked(stream_));
  // What stays is what others own: webrtcbin, the far end, and the echo
  // probe, which is the send branch's.
  EXPECT_EQ(factories_in(pipeline_),
            (std::vector<std::string>{"audiotestsrc", "webrtcbin", "webrtcechoprobe"}));
}

std::size_t count_of(GstBin* bin, const std::string& factory) {
  auto names = factories_in(bin);
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), factory));
}

// Streams of the far end, each from a pad of its own, as webrtcbin makes one
// for each SSRC.
class PlaybackStreamsTest : public PlaybackTest {
 protected:
  void add_streams(int n) {
    for (int i = 0; i < n; ++i) {
      GstElement* far_end = gst_element_factory_make("audiotestsrc", nullptr);
      gst_bin_add(pipeline_, far_end);
      GstPad* pad = gst_element_get_static_pad(far_end, "src");
      ASSERT_TRUE(playback_->link_receive(pad));
      streams_.push_back(pad);
    }
  }
  void TearDown() override {
    PlaybackTest::TearDown();
    for (GstPad* pad : streams_) gst_object_unref(pad);
  }
  std::vector<GstPad*> streams_;
};

TEST_F(PlaybackStreamsTest, AFarEndThatKeepsChangingItsSsrcGetsAtMostFourDecoders) {
  add_streams(7);
  playback_->release_streams();
  EXPECT_EQ(playback_->stream_count(), 4u);
  EXPECT_EQ(count_of(pipeline_, "decodebin"), 4u);
  // The oldest went, and their pads of the transport are free again.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(gst_pad_is_linked(streams_[i]), i >= 3) << "stream " << i;
}

TEST_F(PlaybackStreamsTest, AStreamWhoseTransportWentIsReleased) {
  add_streams(2);
  // As when the call moves to a new transport and the old one's pads go.
  GstPad* decoder_in = gst_pad_get_peer(streams_[0]);
  ASSERT_TRUE(decoder_in);
  gst_pad_unlink(streams_[0], decoder_in);
  gst_object_unref(decoder_in);
  playback_->release_streams();
  EXPECT_EQ(playback_->stream_count(), 1u);
  EXPECT_EQ(count_of(pipeline_, "decodebin"), 1u);
  EXPECT_TRUE(gst_pad_is_linked(streams_[1]));
}

TEST_F(PlaybackStreamsTest, AReleasedDecoderIsGoneForGood) {
  add_streams(5);
  GstPad* decoder_in = gst_pad_get_peer(streams_[0]);
  GstElement* decoder = gst_pad_get_parent_element(decoder_in);
  gst_object_unref(decoder_in);
  g_object_add_weak_pointer(G_OBJECT(decoder), reinterpret_cast<gpointer*>(&decoder));
  gst_object_unref(decoder);
  playback_->release_streams();
  EXPECT_EQ(decoder, nullptr);
  if (decoder) g_object_remove_weak_pointer(G_OBJECT(decoder), reinterpret_cast<gpointer*>(&decoder));
}

TEST_F(PlaybackTest, GivesTheSpeakerItsOwnChainFunctionBack) {
  GstElement* plain = gst_element_factory_make("pulsesink", nullptr);
  GstPad* plain_in = gst_element_get_static_pad(plain, "sink");
  GstPadChainFunction own = GST_PAD_CHAINFUNC(plain_in);
  GstPad* in = gst_element_get_static_pad(playback_->speaker(), "sink");
  EXPECT_NE(GST_PAD_CHAINFUNC(in), own);  // the call's own while it runs
  playback_.reset();
  EXPECT_EQ(GST_PAD_CHAINFUNC(in), own);
  gst_object_unref(in);
  gst_object_unref(plain_in);
  gst_object_unref(plain);
}

}  // namespace
}  // namespace corvane
