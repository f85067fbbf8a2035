#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace corvane {

// The first checks of every message the page posts to a native channel: it
// must come from our own page and be a string (the channels speak JSON text).
// A message that fails them is answered with an error here; otherwise its text
// is returned for the channel's own parser.
inline std::optional<std::string> accept_page_message(bool from_our_page, JSCValue* value,
                                                      WebKitScriptMessageReply* reply) {
  if (!from_our_page) {
    webkit_script_message_reply_return_error_message(reply, "not allowed for this page");
    return std::nullopt;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "message must be a JSON string");
    return std::nullopt;
  }
  gchar* text = jsc_value_to_string(value);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

}  // namespace corvane
