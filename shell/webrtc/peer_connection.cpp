#include "peer_connection.h"

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include "gst_helpers.h"
#include "rtc_stats.h"

namespace corvane {
namespace {

// Offered in order of preference. Telephone-event comes at both clock rates
// because rtpdtmfmux forces one rate on all its inputs: the event's rate must
// follow whichever codec the peer picks.
constexpr const char* offer_caps =
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111,"
    "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1;"
    "application/x-rtp,media=audio,encoding-name=PCMU,clock-rate=8000,payload=0;"
    "application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8;"
    "application/x-rtp,media=audio,encoding-name=TELEPHONE-EVENT,clock-rate=48000,payload=110;"
    "application/x-rtp,media=audio,encoding-name=TELEPHONE-EVENT,clock-rate=8000,payload=126";

}  // namespace

GstCaps* PeerConnection::codec_caps(const sdp::AudioCodec& codec, bool with_dtmf) {
  std::string text = "application/x-rtp,media=audio,encoding-name=" + codec.name +
                     ",clock-rate=" + std::to_string(codec.clock_rate) +
                     ",payload=" + std::to_string(codec.payload);
  if (codec.name == "OPUS")
    text += ",encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1";
  // The send pad sees telephone-event at the codec's rate whatever rate the
  // peer took it at: the send branch counts digits in the codec's units and
  // rescales them on the way out.
  if (with_dtmf && codec.dtmf_payload >= 0)
    text += ";application/x-rtp,media=audio,encoding-name=TELEPHONE-EVENT,clock-rate=" +
            std::to_string(codec.clock_rate) + ",payload=" + std::to_string(codec.dtmf_payload);
  return gst_caps_from_string(text.c_str());
}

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

// A webrtcbin promise whose answer is handled on the main thread, or reported
// as closed when the connection went away first. The caller drops its
// reference right after handing the promise to webrtcbin; when webrtcbin drops
// an operation unanswered (at shutdown), the last reference goes and
// promise_job_free still settles the page's promise.
struct PromiseJob {
  std::weak_ptr<PeerConnection> pc;
  std::function<void(PeerConnection&, const GstStructure*)> then;
  PeerConnection::Done done;
  bool answered = false;
};

void promise_changed_cb(GstPromise* promise, gpointer data) {
  guarded("a webrtcbin promise", [&] {
    auto* job = static_cast<PromiseJob*>(data);
    job->answered = true;
    GstPromiseResult result = gst_promise_wait(promise);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
    std::string failure;
    if (result != GST_PROMISE_RESULT_REPLIED) {
      failure = "the operation was interrupted";
    } else if (copy && gst_structure_has_field(copy, "error")) {
      GError* error = nullptr;
      gst_structure_get(copy, "error", G_TYPE_ERROR, &error, nullptr);
      failure = error ? error->message : "the operation failed";
      g_clear_error(&error);
    }
    run_on_main([pc = job->pc, then = std::move(job->then), done = std::move(job->done), copy,
                 failure]() {
      auto owner = pc.lock();
      if (!owner) done(false, "the connection is closed");
      else if (!failure.empty()) done(false, failure);
      else then(*owner, copy);
      if (copy) gst_structure_free(copy);
    });
  });
}

void promise_job_free(gpointer data) {
  guarded("a webrtcbin promise", [&] {
    auto* job = static_cast<PromiseJob*>(data);
    if (!job->answered && job->done)
      run_on_main([done = std::move(job->done)]() { done(false, "the connection is closed"); });
    delete job;
  });
}

GstPromise* make_promise(std::weak_ptr<PeerConnection> pc,
                         std::function<void(PeerConnection&, const GstStructure*)> then,
                         PeerConnection::Done done) {
  auto* job = new PromiseJob{std::move(pc), std::move(then), std::move(done)};
  return gst_promise_new_with_change_func(promise_changed_cb, job, promise_job_free);
}

std::string sdp_text(const GstSDPMessage* msg) {
  gchar* text = gst_sdp_message_as_text(msg);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

GstWebRTCSessionDescription* description(const std::string& type, const std::string& text) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK) return nullptr;
  return gst_webrtc_session_description_new(
      type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
}

GstElement* make(const char* factory, const char* name = nullptr) {
  return gst_element_factory_make(factory, name);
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
  probe_name_ = "corvane-echo-probe-" + std::to_string(id_);
  pipeline_ = gst_pipeline_new(("corvane-call-" + std::to_string(id_)).c_str());
  webrtc_ = make("webrtcbin");
  // The far end's audio goes to the speaker through the echo probe, which has
  // to exist before the microphone's echo canceller starts looking for it.
  // The far end may change its stream mid-call (a new SSRC or payload type
  // after a transfer): each gets a decoder, and the newest one plays.
  GstElement* selector = make("input-selector");
  GstElement* queue = make("queue");
  GstElement* convert = make("audioconvert");
  GstElement* resample = make("audioresample");
  GstElement* level = make("level");
  GstElement* convert2 = make("audioconvert");
  GstElement* resample2 = make("audioresample");
  GstElement* caps = make("capsfilter");
  GstElement* probe = make("webrtcechoprobe", probe_name_.c_str());
  GstElement* sink = make("pulsesink");
  GstElement* parts[] = {webrtc_, selector, queue, convert, resample, level, convert2, resample2, caps, probe, sink};
  for (GstElement* e : parts) {
    if (!e) {
      error = "a GStreamer element is missing (webrtcbin, level, webrtcechoprobe or pulsesink)";
      for (GstElement* o : parts)
        if (o) gst_object_unref(o);
      gst_object_unref(pipeline_);
      pipeline_ = nullptr;
      return false;
    }
  }
  for (GstElement* e : parts) gst_bin_add(GST_BIN(pipeline_), e);
  // Silent until the page listens: ten messages a second, each a script run
  // in the page, are a steady cost of every call that nobody reads.
  g_object_set(level, "interval", static_cast<guint64>(100 * GST_MSECOND), "post-messages", FALSE,
               nullptr);
  level_ = level;
  GstCaps* probe_caps =
      gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1");
  g_object_set(caps, "caps", probe_caps, nullptr);
  gst_caps_unref(probe_caps);
  // Nothing reaches the speaker before the far end's track: do not wait for it.
  // A short buffer at the sound server, like the microphone's: the echo
  // canceller can only follow a speaker whose audio plays when GStreamer
  // says it does, and the default 200 ms lets the two drift apart.
  g_object_set(sink, "async", FALSE, "client-name", "Corvane call", "buffer-time",
               G_GINT64_CONSTANT(40000), "latency-time", G_GINT64_CONSTANT(10000), nullptr);
  if (!gst_element_link_many(selector, queue, convert, resample, level, convert2, resample2, caps, probe,
                             sink, nullptr)) {
    error = "cannot build the playback chain";
    return false;
  }
  playback_in_ = selector;
  time_playback_from_jitter_buffer(queue);
  speaker_ = sink;
  keep_flowing();

  // One steady clock for the call. Left to choose, the pipeline takes the
  // speaker's, which stands still until the far end's audio plays, so the
  // DTMF source's timestamps would not follow the microphone's.
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(pipeline_), clock);
  gst_object_unref(clock);

  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  configure_ice(config);

