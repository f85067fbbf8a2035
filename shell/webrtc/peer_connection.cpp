#include "peer_connection.h"

#include <ifaddrs.h>
#include <net/if.h>

#include "base/gobject_ptr.h"
#include "dtls_certificate.h"
#include "gst_helpers.h"

namespace corvane {
namespace {

// libnice gathers nothing when loopback is the only interface; the shell then
// still has to reach a PBX or peer on the same machine.
bool only_loopback() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool other = false;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) other = true;
  }
  freeifaddrs(list);
  return !other;
}

// A part's weak reference: it shares the connection's count, so it expires
// with the connection and, while locked, keeps the whole connection alive.
template <class Part>
std::weak_ptr<Part> part_of(const std::shared_ptr<PeerConnection>& pc, Part& part) {
  return std::shared_ptr<Part>(pc, &part);
}

}  // namespace

PeerConnection::PeerConnection(std::uint32_t id, Emit emit) : id_(id), emit_(std::move(emit)) {}

std::shared_ptr<PeerConnection> PeerConnection::create(std::uint32_t id,
                                                       const rtc::Message& config, Emit emit,
                                                       std::string& error) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection(id, std::move(emit)));
  if (!pc->build(config, error)) return nullptr;
  return pc;
}

bool PeerConnection::build(const rtc::Message& config, std::string& error) {
  auto self = shared_from_this();
  pipeline_ = take_floating(gst_pipeline_new(("corvane-call-" + std::to_string(id_)).c_str()));
  GstElement* pipeline = pipeline_.get();
  GstBin* bin = GST_BIN(pipeline);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc_) {
    error = "a GStreamer element is missing (webrtcbin, level, webrtcechoprobe or pulsesink)";
    return false;
  }
  gst_bin_add(bin, webrtc_);
  // The far end's audio goes to the speaker through the echo probe, which has
  // to exist before the microphone's echo canceller starts looking for it.
  SendBranch::Hooks send_hooks{[this](const std::string& reason) { fail(reason); },
                               [this](GstElement* microphone) { audio_lost(microphone); }};
  if (!send_.build(bin, id_, part_of(self, send_), std::move(send_hooks), error)) return false;
  Playback::Hooks playback_hooks{[this]() { emit_event("track"); },
                                 [this](const std::string& reason) { fail(reason); }};
  if (!playback_.build(bin, webrtc_, send_.echo_probe(), part_of(self, playback_),
                       std::move(playback_hooks), error))
    return false;

  // One steady clock for the call. Left to choose, the pipeline takes the
  // speaker's, which stands still until the far end's audio plays, so the
  // DTMF source's timestamps would not follow the microphone's.
  auto clock = GstPtr<GstClock>::adopt(gst_system_clock_obtain());
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock.get());
  clock.reset();

  config_ = config;
  configure_ice(webrtc_);
  // Jitter buffers (for the far end's events) and relay sockets appear deep
  // inside webrtcbin.
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added_cb), this);

  Negotiation::Hooks negotiation_hooks{
      [this](const std::string& type) { on_local_set(type); },
      [this](const std::string& type) { on_remote_set(type); },
      [this]() { replace_codec_chain(); },
      [this]() { return send_.sending_codec(negotiation_.codec()); },
      [this](const std::vector<int>& payloads, int keep) {
        playback_.drop_payloads(payloads, keep);
      }};
  if (!negotiation_.build(webrtc_, part_of(self, negotiation_), std::move(negotiation_hooks),
                          error))
    return false;

  connect_webrtc(webrtc_);

  bus_watch_ = watch_bus(pipeline, on_bus_message_cb, this);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the call pipeline does not start";
    return false;
  }
  return true;
}

