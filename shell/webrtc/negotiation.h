// The negotiation of one call: the SDP exchanged with the page, webrtcbin's
// promises, and the audio codec the two ends agreed on. It edits what goes
// in and out of webrtcbin so that webrtcbin 1.22's answers suit the far end,
// and tells its connection when a description is set. Lives on the main
// thread; webrtcbin's replies reach it there through its connection's weak
// reference.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/glib_source.h"
#include "base/gst_ptr.h"
#include "rtc_stats.h"
#include "sdp_edit.h"

namespace corvane {

class Negotiation {
 public:
  // Result of an operation: ok with a JSON object text, or an error text.
  using Done = std::function<void(bool ok, const std::string& result)>;
  // What negotiation asks of the rest of the call, on the main thread.
  struct Hooks {
    // webrtcbin took a local or a remote description of this type.
    std::function<void(const std::string& type)> local_set;
    std::function<void(const std::string& type)> remote_set;
    // The peer's description changed the codec: the encoder must follow
    // before webrtcbin answers.
    std::function<void()> codec_changed;
    // Whether the send pad has seen the negotiated codec's caps by now.
    std::function<bool()> sending_codec;
    // The far end sends these payload types beside its audio (events and
    // comfort noise), which are not to be played; keep is the audio's own.
    std::function<void(const std::vector<int>& payloads, int keep)> receive_payloads;
  };

  Negotiation() = default;
  // Removes the wait for the encoder's caps and drops the transceiver.
  ~Negotiation();
  Negotiation(const Negotiation&) = delete;
  Negotiation& operator=(const Negotiation&) = delete;

  // Adds the audio transceiver to webrtc, which outlives this object; false
  // when webrtcbin refuses it. self must expire with the connection.
  bool build(GstElement* webrtc, std::weak_ptr<Negotiation> self, Hooks hooks,
             std::string& error);

  // Moves the negotiation to webrtc, a new transport that takes the place of
  // the one in use (see PeerConnection::renew_transport): its transceiver is
  // made for the call's codec, and its descriptions keep the section's mid.
  // False, with nothing changed, when webrtcbin refuses the transceiver.
  // fingerprint names the new transport's certificate (see
  // dtls_certificate.h) in every description from now on.
  bool move_to(GstElement* webrtc, const std::string& fingerprint, std::string& error);
  // Whether a remote offer restarts ICE: a new ice-ufrag after the first
  // negotiation.
  bool restarts_ice(const std::string& type, const std::string& sdp) const;

  void create_offer(Done done);
  void create_answer(Done done);
  void set_local(const std::string& type, const std::string& sdp, Done done);
  void set_remote(const std::string& type, const std::string& sdp, Done done);
  // Answers with {"stats": [...]}: the entries of a standard RTCStatsReport,
  // the far end's stream carrying the receive path's figures.
  void get_stats(const rtc::ReceiveFigures& receive, Done done);

  // The local description as the page sees it: the direction it asked for,
  // and the candidates gathered so far.
  std::string public_local_sdp();
  const std::optional<sdp::AudioCodec>& codec() const { return codec_; }
  bool negotiated() const { return negotiated_once_; }
  // Whether either end holds the call, so that nothing may be sent.
  bool held() const;
  // webrtcbin's send pad accepts only the caps of codec-preferences: names
  // the negotiated codec and its telephone-event.
  void prefer_codec_with_dtmf();

 private:
  // The call's codec first and its telephone-event at the peer's rate: webrtcbin
  // leaves either out of later descriptions (see sdp_edit.h).
  std::string with_call_codecs(const std::string& text) const;
  static CapsPtr codec_caps(const sdp::AudioCodec& codec, bool with_dtmf);
  // After the first exchange on a transport, its DTLS role must stay what it
  // was: webrtcbin always answers "active", and browsers drop the transport
  // when the role flips.
  bool keeps_dtls_role() const { return negotiated_once_ && !new_transport_ && !dtls_role_.empty(); }
  void on_local_set(const std::string& type);
  void on_remote_set(const std::string& type);
  void when_sending_codec(std::function<void(Negotiation&)> then);
  struct CapsWait {
    std::weak_ptr<Negotiation> self;
    std::function<void(Negotiation&)> then;
    int tries;
  };

  GstElement* webrtc_ = nullptr;  // owned by the connection's pipeline
  std::weak_ptr<Negotiation> self_;
  Hooks hooks_;
  GstPtr<GstWebRTCRTPTransceiver> transceiver_;
  SourceId caps_wait_timer_;  // an answer waiting for the new encoder's caps

  std::optional<sdp::AudioCodec> codec_;
  bool negotiated_once_ = false;
  std::string dtls_role_;  // our role after the first negotiation
  // On a new transport, the DTLS role is taken afresh from the next exchange.
  bool new_transport_ = false;
  std::string kept_mid_;      // the section's mid, kept across transports
  std::string fingerprint_;   // of the transport's own certificate, when it has one
  std::string remote_ufrag_;  // of the last remote description set
  std::string peer_direction_ = "sendrecv";
  std::string public_direction_ = "sendrecv";
  std::string gathered_sdp_;  // the last local description that had candidates
};

}  // namespace corvane