  GstCaps* offered = gst_caps_from_string(offer_caps);
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                        offered, &transceiver_);
  gst_caps_unref(offered);
  if (!transceiver_) {
    error = "webrtcbin refused the audio transceiver";
    return false;
  }

  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate_cb), this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_notify_cb), this);
  g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_notify_cb), this);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_notify_cb), this);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added_cb), this);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  bus_watch_ = gst_bus_add_watch(bus, on_bus_message_cb, this);
  gst_object_unref(bus);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    error = "the call pipeline does not start";
    return false;
  }
  return true;
}

void PeerConnection::configure_ice(const rtc::Message& config) {
  bool stun_set = false;
  std::vector<rtc::RelayServer> direct;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      if (std::string stun = rtc::stun_uri(url); !stun.empty()) {
        if (!stun_set) g_object_set(webrtc_, "stun-server", stun.c_str(), nullptr);
        stun_set = true;
        continue;
      }
      auto relay = rtc::relay_server(url, server.username, server.credential);
      if (!relay) {
        if (g_str_has_prefix(url.c_str(), "turn"))
          g_warning("webrtc: a TURN server is skipped: it needs a user name and credential");
        continue;
      }
      turn_names_.push_back(relay->name());
      std::string turn = rtc::turn_uri(url, server.username, server.credential);
      if (turn.empty()) {
        direct.push_back(*relay);  // a time-limited user name: see relay_info.h
        continue;
      }
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
      if (!added) g_warning("webrtc: the TURN server %s was refused", relay->name().c_str());
    }
  }
  direct_relays_ = std::make_unique<DirectRelays>(std::move(direct));
  // Jitter buffers (for the far end's events) and relay sockets appear deep
  // inside webrtcbin.
  g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(on_element_added_cb), this);
  if (config.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");

  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (!ice) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp"))
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
  if (only_loopback()) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  }
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
    g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    // No UPnP port mapping on office networks, and an unanswered STUN server
    // must not hold the call for long: about 2 s at most.
    g_object_set(agent, "upnp", FALSE, nullptr);
    gst_util_set_object_arg(agent, "stun-max-retransmissions", "3");
    gst_util_set_object_arg(agent, "stun-initial-timeout", "500");
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