// Each transport of the call gets the same servers; the warnings and the
// relays, which go to the ICE agent directly, are made once.
void PeerConnection::configure_ice(GstElement* webrtc) {
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  bool first = !direct_relays_;
  bool stun_set = false;
  std::vector<rtc::RelayServer> direct;
  for (const auto& server : config_.ice_servers) {
    for (const auto& url : server.urls) {
      if (std::string stun = rtc::stun_uri(url); !stun.empty()) {
        if (!stun_set) g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);
        stun_set = true;
        continue;
      }
      auto relay = rtc::relay_server(url, server.username, server.credential);
      if (!relay) {
        if (first && g_str_has_prefix(url.c_str(), "turn"))
          g_warning("webrtc: a TURN server is skipped: it needs a user name and credential");
        continue;
      }
      if (first) turn_names_.push_back(relay->name());
      // Never as webrtcbin's turn://user:pass@host URI: its debug log prints
      // the URIs it is given, and so the password. See relay_info.h.
      direct.push_back(*relay);
    }
  }
  // Shared by every transport of the call, since it is read from their
  // threads: made once, before the first one runs.
  if (first) direct_relays_ = std::make_unique<DirectRelays>(std::move(direct));
  if (config_.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");

  GstObject* ice_agent = nullptr;
  g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
  auto ice = GstPtr<GstObject>::adopt(ice_agent);
  if (!ice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "ice-tcp"))
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
  if (only_loopback()) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice.get(), "add-local-ip-address", "127.0.0.1", &added);
  }
  GObject* nice_agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent"))
    g_object_get(ice.get(), "agent", &nice_agent, nullptr);
  if (auto agent = GObjectPtr<GObject>::adopt(nice_agent)) {
    // No UPnP port mapping on office networks, and an unanswered STUN server
    // must not hold the call for long: about 2 s at most.
    g_object_set(agent.get(), "upnp", FALSE, nullptr);
    gst_util_set_object_arg(agent.get(), "stun-max-retransmissions", "3");
    gst_util_set_object_arg(agent.get(), "stun-initial-timeout", "500");
  }
}

void PeerConnection::connect_webrtc(GstElement* webrtc) {
  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate_cb), this);
  g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_notify_cb), this);
  g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(on_notify_cb), this);
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(on_notify_cb), this);
  g_signal_connect(webrtc, "pad-added", G_CALLBACK(on_pad_added_cb), this);
}

// The new transport is made and set to take over before the old one stops:
// the send branch drops its coded audio until the new send pad comes (with
// the new transport's first description), and the playback takes the new
// transport's streams as they come. The old transport's handlers go before
// it stops, so nothing of it reaches the page; stopping it waits for its
// threads.
bool PeerConnection::renew_transport(std::string& error) {
  // A new certificate makes the far end start a new DTLS session: with the
  // fingerprint it knows, a gateway goes on with the old one, which the new
  // transport does not have.
  DtlsCertificate certificate = fresh_dtls_certificate();
  if (certificate.pem.empty()) {
    error = "no certificate could be made for the call's new connection";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(certificate_lock_);
    certificate_ = certificate.pem;
  }
  GstElement* next = gst_element_factory_make("webrtcbin", nullptr);
  if (!next) {
    error = "a GStreamer element is missing (webrtcbin)";
    return false;
  }
  gst_bin_add(GST_BIN(pipeline_.get()), next);
  configure_ice(next);
  if (!negotiation_.move_to(next, certificate.fingerprint, error)) {
    gst_element_set_state(next, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline_.get()), next);
    return false;
  }
  GstElement* old = webrtc_;
  webrtc_ = next;
  transport_connected_ = false;
  g_signal_handlers_disconnect_by_data(old, this);
  playback_.move_to(next);
  relay_checked_ = false;
  connect_webrtc(next);
  // The new transport has gathered nothing yet. Told at once, the page waits
  // for its candidates after its next local description instead of taking
  // the old transport's "complete" for theirs.
  emit_event("gathering", [](JsonBuilder* b) {
    json_builder_set_member_name(b, "state");
    json_builder_add_string_value(b, "new");
  });
  gst_element_sync_state_with_parent(next);
  // The old transport is held until the send branch has left it. When the
  // pipeline stops first, the wait is dropped unrun and the hold goes with it.
  auto held = std::make_shared<ElementPtr>(ElementPtr::ref(old));
  send_.detach([weak = weak_from_this(), held]() {
    if (auto pc = weak.lock()) pc->retire_transport(held->get());
    held->reset();
  });
  g_message("webrtc: call %u moved to a new transport", id_);
  return true;
}

void PeerConnection::retire_transport(GstElement* old) {
  if (closing_) return;  // the pipeline stops it with the rest
  gst_element_set_state(old, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(pipeline_.get()), old);
}

void PeerConnection::on_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer data) {
  guarded("an element of the call", [&] {
    auto* self = static_cast<PeerConnection*>(data);
    if (self->closing_) return;
    self->playback_.watch_jitter_buffer(element);
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory && g_str_equal(GST_OBJECT_NAME(factory), "dtlssrtpdec")) {
      std::lock_guard<std::mutex> lock(self->certificate_lock_);
      if (!self->certificate_.empty()) {
        // Before the element starts: its DTLS connection is made anew with
        // this certificate, and the encoder takes that one when it starts.
        g_object_set(element, "pem", self->certificate_.c_str(), nullptr);
      }
    }
    if (!self->direct_relays_->empty()) self->direct_relays_->on_element_added(element);
  });
}

