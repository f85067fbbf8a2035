/*
 * Parses SDP text with GStreamer's SDP library into a message that frees itself, reads or edits
 * it, and writes it back as text. Most functions work on the first audio section only.
 * with_direction, with_setup, with_fingerprint and without_sender_properties touch other sections,
 * and a few also touch the session level. The codec readers turn that section's format list into
 * Rtpmap entries, taken from its rtpmap lines or the static table, and pick a sendable codec along
 * with the peer's telephone-event. Editors hand back the input unchanged when it does not parse or
 * nothing applies. No state is kept between calls.
 */
#include "sdp_edit.h"

#include <gst/sdp/sdp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

namespace corvane::sdp {
namespace {

// Deleter for Message, so the parsed message is freed by gst_sdp_message_free on every return
// path.
struct MessageFree {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
using Message = std::unique_ptr<GstSDPMessage, MessageFree>;

// Null for text that does not begin with "v=0" and a CR or LF, or that GStreamer rejects. Text
// shorter than four characters never compares equal. Callers read null as "leave the SDP as it
// came" or "nothing found".
Message parse(const std::string& text) {
  // GStreamer's parser accepts any text; only real SDP is edited.
  if (text.compare(0, 4, "v=0\r") != 0 && text.compare(0, 4, "v=0\n") != 0) return nullptr;
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &msg) != GST_SDP_OK) return nullptr;
  return Message(msg);
}

// Copies GStreamer's text and frees it. A null result becomes "".
std::string to_text(const Message& msg) {
  gchar* text = gst_sdp_message_as_text(msg.get());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The first m= section, by position, whose media is "audio", or null. The const is cast away so
// that the editors can change the section in place through the message.
GstSDPMedia* first_audio(const Message& msg) {
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg.get(), i));
    if (g_strcmp0(gst_sdp_media_get_media(media), "audio") == 0) return media;
  }
  return nullptr;
}

// One payload type as its rtpmap describes it. The name is upper-cased; channels stays 1 when the
// rtpmap gives no third field.
struct Rtpmap {
  int payload = -1;
  std::string name;
  int clock_rate = 0;
  int channels = 1;
};

// Static payload types may come without an rtpmap line.
std::optional<Rtpmap> static_rtpmap(int payload) {
  if (payload == 0) return Rtpmap{0, "PCMU", 8000, 1};
  if (payload == 8) return Rtpmap{8, "PCMA", 8000, 1};
  if (payload == 13) return Rtpmap{13, "CN", 8000, 1};
  return std::nullopt;
}

// Finds the rtpmap whose leading number equals payload and is followed by a space. For example,
// "111 opus/48000/2" gives name OPUS, clock_rate 48000 (atoi stops at the slash) and channels 2. A
// matching line with no slash or a rate of 0 or less yields nullopt; the static table is not tried
// in that case. Only when no line matches does the static table answer.
std::optional<Rtpmap> rtpmap_of(const GstSDPMedia* media, int payload) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attr->key, "rtpmap") != 0 || !attr->value) continue;
    char* end = nullptr;
    long pt = std::strtol(attr->value, &end, 10);
    // end == value means no digits were read. The space test rejects values such as "1111" when
    // payload is 111, and "111x".
    if (end == attr->value || pt != payload || *end != ' ') continue;
    std::string rest(end + 1);
    Rtpmap map;
    map.payload = payload;
    auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    map.name = rest.substr(0, slash);
    for (auto& c : map.name) c = static_cast<char>(g_ascii_toupper(c));
    std::string rate = rest.substr(slash + 1);
    map.clock_rate = std::atoi(rate.c_str());
    auto slash2 = rate.find('/');
    if (slash2 != std::string::npos) map.channels = std::atoi(rate.c_str() + slash2 + 1);
    if (map.clock_rate <= 0) return std::nullopt;
    return map;
  }
  return static_rtpmap(payload);
}

