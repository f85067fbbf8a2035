// Feeds arbitrary text to every SDP edit as the peer's description and as
// webrtcbin's: each must return text or nothing, never crash, hang or leak.
// The far end writes half of what these functions read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdp_edit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::sdp;
  std::string text(reinterpret_cast<const char*>(data), size);
  // An earlier description of the same call, for the edits that read two:
  // the input split at its first form feed, which SDP never holds.
  std::string earlier;
  if (auto cut = text.find('\f'); cut != std::string::npos) {
    earlier = text.substr(cut + 1);
    text.resize(cut);
  }
  auto offered = choose_from_offer(text);
  auto answered = chosen_in_answer(text);
  for (const char* type : {"offer", "answer", "pranswer"}) (void)negotiated_codec(type, text, offered);
  (void)event_payloads(text);
  AudioCodec codec = offered ? *offered : answered ? *answered : AudioCodec{"OPUS", 111, 48000, 2, 110, 48000};
  (void)needs_new_encoder(codec, answered ? *answered : codec);
  (void)with_telephone_event(text, codec.dtmf_payload < 0 ? 126 : codec.dtmf_payload,
                             codec.dtmf_clock_rate ? codec.dtmf_clock_rate : 8000);
  (void)with_audio_codec(text, codec);
  (void)with_direction(text, answering_direction(direction(text)));
  (void)without_sender_properties(text);
  (void)with_setup(text, setup(text).empty() ? "passive" : setup(text));
  (void)with_default_candidate(text);
  (void)with_candidates_from(text, earlier);
  (void)ice_ufrag(text);
  (void)with_mid(text, mid(earlier));
  (void)with_fingerprint(text, "sha-256 AB:CD");
  return 0;
}
