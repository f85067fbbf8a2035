#include "negotiation.h"

#include <gst/sdp/sdp.h>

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

// A webrtcbin promise whose answer is handled on the main thread, or reported
// as closed when the connection went away first. The caller's reference goes
// right after it hands the promise to webrtcbin; when webrtcbin drops
// an operation unanswered (at shutdown), the last reference goes and
// promise_job_free still settles the page's promise.
struct PromiseJob {
  std::weak_ptr<Negotiation> negotiation;
  std::function<void(Negotiation&, const GstStructure*)> then;
  Negotiation::Done done;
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
    run_on_main([negotiation = job->negotiation, then = std::move(job->then),
                 done = std::move(job->done), copy, failure]() {
      auto owner = negotiation.lock();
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

PromisePtr make_promise(std::weak_ptr<Negotiation> negotiation,
                        std::function<void(Negotiation&, const GstStructure*)> then,
                        Negotiation::Done done) {
  auto* job = new PromiseJob{std::move(negotiation), std::move(then), std::move(done)};
  return PromisePtr::adopt(gst_promise_new_with_change_func(promise_changed_cb, job, promise_job_free));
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

}  // namespace

CapsPtr Negotiation::codec_caps(const sdp::AudioCodec& codec, bool with_dtmf) {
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
  return CapsPtr::adopt(gst_caps_from_string(text.c_str()));
}

bool Negotiation::build(GstElement* webrtc, std::weak_ptr<Negotiation> self, Hooks hooks,
                        std::string& error) {
  webrtc_ = webrtc;
  self_ = std::move(self);
  hooks_ = std::move(hooks);
  auto offered = CapsPtr::adopt(gst_caps_from_string(offer_caps));
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                        offered.get(), &transceiver);
  transceiver_ = GstPtr<GstWebRTCRTPTransceiver>::adopt(transceiver);
  if (!transceiver_) {
    error = "webrtcbin refused the audio transceiver";
    return false;
  }
  return true;
}

bool Negotiation::move_to(GstElement* webrtc, const std::string& fingerprint, std::string& error) {
  CapsPtr caps = codec_ ? codec_caps(*codec_, true) : CapsPtr::adopt(gst_caps_from_string(offer_caps));
  GstWebRTCRTPTransceiver* next = nullptr;
  g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                        caps.get(), &next);
  caps.reset();
  if (!next) {
    error = "webrtcbin refused the audio transceiver";
    return false;
  }
  std::string mid = sdp::mid(public_local_sdp());
  if (!mid.empty()) kept_mid_ = mid;
  // An answer that waits for the old send pad's caps goes on at once.
  caps_wait_timer_.reset();
  transceiver_ = GstPtr<GstWebRTCRTPTransceiver>::adopt(next);
  webrtc_ = webrtc;
  gathered_sdp_.clear();
  fingerprint_ = fingerprint;
  new_transport_ = true;
  return true;
}

bool Negotiation::restarts_ice(const std::string& type, const std::string& sdp) const {
  if (type != "offer" || !negotiated_once_ || remote_ufrag_.empty()) return false;
  std::string ufrag = sdp::ice_ufrag(sdp);
  return !ufrag.empty() && ufrag != remote_ufrag_;
}

// Released in this order: the wait for the encoder's caps, whose callback
// would otherwise find a connection that is gone; then the transceiver.
Negotiation::~Negotiation() {
  caps_wait_timer_.reset();
  transceiver_.reset();
}

std::string Negotiation::public_local_sdp() {
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc_, "local-description", &local, nullptr);
  if (!local) return {};
  std::string text = sdp_text(local->sdp);
  gst_webrtc_session_description_free(local);
  text = sdp::with_fingerprint(text, fingerprint_);
  text = sdp::with_direction(text, public_direction_);
  text = sdp::with_default_candidate(text);
  if (text.find("a=candidate:") != std::string::npos) gathered_sdp_ = text;
  else if (!gathered_sdp_.empty()) text = sdp::with_candidates_from(text, gathered_sdp_);
  return text;
}

