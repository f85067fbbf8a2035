// Phone links handed to the program on its command line (a browser or a CRM
// opening tel:, sip:, sips: or callto:), and what a start's arguments ask
// for. Pure: the command line is outside input, so every shape of it is
// covered by a table of cases.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Bounds of what a link may be. A phone number with its visual separators is
// far shorter; a longer number part is not a phone number.
inline constexpr std::size_t kMaxLinkBytes = 256;
inline constexpr std::size_t kMaxLinkNumberBytes = 48;

// The number a link names, percent-decoded and with its visual separators
// ("-", ".", "(", ")" and spaces) kept: the page cleans it as it cleans what
// the user types. Empty when the link is refused; `refusal` then says why in
// a fixed text that never repeats the link.
struct DialLink {
  std::string number;
  const char* refusal = nullptr;
};

// tel:+1-555-0100, tel:7042;phone-context=example.com, sip:102@pbx.example,
// sips:+15550100@pbx.example;user=phone, sip:102:secret@pbx?subject=x,
// callto:+15550100, callto://102. Schemes are matched without regard to case;
// parameters, headers, a password and the host are dropped. Refused: longer
// than kMaxLinkBytes, control characters (raw or percent-encoded), another
// scheme, a broken percent escape, and a number part that is empty, too long
// or holds anything but digits, "+", "*", "#" and visual separators (a SIP
// user name such as "alice" is not a number the keypad can dial).
DialLink parse_dial_link(std::string_view link);

// What one start of the program asks for.
struct LaunchRequest {
  enum class Kind { show, dial, refused, help, version };
  Kind kind = Kind::show;
  std::string number;              // dial: the link's number
  const char* refusal = nullptr;   // refused: why, a fixed text
};

// `args` are the start's arguments without the program name: none shows the
// window, one phone link dials (see parse_dial_link), "--help" or "--version"
// anywhere asks for that text (help wins), anything else is refused.
// `automation` drops the "--automation" argument that WebKitWebDriver gives
// the test build.
LaunchRequest read_launch_arguments(const std::vector<std::string>& args, bool automation);

// What "--help" prints: how to start the program, for `program` (the name it
// was started as).
std::string usage_text(std::string_view program);

// What "--version" prints: the product's name and version.
std::string version_text();

}  // namespace corvane