// Formats in m= line order, which chosen_in_answer relies on. Tokens that are not plain numbers in
// 0..127, or that have no rtpmap and no static entry, are skipped.
std::vector<Rtpmap> formats_of(const GstSDPMedia* media) {
  std::vector<Rtpmap> out;
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    const gchar* fmt = gst_sdp_media_get_format(media, i);
    char* end = nullptr;
    long pt = std::strtol(fmt, &end, 10);
    if (end == fmt || *end || pt < 0 || pt > 127) continue;
    if (auto map = rtpmap_of(media, static_cast<int>(pt))) out.push_back(*map);
  }
  return out;
}

// The only name and rate pairs accepted as a send codec. For example, Opus at 16000 is never
// sendable.
bool sendable(const Rtpmap& m) {
  return (m.name == "OPUS" && m.clock_rate == 48000) ||
         ((m.name == "PCMU" || m.name == "PCMA") && m.clock_rate == 8000);
}

// The peer's telephone-event for a codec: the one at the codec's own rate,
// else the 8000 Hz one that desk phones and PBXs name beside every codec,
// else whatever rate is there. nullptr when the peer takes no digits.
const Rtpmap* dtmf_for(const std::vector<Rtpmap>& formats, int clock_rate) {
  // Three passes, where 0 stands for any rate. found is only set while still null, so the earliest
  // pass that matches wins, and within a pass the first in m= order. With Opus 48000, TE 101/8000
  // and TE 110/48000, the first pass picks 110; without 110, the second pass picks 101. The
  // pointer points into formats and is only valid while that vector lives.
  const Rtpmap* found = nullptr;
  for (int wanted : {clock_rate, 8000, 0})
    for (const auto& f : formats)
      if (!found && f.name == "TELEPHONE-EVENT" && (!wanted || f.clock_rate == wanted)) found = &f;
  return found;
}

AudioCodec codec_from(const Rtpmap& m, const std::vector<Rtpmap>& formats) {
  // Opus is always given 2 channels and the others 1, whatever the rtpmap says. The dtmf fields
  // keep -1 and 0 when the peer takes no digits.
  AudioCodec codec{m.name, m.payload, m.clock_rate, m.name == "OPUS" ? 2 : 1};
  if (const Rtpmap* dtmf = dtmf_for(formats, m.clock_rate)) {
    codec.dtmf_payload = dtmf->payload;
    codec.dtmf_clock_rate = dtmf->clock_rate;
  }
  return codec;
}

// A null key gives false, since g_strcmp0 orders null before any string.
bool is_direction(const char* key) {
  return !g_strcmp0(key, "sendrecv") || !g_strcmp0(key, "sendonly") ||
         !g_strcmp0(key, "recvonly") || !g_strcmp0(key, "inactive");
}

// Index of the first attribute with this key, or -1.
int find_attribute(const GstSDPMedia* media, const char* key) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i)
    if (!g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, key)) return static_cast<int>(i);
  return -1;
}

}  // namespace

// Preference goes by name, not by offer order. For an offer "0 8 111" with 111 as opus/48000, Opus
// wins even though it comes last.
std::optional<AudioCodec> choose_from_offer(const std::string& offer) {
  auto msg = parse(offer);
  if (!msg) return std::nullopt;
  const GstSDPMedia* media = first_audio(msg);
  if (!media) return std::nullopt;
  auto formats = formats_of(media);
  for (const char* wanted : {"OPUS", "PCMU", "PCMA"})
    for (const auto& f : formats)
      if (f.name == wanted && sendable(f)) return codec_from(f, formats);
  return std::nullopt;
}

// The first sendable format in the answer's own order.
std::optional<AudioCodec> chosen_in_answer(const std::string& answer) {
  auto msg = parse(answer);
  if (!msg) return std::nullopt;
  const GstSDPMedia* media = first_audio(msg);
  if (!media) return std::nullopt;
  auto formats = formats_of(media);
  for (const auto& f : formats)
    if (sendable(f)) return codec_from(f, formats);
  return std::nullopt;
}

