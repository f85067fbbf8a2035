/*
 * Decides whether a message a page posts may reach a native channel. check_page_message judges a
 * URI and value alone. accept_page_message feeds it the view's current URI and answers a refusal
 * on the reply itself.
 */
#include "channel/page_message.h"

#include "core/policy.h"

namespace corvane {

GateResult check_page_message(const char* page_uri, JSCValue* value) {
  // The page is checked before the value, so a non-string from a foreign page gets the page error.
  if (!page_uri || !is_own_page(page_uri)) return {std::nullopt, "not allowed for this page"};
  if (!value || !jsc_value_is_string(value)) return {std::nullopt, "message must be a JSON string"};
  gchar* text = jsc_value_to_string(value);
  GateResult result{std::string(text ? text : ""), nullptr};
  g_free(text);
  return result;
}

bool view_shows_our_page(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri && is_own_page(uri);
}

std::optional<std::string> accept_page_message(WebKitWebView* view, JSCValue* value,
                                               WebKitScriptMessageReply* reply) {
  GateResult result = check_page_message(webkit_web_view_get_uri(view), value);
  if (!result.text) webkit_script_message_reply_return_error_message(reply, result.error);
  return std::move(result.text);
}

}  // namespace corvane
