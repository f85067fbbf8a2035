// The gate every native channel of the page passes through (PageChannel,
// page_channel.h): one check that a message comes from our own page and is
// JSON text, before the channel's own strict parser sees it.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace corvane {

// What the gate decided: the message's text, or the error to answer with.
struct GateResult {
  std::optional<std::string> text;
  const char* error = nullptr;
};

// The decision alone, over the URI the view shows (null when none) and the
// posted value.
GateResult check_page_message(const char* page_uri, JSCValue* value);

// True while view shows our own page; answers to and events for the page are
// dropped otherwise.
bool view_shows_our_page(WebKitWebView* view);

// Applies the gate to a message posted in view. A refused message is answered
// with its error here and nullopt is returned; otherwise the text is returned
// for the channel's parser, and the reply is the channel's to answer.
std::optional<std::string> accept_page_message(WebKitWebView* view, JSCValue* value,
                                               WebKitScriptMessageReply* reply);

}  // namespace corvane