// With a current codec, matching is by name and rate, not payload. A re-offer that renumbers Opus
// from 111 to 96 keeps Opus with payload 96. Text that does not parse, or has no audio section,
// yields nullopt here without picking again. Any type other than "offer" is read as an answer.
std::optional<AudioCodec> negotiated_codec(const std::string& type, const std::string& sdp,
                                           const std::optional<AudioCodec>& current) {
  if (current) {
    auto msg = parse(sdp);
    const GstSDPMedia* media = msg ? first_audio(msg) : nullptr;
    if (!media) return std::nullopt;
    auto formats = formats_of(media);
    for (const auto& f : formats)
      if (f.name == current->name && f.clock_rate == current->clock_rate && sendable(f))
        return codec_from(f, formats);
  }
  return type == "offer" ? choose_from_offer(sdp) : chosen_in_answer(sdp);
}

// Every fmtp in every section is split after its first space, then on ';'. Parameters whose first
// non-space text starts with "sprop-" are dropped. "111 minptime=10;
// sprop-stereo=1;useinbandfec=1" becomes "111 minptime=10;useinbandfec=1".
std::string without_sender_properties(const std::string& sdp) {
  auto msg = parse(sdp);
  if (!msg) return sdp;
  bool changed = false;
  for (guint m = 0; m < gst_sdp_message_medias_len(msg.get()); ++m) {
    GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg.get(), m));
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
      if (g_strcmp0(attr->key, "fmtp") || !attr->value) continue;
      std::string value = attr->value;
      auto space = value.find(' ');
      if (space == std::string::npos) continue;
      std::string kept;
      bool dropped = false;
      // A limit of -1 splits into all pieces. The array is freed by g_strfreev below.
      gchar** params = g_strsplit(value.c_str() + space + 1, ";", -1);
      for (gchar** p = params; *p; ++p) {
        std::string param = *p;
        auto start = param.find_first_not_of(' ');
        if (start != std::string::npos && param.compare(start, 6, "sprop-") == 0) {
          dropped = true;
          continue;
        }
        kept += (kept.empty() ? "" : ";") + param;
      }
      g_strfreev(params);
      if (!dropped) continue;
      changed = true;
      if (kept.empty()) {
        // An fmtp left with no parameters is removed. i-- makes the loop's ++i land on the
        // attribute that moved into this index; at 0 the unsigned wrap brings it back to 0.
        gst_sdp_media_remove_attribute(media, i--);
        continue;
      }
      // Keeps the "PT " prefix, space included.
      std::string fixed = value.substr(0, space + 1) + kept;
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "fmtp", fixed.c_str());
      gst_sdp_media_replace_attribute(media, i, &replacement);
    }
  }
  // Nothing dropped returns the caller's exact text, not a re-serialized copy.
  return changed ? to_text(msg) : sdp;
}

// CN is found through the static table too, so a bare static 13 with no rtpmap counts.
std::vector<int> event_payloads(const std::string& sdp) {
  std::vector<int> out;
  auto msg = parse(sdp);
  const GstSDPMedia* media = msg ? first_audio(msg) : nullptr;
  if (!media) return out;
  for (const auto& f : formats_of(media))
    if (f.name == "TELEPHONE-EVENT" || f.name == "CN") out.push_back(f.payload);
  return out;
}

// Channels are not compared.
bool needs_new_encoder(const AudioCodec& from, const AudioCodec& to) {
  return from.name != to.name || from.payload != to.payload || from.clock_rate != to.clock_rate ||
         from.dtmf_payload != to.dtmf_payload || from.dtmf_clock_rate != to.dtmf_clock_rate;
}

