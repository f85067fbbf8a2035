// One native peer connection: a GStreamer pipeline around webrtcbin that
// captures the microphone, plays the far end, and speaks SDP with the page.
// Lives on the main thread; webrtcbin's own threads only post work back to it.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <json-glib/json-glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc_message.h"
#include "sdp_edit.h"
#include "payload_filter.h"
#include "relay_info.h"
#include "send_branch.h"

namespace corvane {

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // An event for the page, as a JSON object text; called on the main thread.
  using Emit = std::function<void(std::uint32_t pc, const std::string& event_json)>;
  // Result of an operation: ok with a JSON object text, or an error text.
  using Done = std::function<void(bool ok, const std::string& result)>;

  static std::shared_ptr<PeerConnection> create(std::uint32_t id, const rtc::Message& config,
                                                Emit emit, std::string& error);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void create_offer(Done done);
  void create_answer(Done done);
  void set_local(const std::string& type, const std::string& sdp, Done done);
  void set_remote(const std::string& type, const std::string& sdp, Done done);
  bool add_candidate(int mline, const std::string& candidate);
  void set_sending(bool enabled);
  // Level events reach the page only while it listens to the far end.
  void watch_level(bool on);
  bool dtmf(char tone, int duration_ms, std::string& error);
  // Answers with {"stats": [...]}: the entries of a standard RTCStatsReport.
  void get_stats(Done done);
  // The server names of the microphone and speaker to use ("" for the
  // server's default). A running call moves to them at once.
  void use_devices(const std::string& microphone, const std::string& speaker);
  // Called on the main thread after the call's audio came back from a lost
  // device or a sound server restart, so that the owner can look at the
  // devices again.
  void on_audio_back(std::function<void()> back) { audio_back_ = std::move(back); }

  std::uint32_t id() const { return id_; }

 private:
  PeerConnection(std::uint32_t id, Emit emit);
  bool build(const rtc::Message& config, std::string& error);
  void configure_ice(const rtc::Message& config);
  void post(std::function<void(PeerConnection&)> work);
  void emit_event(const char* type, std::function<void(JsonBuilder*)> fields = {});
  std::string public_local_sdp();
  void on_local_set(const std::string& type);
  void on_remote_set(const std::string& type);
  void link_send_branch();
  void replace_codec_chain();
  void finish_codec_swap();
  void drop_next_coding();
  bool sending_codec();
  void when_sending_codec(std::function<void(PeerConnection&)> then);
  struct CapsWait {
    std::weak_ptr<PeerConnection> pc;
    std::function<void(PeerConnection&)> then;
    int tries;
  };
  void link_receive(GstPad* pad);
  void update_muting();
  static GstCaps* codec_caps(const sdp::AudioCodec& codec, bool with_dtmf);
  void stop_tone();
  bool send_dtmf_event(GstStructure* event);  // takes the structure

  void time_playback_from_jitter_buffer(GstElement* queue);
  static void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void on_notify_cb(GObject*, GParamSpec* pspec, gpointer self);
  static void on_pad_added_cb(GstElement*, GstPad* pad, gpointer self);
  static void on_decoded_pad_cb(GstElement*, GstPad* pad, gpointer self);
  static gboolean on_bus_message_cb(GstBus*, GstMessage* message, gpointer self);
  static void on_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer self);
  void warn_without_relay();
  // Audio devices: a device or sound server that went away is opened again
  // on the default device; when that cannot be done, the call ends.
  void apply_device(GstElement* element, const std::string& device);
  void audio_lost(GstElement* element);
  bool reopen_audio();
  void on_reopen_mark(GstMessage* message);
  void fail(const std::string& reason);
  void keep_flowing();
  static void never_ends(GstElement* source);

  const std::uint32_t id_;
  Emit emit_;
  GstElement* pipeline_ = nullptr;  // owned
  GstElement* webrtc_ = nullptr;    // owned by pipeline_
  GstElement* playback_in_ = nullptr;
  GstElement* speaker_ = nullptr;  // pulsesink, owned by pipeline_
  GstElement* level_ = nullptr;    // owned by pipeline_
  std::string microphone_device_;  // "" for the server's default
  std::string speaker_device_;
  bool microphone_lost_ = false;
  bool speaker_lost_ = false;
  guint reopen_timer_ = 0;
  int reopen_tries_ = 0;
  // Reopenings whose own errors are still on their way through the bus.
  int reopens_in_flight_ = 0;
  std::atomic<bool> speaker_closed_{false};  // read on the playback thread
  bool failed_ = false;  // the page has been told the call cannot go on
  std::function<void()> audio_back_;
  CaptureChain capture_;  // elements owned by pipeline_, once linked
  CodecChain coding_;     // elements owned by pipeline_, once linked
  // A codec half waiting for the microphone's data to pause before it takes
  // the place of coding_; not yet in the pipeline.
  std::optional<CodecChain> next_coding_;
  gulong swap_probe_ = 0;  // on capture_.last()'s source pad
  guint caps_wait_timer_ = 0;  // an answer waiting for the new encoder's caps
  GstWebRTCRTPTransceiver* transceiver_ = nullptr;  // owned ref
  guint bus_watch_ = 0;
  guint tone_timer_ = 0;
  bool tone_on_ = false;
  std::string probe_name_;

  // Set first thing in the destructor. Callbacks on streaming threads check
  // it and leave a connection that is being destroyed alone; the threads
  // themselves end when the pipeline stops, before any member goes.
  std::atomic<bool> closing_{false};
  std::mutex pad_lock_;       // guards send_pad_: set from webrtcbin's thread
  GstPad* send_pad_ = nullptr;  // owned ref
  bool playback_linked_ = false;  // guarded by pad_lock_
  std::vector<GstElement*> decoders_;  // owned refs, guarded by pad_lock_: their pad-added is ours

  std::optional<sdp::AudioCodec> codec_;
  bool send_linked_ = false;
  bool negotiated_once_ = false;
  std::string dtls_role_;        // our role after the first negotiation
  std::string peer_direction_ = "sendrecv";
  std::string public_direction_ = "sendrecv";
  std::string gathered_sdp_;  // the last local description that had candidates
  bool track_enabled_ = true;
  std::unique_ptr<DirectRelays> direct_relays_;  // read from webrtcbin's thread
  PayloadFilter payload_filter_;  // read on the receive path's threads
  std::vector<std::string> turn_names_;          // for messages: no credentials
  bool relay_checked_ = false;
};

}  // namespace corvane