void PeerConnection::on_element_added_cb(GstBin*, GstBin*, GstElement* element, gpointer data) {
  guarded("an element of the call", [&] {
    auto* self = static_cast<PeerConnection*>(data);
    if (self->closing_) return;
    self->payload_filter_.watch(element);
    if (!self->direct_relays_->empty()) self->direct_relays_->on_element_added(element);
  });
}

void PeerConnection::warn_without_relay() {
  if (relay_checked_ || turn_names_.empty()) return;
  relay_checked_ = true;
  if (public_local_sdp().find(" typ relay") != std::string::npos) return;
  std::string names;
  for (const auto& n : turn_names_) names += (names.empty() ? "" : ", ") + n;
  g_warning("webrtc: no relay address from %s (are the credentials wrong or expired?); the "
            "call tries its other candidates",
            names.c_str());
}

PeerConnection::~PeerConnection() {
  closing_ = true;
  if (tone_timer_) g_source_remove(tone_timer_);
  if (reopen_timer_) g_source_remove(reopen_timer_);
  if (caps_wait_timer_) g_source_remove(caps_wait_timer_);
  if (bus_watch_) g_source_remove(bus_watch_);
  std::vector<GstElement*> decoders;
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    decoders.swap(decoders_);
  }
  // Handlers go before the pipeline stops, so that nothing new reaches this
  // object; one already running sees closing_ and returns, and stopping the
  // pipeline waits for the streaming threads it runs on.
  for (GstElement* decoder : decoders) g_signal_handlers_disconnect_by_data(decoder, this);
  if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, this);
  if (pipeline_) {
    g_signal_handlers_disconnect_by_data(pipeline_, this);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  }
  for (GstElement* decoder : decoders) gst_object_unref(decoder);
  {
    std::lock_guard<std::mutex> lock(pad_lock_);
    if (send_pad_) gst_object_unref(send_pad_);
    send_pad_ = nullptr;
  }
  drop_next_coding();
  if (transceiver_) gst_object_unref(transceiver_);
  if (pipeline_) gst_object_unref(pipeline_);
}