// A negative payload leaves sdp as it is. When the format is already listed, an rtpmap at the same
// rate, or one that does not parse, also leaves it untouched. Otherwise the first rtpmap starting
// "PT " gets the new rate. When the format is absent, it is appended with an rtpmap and an fmtp.
// For 101 at 8000 that is "101 telephone-event/8000" and "101 0-15", the sixteen DTMF events of
// RFC 4733.
std::string with_telephone_event(const std::string& sdp, int payload, int clock_rate) {
  auto msg = parse(sdp);
  if (!msg || payload < 0) return sdp;
  GstSDPMedia* media = first_audio(msg);
  if (!media) return sdp;
  std::string pt = std::to_string(payload);
  std::string map = pt + " telephone-event/" + std::to_string(clock_rate);
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    if (pt != gst_sdp_media_get_format(media, i)) continue;
    auto current = rtpmap_of(media, payload);
    if (!current || current->clock_rate == clock_rate) return sdp;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attr->key, "rtpmap") || !attr->value ||
          !g_str_has_prefix(attr->value, (pt + " ").c_str()))
        continue;
      GstSDPAttribute fixed;
      gst_sdp_attribute_set(&fixed, "rtpmap", map.c_str());
      gst_sdp_media_replace_attribute(media, a, &fixed);
      break;
    }
    return to_text(msg);
  }
  gst_sdp_media_add_format(media, pt.c_str());
  std::string fmtp = pt + " 0-15";
  gst_sdp_media_add_attribute(media, "rtpmap", map.c_str());
  gst_sdp_media_add_attribute(media, "fmtp", fmtp.c_str());
  return to_text(msg);
}

// An empty name or a negative payload leaves sdp as it is. The codec's payload is moved to the
// front of the m= list, or inserted there when absent. An rtpmap is added when none names it,
// written as "111 OPUS/48000/2" from the stored upper-case name. Opus also gets an fmtp.
std::string with_audio_codec(const std::string& sdp, const AudioCodec& codec) {
  auto msg = parse(sdp);
  if (!msg || codec.payload < 0 || codec.name.empty()) return sdp;
  GstSDPMedia* media = first_audio(msg);
  if (!media) return sdp;
  std::string pt = std::to_string(codec.payload);
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    if (pt != gst_sdp_media_get_format(media, i)) continue;
    // Already first: returned unchanged, without checking the rtpmap.
    if (i == 0) return sdp;
    gst_sdp_media_remove_format(media, i);
    break;
  }
  // Runs both when the format was just removed from a later position and when it was never listed.
  gst_sdp_media_insert_format(media, 0, pt.c_str());
  // Static payload types too: browsers and PBXs expect the line.
  bool mapped = false;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media) && !mapped; ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
    mapped = !g_strcmp0(attr->key, "rtpmap") && attr->value &&
             g_str_has_prefix(attr->value, (pt + " ").c_str());
  }
  if (!mapped) {
    std::string map = pt + " " + codec.name + "/" + std::to_string(codec.clock_rate);
    if (codec.channels > 1) map += "/" + std::to_string(codec.channels);
    gst_sdp_media_add_attribute(media, "rtpmap", map.c_str());
    if (codec.name == "OPUS") {
      std::string fmtp = pt + " minptime=10;useinbandfec=1";
      gst_sdp_media_add_attribute(media, "fmtp", fmtp.c_str());
    }
  }
  return to_text(msg);
}

// The first audio section's own direction wins over the session's. The attribute key itself is the
// value returned.
std::string direction(const std::string& sdp) {
  auto msg = parse(sdp);
  if (!msg) return "sendrecv";
  if (const GstSDPMedia* media = first_audio(msg))
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
      if (is_direction(attr->key)) return attr->key;
    }
  for (guint i = 0; i < gst_sdp_message_attributes_len(msg.get()); ++i) {
    const GstSDPAttribute* attr = gst_sdp_message_get_attribute(msg.get(), i);
    if (is_direction(attr->key)) return attr->key;
  }
  return "sendrecv";
}

// A dir that is not one of the four directions leaves sdp as it is. Session-level directions are
// removed back to front, so a removal never shifts an index still to be visited.
std::string with_direction(const std::string& sdp, const std::string& dir) {
  auto msg = parse(sdp);
  if (!msg || !is_direction(dir.c_str())) return sdp;
  // A session-level direction would override nothing once every audio
  // section states its own, but some peers read it first: drop it.
  for (int i = static_cast<int>(gst_sdp_message_attributes_len(msg.get())) - 1; i >= 0; --i)
    if (is_direction(gst_sdp_message_get_attribute(msg.get(), i)->key))
      gst_sdp_message_remove_attribute(msg.get(), i);
  for (guint m = 0; m < gst_sdp_message_medias_len(msg.get()); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg.get(), m));
    if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0) continue;
    // Each audio section loses all its directions, again back to front. It then gets exactly one,
    // with no value, appended after its other attributes. Non-audio sections are untouched.
    for (int i = static_cast<int>(gst_sdp_media_attributes_len(media)) - 1; i >= 0; --i)
      if (is_direction(gst_sdp_media_get_attribute(media, i)->key))
        gst_sdp_media_remove_attribute(media, i);
    gst_sdp_media_add_attribute(media, dir.c_str(), nullptr);
  }
  return to_text(msg);
}

