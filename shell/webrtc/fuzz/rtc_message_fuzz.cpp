// Feeds arbitrary bytes to the page message parser: it must answer with a
// message or an error, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = corvane::rtc::parse_message(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed.message) {
    for (const auto& server : parsed.message->ice_servers)
      for (const auto& url : server.urls) {
        (void)corvane::rtc::stun_uri(url);
        (void)corvane::rtc::relay_server(url, server.username, server.credential);
      }
  }
  return 0;
}