void PeerConnection::warn_without_relay() {
  if (relay_checked_ || turn_names_.empty()) return;
  relay_checked_ = true;
  if (negotiation_.public_local_sdp().find(" typ relay") != std::string::npos) return;
  std::string names;
  for (const auto& n : turn_names_) names += (names.empty() ? "" : ", ") + n;
  g_warning("webrtc: no relay address from %s (are the credentials wrong or expired?); the "
            "call tries its other candidates",
            names.c_str());
}

// Released in this order. First nothing new may start: the closing flag for
// the callbacks, and the playback closed under its lock, so that a stream
// found from now on gets no decoder. The main loop's sources go. Then the
// pipeline stops, which waits for its streaming threads: no callback runs
// past this point, and one that ran before found the object whole. Then
// webrtcbin's and the pipeline's handlers go. The parts release their own as
// members, in the reverse of their order: the send branch, the playback and
// the negotiation; the pipeline goes last, with webrtcbin in it.
PeerConnection::~PeerConnection() {
  quiesce();
  if (!pipeline_) return;
  // At once when retire() stopped it already.
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
  g_signal_handlers_disconnect_by_data(pipeline_.get(), this);
}

void PeerConnection::quiesce() {
  closing_ = true;
  playback_.close();
  reopen_timer_.reset();
  bus_watch_.reset();
}

// The destructor's order holds: retire takes its first steps, the worker
// then stops the pipeline, and the destructor, back on the main thread, finds
// it stopped and goes on with the rest.
void PeerConnection::retire(std::shared_ptr<PeerConnection> pc) {
  if (!pc) return;
  pc->quiesce();
  if (!pc->pipeline_) return;
  GstElement* pipeline = pc->pipeline_.get();
  std::string what = "the pipeline of call " + std::to_string(pc->id_);
  stop_off_main(pipeline, std::move(what), [pc = std::move(pc)]() mutable { pc.reset(); });
}

void PeerConnection::post(std::function<void(PeerConnection&)> work) {
  // A connection being retired does nothing more on the main thread: its
  // pipeline may be stopping on the worker.
  run_on_main([weak = weak_from_this(), work = std::move(work)]() {
    if (auto pc = weak.lock(); pc && !pc->closing_) work(*pc);
  });
}

void PeerConnection::emit_event(const char* type, std::function<void(JsonBuilder*)> fields) {
  std::string json = json_object_text([&](JsonBuilder* b) {
    json_builder_set_member_name(b, "type");
    json_builder_add_string_value(b, type);
    if (fields) fields(b);
  });
  emit_(id_, json);
}

void PeerConnection::create_offer(Done done, bool ice_restart) {
  // A transport that has not connected yet gathered after the last change
  // of network: the restart's offer is made on it.
  if (!ice_restart || !negotiation_.negotiated()) return negotiation_.create_offer(std::move(done));
  bool renewed = transport_connected_;
  if (renewed) {
    std::string error;
    if (!renew_transport(error)) return done(false, error);
  }
  // The page learns whether new candidates are on their way: on a fresh
  // transport they were all given already.
  negotiation_.create_offer([done = std::move(done), renewed](bool ok, const std::string& result) {
    if (!ok || result.empty() || result[0] != '{') return done(ok, result);
    done(true, std::string("{\"newTransport\":") + (renewed ? "true," : "false,") + result.substr(1));
  });
}

void PeerConnection::create_answer(Done done) { negotiation_.create_answer(std::move(done)); }

void PeerConnection::set_local(const std::string& type, const std::string& sdp, Done done) {
  negotiation_.set_local(type, sdp, std::move(done));
}

void PeerConnection::set_remote(const std::string& type, const std::string& sdp, Done done) {
  // A far end that restarts ICE gets its answer from a new transport too.
  if (negotiation_.restarts_ice(type, sdp)) {
    std::string error;
    if (!renew_transport(error)) return done(false, error);
  }
  negotiation_.set_remote(type, sdp, std::move(done));
}

void PeerConnection::get_stats(Done done) {
  negotiation_.get_stats(playback_.receive_figures(), std::move(done));
}

void PeerConnection::on_local_set(const std::string& type) {
  if (type != "answer") return;
  link_send_branch();
  update_muting();
}

void PeerConnection::on_remote_set(const std::string& type) {
  if (type == "answer") link_send_branch();
  update_muting();
}

bool PeerConnection::add_candidate(int mline, const std::string& candidate) {
  if (candidate.empty()) return true;  // end of candidates: nothing to do
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline),
                        candidate.c_str());
  return true;
}

void PeerConnection::set_sending(bool enabled) {
  track_enabled_ = enabled;
  update_muting();
}

void PeerConnection::watch_level(bool on) { playback_.watch_level(on); }

bool PeerConnection::dtmf(char tone, int duration_ms, std::string& error) {
  return send_.dtmf(tone, duration_ms, error);
}

}  // namespace corvane
