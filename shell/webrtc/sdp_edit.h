// Edits of the SDP that webrtcbin writes and reads, so that what the peer sees
// is what browsers and WebRTC PBXs expect. Pure functions over SDP text.
#pragma once

#include <optional>
#include <string>

namespace corvane::sdp {

struct AudioCodec {
  std::string name;  // upper case: OPUS, PCMU, PCMA
  int payload = -1;
  int clock_rate = 0;
  int channels = 1;
  int dtmf_payload = -1;  // telephone-event at the same clock rate, or -1
};

// The codec the shell answers an offer with: Opus before PCMU before PCMA,
// with the offer's telephone-event at that codec's clock rate.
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

// Whether going from one codec to the other needs another encoder, payloader
// or telephone-event source on the send branch.
bool needs_new_encoder(const AudioCodec& from, const AudioCodec& to);

// Adds the telephone-event format, rtpmap and fmtp to the first audio section
// unless it is already there.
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

}  // namespace corvane::sdp