// Anything else, "sendrecv" included, is answered with sendrecv.
std::string answering_direction(const std::string& offered) {
  if (offered == "sendonly") return "recvonly";
  if (offered == "recvonly") return "sendonly";
  if (offered == "inactive") return "inactive";
  return "sendrecv";
}

// The section's setup first, then the session's, else "".
std::string setup(const std::string& sdp) {
  auto msg = parse(sdp);
  if (!msg) return "";
  const GstSDPMedia* media = first_audio(msg);
  if (!media) return "";
  int i = find_attribute(media, "setup");
  if (i >= 0) {
    // "a=setup" with no value at all: no role, rather than text from NULL.
    const gchar* value = gst_sdp_media_get_attribute(media, i)->value;
    return value ? value : "";
  }
  const gchar* session = gst_sdp_message_get_attribute_val(msg.get(), "setup");
  return session ? session : "";
}

// Only sections that already have a setup get the role, and only their first setup line. The
// session level is left alone. The text is re-serialized even when nothing was replaced.
std::string with_setup(const std::string& sdp, const std::string& role) {
  auto msg = parse(sdp);
  if (!msg) return sdp;
  for (guint m = 0; m < gst_sdp_message_medias_len(msg.get()); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg.get(), m));
    int i = find_attribute(media, "setup");
    if (i < 0) continue;
    GstSDPAttribute attr;
    gst_sdp_attribute_set(&attr, "setup", role.c_str());
    gst_sdp_media_replace_attribute(media, i, &attr);
  }
  return to_text(msg);
}

std::string with_default_candidate(const std::string& sdp) {
  auto msg = parse(sdp);
  if (!msg) return sdp;
  GstSDPMedia* media = first_audio(msg);
  if (!media) return sdp;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attr->key, "candidate") || !attr->value) continue;
    // foundation component transport priority address port "typ" type ...
    std::istringstream in(attr->value);
    std::string foundation, component, transport, priority, address, port;
    in >> foundation >> component >> transport >> priority >> address >> port;
    if (component != "1" || g_ascii_strcasecmp(transport.c_str(), "udp") != 0) continue;
    int p = std::atoi(port.c_str());
    if (p <= 0 || p > 65535) continue;
    // Any colon in the address marks it as IPv6.
    const char* family = address.find(':') == std::string::npos ? "IP4" : "IP6";
    gst_sdp_media_set_port_info(media, static_cast<guint>(p), 1);
    while (gst_sdp_media_connections_len(media) > 0) gst_sdp_media_remove_connection(media, 0);
    gst_sdp_media_add_connection(media, "IN", family, address.c_str(), 0, 0);
    return to_text(msg);
  }
  return sdp;
}

namespace {

// Media-level ufrag before the session's; "" when neither has one.
std::string ufrag_of(const GstSDPMessage* msg, const GstSDPMedia* media) {
  const gchar* v = gst_sdp_media_get_attribute_val(media, "ice-ufrag");
  if (!v) v = gst_sdp_message_get_attribute_val(msg, "ice-ufrag");
  return v ? v : "";
}

}  // namespace