bool Negotiation::held() const {
  return peer_direction_ != "sendrecv" || public_direction_ == "recvonly" ||
         public_direction_ == "inactive";
}

void Negotiation::prefer_codec_with_dtmf() {
  if (!codec_) return;
  CapsPtr prefs = codec_caps(*codec_, true);
  g_object_set(transceiver_.get(), "codec-preferences", prefs.get(), nullptr);
}

std::string Negotiation::with_call_codecs(const std::string& text) const {
  if (!codec_) return text;
  std::string out = sdp::with_audio_codec(text, *codec_);
  if (codec_->dtmf_payload >= 0)
    out = sdp::with_telephone_event(out, codec_->dtmf_payload, codec_->dtmf_clock_rate);
  return out;
}

void Negotiation::create_offer(Done done) {
  PromisePtr promise = make_promise(
      self_,
      [done](Negotiation& n, const GstStructure* reply) {
        GstWebRTCSessionDescription* offer = nullptr;
        if (reply)
          gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        if (!offer) return done(false, "no offer was made");
        std::string text = sdp_text(offer->sdp);
        gst_webrtc_session_description_free(offer);
        // Re-offers list only the codec on the send pad, or only
        // telephone-event while a digit is going out; keep both.
        text = n.with_call_codecs(text);
        if (!n.kept_mid_.empty()) text = sdp::with_mid(text, n.kept_mid_);
        text = sdp::with_fingerprint(text, n.fingerprint_);
        done(true, sdp_reply("offer", text));
      },
      done);
  // webrtcbin holds its own reference until it answers or drops it.
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise.get());
}

void Negotiation::create_answer(Done done) {
  PromisePtr promise = make_promise(
      self_,
      [done](Negotiation& n, const GstStructure* reply) {
        GstWebRTCSessionDescription* answer = nullptr;
        if (reply)
          gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                            nullptr);
        if (!answer) return done(false, "no answer was made");
        std::string text = sdp_text(answer->sdp);
        gst_webrtc_session_description_free(answer);
        text = sdp::with_fingerprint(n.with_call_codecs(text), n.fingerprint_);
        // webrtcbin always answers "active"; after the first exchange the
        // DTLS role must stay what it was, or browsers drop the transport.
        if (n.keeps_dtls_role()) text = sdp::with_setup(text, n.dtls_role_);
        text = sdp::with_direction(text, sdp::answering_direction(n.peer_direction_));
        done(true, sdp_reply("answer", text));
      },
      done);
  // After a codec change, webrtcbin must have seen the new encoder first.
  // The promise is released with the wait, answered or not.
  std::shared_ptr<PromisePtr> held = std::make_shared<PromisePtr>(std::move(promise));
  when_sending_codec([held](Negotiation& n) {
    g_signal_emit_by_name(n.webrtc_, "create-answer", nullptr, held->get());
  });
}

void Negotiation::set_local(const std::string& type, const std::string& sdp, Done done) {
  std::string text = with_call_codecs(sdp);
  if (type == "answer" && keeps_dtls_role()) text = sdp::with_setup(text, dtls_role_);
  std::string dir = sdp::direction(text);
  // webrtcbin 1.22 cannot change a transceiver's direction, so it always
  // runs sendrecv; what the peer is told is kept apart, and hold is done by
  // muting the send branch.
  GstWebRTCSessionDescription* desc = description(type, sdp::with_direction(text, "sendrecv"));
  if (!desc) return done(false, "the local description is not valid SDP");
  // The far end sends with the payload types of our description.
  hooks_.receive_payloads(sdp::event_payloads(text), codec_ ? codec_->payload : -1);
  PromisePtr promise = make_promise(
      self_,
      [done, type, dir](Negotiation& n, const GstStructure*) {
        n.public_direction_ = dir;
        n.on_local_set(type);
        done(true, sdp_reply(type, n.public_local_sdp()));
      },
      done);
  g_signal_emit_by_name(webrtc_, "set-local-description", desc, promise.get());
  promise.reset();
  gst_webrtc_session_description_free(desc);
}

