// What the page may ask of the desktop's secret store, parsed and checked
// field by field. Pure: no GTK, no WebKit, no libsecret, so that every shape a
// page could send is covered by a table of cases.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::secrets {

enum class Op { store, lookup, clear };

struct Request {
  Op op = Op::lookup;
  std::string server_url;
  std::string username;
  std::string password;  // store only
};

struct ParsedRequest {
  std::optional<Request> request;
  std::string error;  // set when request is empty; never holds a field's value
};

// Bounds that keep a broken or hostile page from making the shell store
// large blobs in the user's keyring.
inline constexpr std::size_t max_message_bytes = 8 * 1024;
inline constexpr std::size_t max_server_url_bytes = 2048;
inline constexpr std::size_t max_username_bytes = 256;
inline constexpr std::size_t max_password_bytes = 1024;

// Parses one message of the page: a JSON object with "op" ("store", "lookup"
// or "clear"), "serverUrl" and "username" (non-empty strings), and "password"
// (a non-empty string) for store only. Any other member is refused.
ParsedRequest parse_request(std::string_view json);

// What the shell answers once the secret store has been asked.
enum class Outcome { stored, found, not_found, cleared, unavailable };

// The page's answer as a JSON object: {"status": "..."} plus "password" when
// found. The only text that ever carries the password.
std::string reply_json(Outcome outcome, std::string_view password = {});

// The label the keyring shows next to the secret, e.g.
// "Corvane Dialer password for 101 on https://pbx.example.com".
std::string item_label(const Request& request);

}  // namespace corvane::secrets