// Only runs when sdp's first audio section has no candidate and both ufrags are non-empty and
// equal. Candidate and end-of-candidates lines are copied in earlier's order. The text is then
// re-parsed by with_default_candidate so that port and c= follow the copied candidates. sdp is
// returned as it came when nothing was copied.
std::string with_candidates_from(const std::string& sdp, const std::string& earlier) {
  auto msg = parse(sdp);
  auto old = parse(earlier);
  if (!msg || !old) return sdp;
  GstSDPMedia* media = first_audio(msg);
  const GstSDPMedia* old_media = first_audio(old);
  if (!media || !old_media || find_attribute(media, "candidate") >= 0) return sdp;
  std::string mine = ufrag_of(msg.get(), media);
  if (mine.empty() || mine != ufrag_of(old.get(), old_media)) return sdp;
  bool copied = false;
  for (guint i = 0; i < gst_sdp_media_attributes_len(old_media); ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(old_media, i);
    if (g_strcmp0(attr->key, "candidate") != 0 && g_strcmp0(attr->key, "end-of-candidates") != 0)
      continue;
    gst_sdp_media_add_attribute(media, attr->key, attr->value);
    copied = true;
  }
  return copied ? with_default_candidate(to_text(msg)) : sdp;
}

// "" when the text does not parse or has no audio section.
std::string ice_ufrag(const std::string& sdp) {
  auto msg = parse(sdp);
  if (!msg) return "";
  const GstSDPMedia* media = first_audio(msg);
  return media ? ufrag_of(msg.get(), media) : "";
}

std::string mid(const std::string& sdp) {
  auto msg = parse(sdp);
  if (!msg) return "";
  const GstSDPMedia* media = first_audio(msg);
  const gchar* value = media ? gst_sdp_media_get_attribute_val(media, "mid") : nullptr;
  return value ? value : "";
}

// Only renames a mid the section already has. An empty mid_value, no mid, or the same mid leaves
// sdp as it is.
std::string with_mid(const std::string& sdp, const std::string& mid_value) {
  auto msg = parse(sdp);
  if (!msg || mid_value.empty()) return sdp;
  GstSDPMedia* media = first_audio(msg);
  if (!media) return sdp;
  int i = find_attribute(media, "mid");
  const gchar* was = i >= 0 ? gst_sdp_media_get_attribute(media, i)->value : nullptr;
  if (!was || mid_value == was) return sdp;
  // Copied before the replace, since was points into the attribute being replaced.
  std::string old_mid = was;
  GstSDPAttribute attr;
  gst_sdp_attribute_set(&attr, "mid", mid_value.c_str());
  gst_sdp_media_replace_attribute(media, i, &attr);
  // The bundle group names the section by its mid too.
  for (guint a = 0; a < gst_sdp_message_attributes_len(msg.get()); ++a) {
    const GstSDPAttribute* group = gst_sdp_message_get_attribute(msg.get(), a);
    if (g_strcmp0(group->key, "group") != 0 || !group->value) continue;
    std::istringstream in(group->value);
    std::string word, value;
    while (in >> word) value += (value.empty() ? "" : " ") + (word == old_mid ? mid_value : word);
    GstSDPAttribute renamed;
    gst_sdp_attribute_set(&renamed, "group", value.c_str());
    gst_sdp_message_replace_attribute(msg.get(), a, &renamed);
  }
  return to_text(msg);
}

// Replaces fingerprints at the session level and in each section; none are added. One attr is
// reused for each replacement.
std::string with_fingerprint(const std::string& sdp, const std::string& fingerprint) {
  auto msg = parse(sdp);
  if (!msg || fingerprint.empty()) return sdp;
  bool changed = false;
  GstSDPAttribute attr;
  for (guint a = 0; a < gst_sdp_message_attributes_len(msg.get()); ++a) {
    if (g_strcmp0(gst_sdp_message_get_attribute(msg.get(), a)->key, "fingerprint") != 0) continue;
    gst_sdp_attribute_set(&attr, "fingerprint", fingerprint.c_str());
    gst_sdp_message_replace_attribute(msg.get(), a, &attr);
    changed = true;
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(msg.get()); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(msg.get(), m));
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      if (g_strcmp0(gst_sdp_media_get_attribute(media, a)->key, "fingerprint") != 0) continue;
      gst_sdp_attribute_set(&attr, "fingerprint", fingerprint.c_str());
      gst_sdp_media_replace_attribute(media, a, &attr);
      changed = true;
    }
  }
  return changed ? to_text(msg) : sdp;
}

}  // namespace corvane::sdp