void Negotiation::set_remote(const std::string& type, const std::string& sdp, Done done) {
  std::optional<sdp::AudioCodec> codec = sdp::negotiated_codec(type, sdp, codec_);
  if (!codec) return done(false, "the peer offers no audio codec in common (Opus, PCMU or PCMA)");
  bool changed = codec_ && sdp::needs_new_encoder(*codec_, *codec);
  if (type == "offer" && (!codec_ || changed)) {
    // webrtcbin 1.22 answers with the first codec it finds; name only ours.
    // Later, telephone-event too: the send pad takes only these caps.
    CapsPtr caps = codec_caps(*codec, codec_.has_value());
    g_object_set(transceiver_.get(), "codec-preferences", caps.get(), nullptr);
  }
  if ((!negotiated_once_ || new_transport_) && type == "answer") {
    std::string peer_setup = sdp::setup(sdp);
    dtls_role_ = peer_setup == "active" ? "passive" : "active";
  }
  std::string dir = sdp::direction(sdp);
  GstWebRTCSessionDescription* desc =
      description(type, sdp::with_direction(sdp::without_sender_properties(sdp), "sendrecv"));
  if (!desc) return done(false, "the remote description is not valid SDP");
  codec_ = codec;
  hooks_.receive_payloads(sdp::event_payloads(sdp), codec->payload);
  // The encoder follows the peer's new codec before webrtcbin answers:
  // webrtcbin writes its answer from the caps its send pad last saw.
  if (changed) hooks_.codec_changed();
  PromisePtr promise = make_promise(
      self_,
      [done, type, dir, ufrag = sdp::ice_ufrag(sdp)](Negotiation& n, const GstStructure*) {
        n.peer_direction_ = dir;
        n.remote_ufrag_ = ufrag;
        n.on_remote_set(type);
        done(true, "{}");
      },
      done);
  g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise.get());
  promise.reset();
  gst_webrtc_session_description_free(desc);
}

void Negotiation::on_local_set(const std::string& type) {
  if (type != "answer") return;
  if (!negotiated_once_ || new_transport_) {
    std::string mine = sdp::setup(public_local_sdp());
    dtls_role_ = mine.empty() ? "active" : mine;
  }
  negotiated_once_ = true;
  new_transport_ = false;
  hooks_.local_set(type);
}

void Negotiation::on_remote_set(const std::string& type) {
  if (type == "answer") {
    negotiated_once_ = true;
    new_transport_ = false;
  }
  hooks_.remote_set(type);
}

void Negotiation::get_stats(const rtc::ReceiveFigures& receive, Done done) {
  PromisePtr promise = make_promise(
      self_,
      [done, receive](Negotiation& n, const GstStructure* reply) {
        rtc::StatsContext context{static_cast<double>(g_get_real_time()) / 1000.0, n.codec_, receive};
        done(true, "{\"stats\":" + rtc::stats_report_json(reply, context) + "}");
      },
      done);
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise.get());
}

void Negotiation::when_sending_codec(std::function<void(Negotiation&)> then) {
  if (hooks_.sending_codec()) return then(*this);
  // webrtcbin writes an answer from the caps its send pad saw last, so it
  // waits for the new encoder's first caps; up to a second, then anyway.
  caps_wait_timer_.reset();
  auto* wait = new CapsWait{self_, std::move(then), 0};
  caps_wait_timer_ = SourceId(g_timeout_add_full(
      G_PRIORITY_DEFAULT, 10,
      [](gpointer d) -> gboolean {
        auto* w = static_cast<CapsWait*>(d);
        auto n = w->self.lock();
        if (!n) return G_SOURCE_REMOVE;
        if (!n->hooks_.sending_codec() && ++w->tries < 100) return G_SOURCE_CONTINUE;
        if (w->tries >= 100) g_warning("webrtc: the new encoder sent nothing within a second");
        n->caps_wait_timer_.release();
        w->then(*n);
        return G_SOURCE_REMOVE;
      },
      wait, [](gpointer d) { delete static_cast<CapsWait*>(d); }));
}

}  // namespace corvane
