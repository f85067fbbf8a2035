// Edits of the SDP that webrtcbin writes and reads, so that what the peer sees
// is what browsers and WebRTC PBXs expect. Pure functions over SDP text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::sdp {

struct AudioCodec {
  std::string name;  // upper case: OPUS, PCMU, PCMA
  int payload = -1;
  int clock_rate = 0;
  int channels = 1;
  int dtmf_payload = -1;  // the peer's telephone-event, or -1
  // The telephone-event's own clock rate. It is the codec's where the peer
  // offers that one, but desk phones and most PBXs put telephone-event/8000
  // beside Opus, and the digits must then go out counted at 8000.
  int dtmf_clock_rate = 0;
};

// The codec the shell answers an offer with: Opus before PCMU before PCMA,
// with the offer's telephone-event at that codec's clock rate, or else at
// 8000 Hz, or else at any rate the offer names.
std::optional<AudioCodec> choose_from_offer(const std::string& offer);

// The codec a peer's answer settled on: its first audio format we can send.
std::optional<AudioCodec> chosen_in_answer(const std::string& answer);

// The codec of the call after a description from the peer. The first one
// picks as above; later ones keep the current codec while the peer still
// carries it (with the peer's payload types), and otherwise pick again: a PBX
// that moves the call to music on hold or to a transfer target may re-offer
// with other codecs only. nullopt when nothing in it can be sent.
std::optional<AudioCodec> negotiated_codec(const std::string& type, const std::string& sdp,
                                           const std::optional<AudioCodec>& current);

// The payload types of the first audio section that carry no audio to play:
// telephone-event and comfort noise (CN, and its static type 13).
std::vector<int> event_payloads(const std::string& sdp);

// Whether going from one codec to the other needs another encoder, payloader
// or telephone-event source on the send branch.
bool needs_new_encoder(const AudioCodec& from, const AudioCodec& to);

// Adds the telephone-event format, rtpmap and fmtp to the first audio section
// unless it is already there; an rtpmap of that payload type at another clock
// rate (webrtcbin writes the send pad's caps, which run at the codec's rate)
// is set to clock_rate.
std::string with_telephone_event(const std::string& sdp, int payload, int clock_rate);

// Puts the call's codec first in the first audio section, with its rtpmap
// (and Opus's fmtp) when missing. webrtcbin builds later offers and answers
// from the caps its send pad saw last, which are telephone-event's while a
// digit is going out: such a description would name no audio codec at all.
std::string with_audio_codec(const std::string& sdp, const AudioCodec& codec);

// Media direction of the first audio section ("sendrecv" when unstated).
std::string direction(const std::string& sdp);
// Sets the direction of every audio section.
std::string with_direction(const std::string& sdp, const std::string& dir);
// The direction an answerer takes for an offered one (sendonly -> recvonly).
std::string answering_direction(const std::string& offered);

// Leaves out the fmtp parameters that only describe what the peer itself
// sends (sprop-stereo, sprop-maxcapturerate, ...). webrtcbin answers a
// re-offer from the caps its send pad runs with, which name our own sprop-
// values: a desk phone's "sprop-stereo=1" beside them leaves no codec in
// common, and webrtcbin rejects the whole audio section.
std::string without_sender_properties(const std::string& sdp);

// The DTLS role attribute of the first audio section ("" when absent).
std::string setup(const std::string& sdp);
std::string with_setup(const std::string& sdp, const std::string& role);

// Points the audio section's port and connection address at its first UDP
// host-or-better candidate, for peers that read c= and m= rather than ICE.
std::string with_default_candidate(const std::string& sdp);

// webrtcbin writes its later descriptions without the candidates it gathered
// at first, and with port 9 and 0.0.0.0, which older PBXs read as hold. When
// sdp's audio section has no candidate and earlier (a previous description of
// the same ICE session, same ice-ufrag) has some, copies them over.
std::string with_candidates_from(const std::string& sdp, const std::string& earlier);

// The ICE user fragment of the first audio section (or the session's): a new
// one means the peer restarted ICE.
std::string ice_ufrag(const std::string& sdp);

// The first audio section's mid ("" when absent). A new transport makes its
// offer with a mid of its own, while the section must keep the one it was
// negotiated with: with_mid names it again, in the bundle group too.
std::string mid(const std::string& sdp);
std::string with_mid(const std::string& sdp, const std::string& mid);

// Sets every a=fingerprint (of the session and of each section) to
// fingerprint ("sha-256 AB:..."); sdp comes back as it was when it has none.
std::string with_fingerprint(const std::string& sdp, const std::string& fingerprint);

}  // namespace corvane::sdp
