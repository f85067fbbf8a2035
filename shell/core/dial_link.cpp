/*
 * Reads a phone link into the number it names, and reads one start's arguments into a
 * LaunchRequest. parse_dial_link checks length and raw control bytes, then matches the scheme
 * without regard to case. It cuts out the number part by scheme, percent-decodes it and checks
 * every decoded byte. read_launch_arguments answers --help or --version first, then passes its
 * single argument to parse_dial_link. Each refusal carries one of the fixed texts below and never
 * the link.
 */
#include "core/dial_link.h"

#include <optional>

#include "core/identity.h"

namespace corvane {
namespace {

// Refusals hand out these pointers, so they have static storage.
constexpr char kTooLong[] = "the link is too long";
constexpr char kControl[] = "the link holds control characters";
constexpr char kScheme[] = "not a tel:, sip:, sips: or callto: link";
constexpr char kEscape[] = "the link has a broken percent escape";
constexpr char kNoNumber[] = "the link names no phone number";
constexpr char kTooMany[] = "only one link at a time is taken";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// ASCII only and independent of locale; any other byte passes unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view text, std::string_view lower_case) {
  if (text.size() != lower_case.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != lower_case[i]) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// This decoder lets %00 through; parse_dial_link then refuses the decoded byte as a control
// character.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // "%4" has size 2, and with i = 0, 2 >= 2, so it is refused; "%41" decodes to one byte.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string_view before(std::string_view text, char stop) { return text.substr(0, text.find(stop)); }

// The part of the link after the scheme that names the number.
std::string_view number_part(std::string_view scheme, std::string_view rest) {
  // For tel: everything before the first parameter is kept, so "tel:7042;phone-context=x" gives
  // "7042"; a '?' or '@' left in fails is_dialable later.
  if (scheme == "tel") return before(rest, ';');
  if (scheme == "callto" && rest.substr(0, 2) == "//") rest.remove_prefix(2);
  rest = before(rest, '?');
  // "sip:102:secret@pbx?subject=x" gives "102:secret@pbx" before '?', then "102:secret" before
  // '@', then "102" before ':'.
  std::size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    // user[:password]@host: only the user part names someone to call.
    rest = before(rest.substr(0, at), ':');
  }
  return before(rest, ';');
}

bool is_dialable(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#' || c == '-' || c == '.' || c == '(' || c == ')' ||
         c == ' ';
}

DialLink refuse(const char* why) { return DialLink{{}, why}; }

}  // namespace

DialLink parse_dial_link(std::string_view link) {
  if (link.size() > kMaxLinkBytes) return refuse(kTooLong);
  for (char c : link)
    if (is_control(static_cast<unsigned char>(c))) return refuse(kControl);

  std::size_t colon = link.find(':');
  if (colon == std::string_view::npos) return refuse(kScheme);
  std::string_view raw_scheme = link.substr(0, colon);
  std::string_view scheme;
  // The known lower-case spelling is kept, so number_part can compare exactly.
  for (std::string_view known : {"tel", "sip", "sips", "callto"})
    if (equals_lower(raw_scheme, known)) scheme = known;
  if (scheme.empty()) return refuse(kScheme);

  // Decoding comes after cutting, so an encoded ';' or '@' stays in the number and fails
  // is_dialable.
  std::optional<std::string> number = percent_decode(number_part(scheme, link.substr(colon + 1)));
  if (!number) return refuse(kEscape);
  bool has_digit = false;
  for (char c : *number) {
    if (is_control(static_cast<unsigned char>(c))) return refuse(kControl);
    if (!is_dialable(c)) return refuse(kNoNumber);
    has_digit = has_digit || (c >= '0' && c <= '9');
  }
  // Length is counted after decoding: "%2B1" is 2 bytes.
  if (!has_digit || number->size() > kMaxLinkNumberBytes) return refuse(kNoNumber);
  return DialLink{std::move(*number), nullptr};
}

using Kind = LaunchRequest::Kind;

LaunchRequest read_launch_arguments(const std::vector<std::string>& args, bool automation) {
  std::vector<std::string_view> taken;
  for (const std::string& arg : args)
    if (!(automation && arg == "--automation")) taken.emplace_back(arg);
  LaunchRequest request;
  // A desktop program answers these wherever they stand, before it looks at
  // anything else on the line.
  for (Kind asked : {Kind::help, Kind::version}) {
    std::string_view flag = asked == Kind::help ? "--help" : "--version";
    for (std::string_view arg : taken)
      if (arg == flag) {
        request.kind = asked;
        return request;
      }
  }
  // No argument leaves the default kind, show.
  if (taken.empty()) return request;
  if (taken.size() > 1) {
    request.kind = LaunchRequest::Kind::refused;
    request.refusal = kTooMany;
    return request;
  }
  DialLink link = parse_dial_link(taken.front());
  if (link.refusal) {
    request.kind = LaunchRequest::Kind::refused;
    request.refusal = link.refusal;
    return request;
  }
  request.kind = LaunchRequest::Kind::dial;
  request.number = std::move(link.number);
  return request;
}

std::string usage_text(std::string_view program) {
  // An empty program name falls back to the executable's name.
  std::string name(program.empty() ? std::string_view(identity::kExecutableName) : program);
  return "Usage: " + name + " [URI]\n"
         "       " + name + " --help | --version\n"
         "\n"
         "Desktop softphone for the Corvane cloud PBX. Starting it again while it runs\n"
         "brings its window to the front.\n"
         "\n"
         "  URI        a tel:, sip:, sips: or callto: link; its number is put on the\n"
         "             keypad, and the call starts when you press Call\n"
         "  --help     show this text and exit\n"
         "  --version  show the version and exit\n";
}

// The version is written once, in the project's CMakeLists, which hands it to
// this file's build.
std::string version_text() { return std::string(identity::kProductName) + " " + CORVANE_VERSION + "\n"; }

}  // namespace corvane
