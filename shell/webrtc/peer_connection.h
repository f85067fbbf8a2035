// One native peer connection: a GStreamer pipeline around webrtcbin that
// captures the microphone, plays the far end, and speaks SDP with the page.
// It composes three parts, each the owner of what it made: the negotiation,
// the playback and the send branch; it keeps the pipeline, webrtcbin's
// signals, the pipeline's messages and the reopening of lost audio devices.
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
#include <string>
#include <vector>

#include "negotiation.h"
#include "playback.h"
#include "relay_info.h"
#include "rtc_message.h"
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
  // Ends the call that pc holds the last reference to without stopping its
  // pipeline on the main thread: nothing new starts at once, the pipeline
  // stops on a worker (see stop_off_main), and the connection is destroyed
  // back on the main thread once it has.
  static void retire(std::shared_ptr<PeerConnection> pc);
  PeerConnection& operator=(const PeerConnection&) = delete;

  // With ice_restart, the offer is made on a new transport (see
  // renew_transport) once the call has been negotiated.
  void create_offer(Done done, bool ice_restart = false);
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
  // The first steps of closing, before the pipeline stops: see the
  // destructor.
  void quiesce();
  bool build(const rtc::Message& config, std::string& error);
  void configure_ice(GstElement* webrtc);
  void connect_webrtc(GstElement* webrtc);
  // Debian 12's webrtcbin cannot restart ICE: its agent gathers once, on the
  // addresses the machine had then. After a network change the call moves
  // to a new webrtcbin in the same pipeline, with its own ICE agent and DTLS
  // session, and the old one goes; the page sees a renegotiation. The send
  // branch, the playback and the negotiation carry over.
  bool renew_transport(std::string& error);
  void retire_transport(GstElement* old);
  void post(std::function<void(PeerConnection&)> work);
  void emit_event(const char* type, std::function<void(JsonBuilder*)> fields = {});
  void on_local_set(const std::string& type);
  void on_remote_set(const std::string& type);
  void link_send_branch();
  void replace_codec_chain();
  void update_muting();
  bool muted() const;

  static void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void on_notify_cb(GObject*, GParamSpec* pspec, gpointer self);
  static void on_pad_added_cb(GstElement*, GstPad* pad, gpointer self);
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

  const std::uint32_t id_;
  Emit emit_;
  // Released last, after the parts below have taken their elements out.
  ElementPtr pipeline_;
  GstElement* webrtc_ = nullptr;  // owned by pipeline_
  // Whether the transport in use has connected since it was made. One that
  // has not is still fresh: a restart asked for meanwhile is made on it.
  bool transport_connected_ = false;
  SourceId bus_watch_;
  // Set first thing in the destructor. Callbacks on streaming threads check
  // it and leave a connection that is being destroyed alone; the threads
  // themselves end when the pipeline stops, before any part goes.
  std::atomic<bool> closing_{false};

  // The parts, released in the reverse of this order once the pipeline has
  // stopped: the send branch, the playback, then the negotiation.
  Negotiation negotiation_;
  Playback playback_;
  SendBranch send_;

  std::string microphone_device_;  // "" for the server's default
  std::string speaker_device_;
  bool microphone_lost_ = false;
  bool speaker_lost_ = false;
  SourceId reopen_timer_;
  int reopen_tries_ = 0;
  // Reopenings whose own errors are still on their way through the bus.
  int reopens_in_flight_ = 0;
  bool failed_ = false;  // the page has been told the call cannot go on
  std::function<void()> audio_back_;
  bool track_enabled_ = true;

  rtc::Message config_;  // the ICE servers and policy, for each new transport
  // The DTLS certificate of the newest transport, from the second on (the
  // first uses GStreamer's own); read where webrtcbin adds its DTLS
  // elements, from its threads.
  std::mutex certificate_lock_;
  std::string certificate_;
  std::unique_ptr<DirectRelays> direct_relays_;  // read from webrtcbin's thread
  std::vector<std::string> turn_names_;          // for messages: no credentials
  bool relay_checked_ = false;
};

}  // namespace corvane
