// The messages the page's peer-connection layer sends to the shell, parsed and
// checked field by field. Pure: no GStreamer, no WebKit, so it can be tested
// with tables and fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::rtc {

enum class Op {
  create,
  create_offer,
  create_answer,
  set_local,
  set_remote,
  add_candidate,
  set_sending,
  watch_level,
  dtmf,
  get_stats,
  close,
  list_devices,
  use_devices,
  ring,
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Message {
  Op op = Op::close;
  std::uint32_t pc = 0;             // every op but create
  std::vector<IceServer> ice_servers;  // create
  bool relay_only = false;             // create
  std::string type;                    // set_local, set_remote: "offer" or "answer"
  std::string sdp;                     // set_local, set_remote
  std::string candidate;               // add_candidate ("" is end of candidates)
  int mline = 0;                       // add_candidate
  bool enabled = true;                 // set_sending, watch_level
  bool ice_restart = false;            // create_offer: on a new transport
  char tone = 0;                       // dtmf
  int duration_ms = 0;                 // dtmf
  // use_devices: the server names chosen, "" for the system default.
  std::string microphone;
  std::string speaker;
  std::string ring;
  bool ringing = false;  // ring: start (true) or stop (false) the incoming call's ring
};

struct Parsed {
  std::optional<Message> message;
  std::string error;  // set when message is empty
};

// Limits that keep a hostile or broken page from making the shell allocate
// or loop without bound.
inline constexpr std::size_t max_message_bytes = 256 * 1024;
inline constexpr std::size_t max_sdp_bytes = 64 * 1024;
inline constexpr std::size_t max_ice_servers = 16;
inline constexpr std::size_t max_urls_per_server = 8;
inline constexpr std::size_t max_url_bytes = 512;
inline constexpr std::size_t max_secret_bytes = 512;
inline constexpr std::size_t max_candidate_bytes = 1024;

Parsed parse_message(std::string_view json);

// A TURN server as the ICE agent takes it directly. Time-limited credentials
// (TURN REST, a user name "expiry:user") go this way, since webrtcbin's URI
// form cannot carry a ':' in the user name.
struct RelayServer {
  std::string host;  // an IPv6 literal without its brackets
  int port = 3478;
  bool tcp = false;
  bool tls = false;
  std::string username;
  std::string credential;
  // How messages name the server: scheme, host and port, never the secret.
  std::string name() const;
};
std::optional<RelayServer> relay_server(const std::string& url, const std::string& username,
                                        const std::string& credential);

// webrtcbin's form of a STUN server address, "stun://host:port"; empty when
// the URL is not one we can use. TURN servers go to the ICE agent as
// RelayServer, never as a URI (see relay_info.h).
std::string stun_uri(const std::string& url);

}  // namespace corvane::rtc