void PeerConnection::post(std::function<void(PeerConnection&)> work) {
  run_on_main([weak = weak_from_this(), work = std::move(work)]() {
    if (auto pc = weak.lock()) work(*pc);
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

std::string PeerConnection::public_local_sdp() {
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (!local) return {};
  std::string text = sdp_text(local->sdp);
  gst_webrtc_session_description_free(local);
  text = sdp::with_direction(text, public_direction_);
  text = sdp::with_default_candidate(text);
  if (text.find("a=candidate:") != std::string::npos) gathered_sdp_ = text;
  else if (!gathered_sdp_.empty()) text = sdp::with_candidates_from(text, gathered_sdp_);
  return text;
}

void PeerConnection::create_offer(Done done) {
  GstPromise* promise = make_promise(
      weak_from_this(),
      [done](PeerConnection& pc, const GstStructure* reply) {
        GstWebRTCSessionDescription* offer = nullptr;
        if (reply)
          gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        if (!offer) return done(false, "no offer was made");
        std::string text = sdp_text(offer->sdp);
        gst_webrtc_session_description_free(offer);
        // Re-offers list only the codec on the send pad, or only
        // telephone-event while a digit is going out; keep both.
        if (pc.codec_) text = sdp::with_audio_codec(text, *pc.codec_);
        if (pc.codec_ && pc.codec_->dtmf_payload >= 0)
          text = sdp::with_telephone_event(text, pc.codec_->dtmf_payload, pc.codec_->dtmf_clock_rate);
        done(true, sdp_reply("offer", text));
      },
      done);
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
  gst_promise_unref(promise);  // webrtcbin holds its own until it answers or drops it
}

void PeerConnection::create_answer(Done done) {
  GstPromise* promise = make_promise(
      weak_from_this(),
      [done](PeerConnection& pc, const GstStructure* reply) {
        GstWebRTCSessionDescription* answer = nullptr;
        if (reply)
          gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                            nullptr);
        if (!answer) return done(false, "no answer was made");
        std::string text = sdp_text(answer->sdp);
        gst_webrtc_session_description_free(answer);
        if (pc.codec_) text = sdp::with_audio_codec(text, *pc.codec_);
        if (pc.codec_ && pc.codec_->dtmf_payload >= 0)
          text = sdp::with_telephone_event(text, pc.codec_->dtmf_payload, pc.codec_->dtmf_clock_rate);
        // webrtcbin always answers "active"; after the first exchange the
        // DTLS role must stay what it was, or browsers drop the transport.
        if (pc.negotiated_once_ && !pc.dtls_role_.empty())
          text = sdp::with_setup(text, pc.dtls_role_);
        text = sdp::with_direction(text, sdp::answering_direction(pc.peer_direction_));
        done(true, sdp_reply("answer", text));
      },
      done);
  // After a codec change, webrtcbin must have seen the new encoder first.
  // The promise is released with the wait, answered or not.
  std::shared_ptr<GstPromise> held(promise, gst_promise_unref);
  when_sending_codec([held](PeerConnection& pc) {
    g_signal_emit_by_name(pc.webrtc_, "create-answer", nullptr, held.get());
  });
}

void PeerConnection::set_local(const std::string& type, const std::string& sdp, Done done) {
  std::string text = sdp;
  if (codec_) text = sdp::with_audio_codec(text, *codec_);
  if (codec_ && codec_->dtmf_payload >= 0)
    text = sdp::with_telephone_event(text, codec_->dtmf_payload, codec_->dtmf_clock_rate);
  if (type == "answer" && negotiated_once_ && !dtls_role_.empty())
    text = sdp::with_setup(text, dtls_role_);
  std::string dir = sdp::direction(text);
  // webrtcbin 1.22 cannot change a transceiver's direction, so it always
  // runs sendrecv; what the peer is told is kept apart, and hold is done by
  // muting the send branch.
  GstWebRTCSessionDescription* desc = description(type, sdp::with_direction(text, "sendrecv"));
  if (!desc) return done(false, "the local description is not valid SDP");
  // The far end sends with the payload types of our description.
  payload_filter_.drop(sdp::event_payloads(text), codec_ ? codec_->payload : -1);
  GstPromise* promise = make_promise(
      weak_from_this(),
      [done, type, dir](PeerConnection& pc, const GstStructure*) {
        pc.public_direction_ = dir;
        pc.on_local_set(type);
        done(true, sdp_reply(type, pc.public_local_sdp()));
      },
      done);
  g_signal_emit_by_name(webrtc_, "set-local-description", desc, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
}

void PeerConnection::set_remote(const std::string& type, const std::string& sdp, Done done) {
  std::optional<sdp::AudioCodec> codec = sdp::negotiated_codec(type, sdp, codec_);
  if (!codec) return done(false, "the peer offers no audio codec in common (Opus, PCMU or PCMA)");
  bool changed = codec_ && sdp::needs_new_encoder(*codec_, *codec);
  if (type == "offer" && (!codec_ || changed)) {
    // webrtcbin 1.22 answers with the first codec it finds; name only ours.
    // Later, telephone-event too: the send pad takes only these caps.
    GstCaps* caps = codec_caps(*codec, codec_.has_value());
    g_object_set(transceiver_, "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
  }
  if (!negotiated_once_ && type == "answer") {
    std::string peer_setup = sdp::setup(sdp);
    dtls_role_ = peer_setup == "active" ? "passive" : "active";
  }
  std::string dir = sdp::direction(sdp);
  GstWebRTCSessionDescription* desc = description(type, sdp::with_direction(sdp, "sendrecv"));
  if (!desc) return done(false, "the remote description is not valid SDP");
  codec_ = codec;
  payload_filter_.drop(sdp::event_payloads(sdp), codec->payload);
  // The encoder follows the peer's new codec before webrtcbin answers:
  // webrtcbin writes its answer from the caps its send pad last saw.
  if (changed) replace_codec_chain();
  GstPromise* promise = make_promise(
      weak_from_this(),
      [done, type, dir](PeerConnection& pc, const GstStructure*) {
        pc.peer_direction_ = dir;
        pc.on_remote_set(type);
        done(true, "{}");
      },
      done);
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
}

void PeerConnection::on_local_set(const std::string& type) {
  if (type != "answer") return;
  if (!negotiated_once_) {
    std::string mine = sdp::setup(public_local_sdp());
    dtls_role_ = mine.empty() ? "active" : mine;
  }
  negotiated_once_ = true;
  link_send_branch();
  update_muting();
}

void PeerConnection::on_remote_set(const std::string& type) {
  if (type == "answer") {
    negotiated_once_ = true;
    link_send_branch();
  }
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

void PeerConnection::watch_level(bool on) {
  if (level_) g_object_set(level_, "post-messages", on, nullptr);
}

void PeerConnection::get_stats(Done done) {
  GstPromise* promise = make_promise(
      weak_from_this(),
      [done](PeerConnection& pc, const GstStructure* reply) {
        rtc::StatsContext context{static_cast<double>(g_get_real_time()) / 1000.0, pc.codec_};
        done(true, "{\"stats\":" + rtc::stats_report_json(reply, context) + "}");
      },
      done);
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

void PeerConnection::update_muting() {
  if (!capture_.volume) return;
  bool held = peer_direction_ != "sendrecv" || public_direction_ == "recvonly" ||
              public_direction_ == "inactive";
  g_object_set(capture_.volume, "mute", !track_enabled_ || held, nullptr);
}

}  // namespace corvane
