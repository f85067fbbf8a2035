#include "channel/page_channel.h"

#include <exception>
#include <utility>

#include "channel/page_message.h"

namespace corvane {

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(GObjectPtr<JSCContext>::ref(context)),
      thread_(g_thread_self()) {}

PageReply::~PageReply() { drop(); }

PageReply::PageReply(PageReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), context_(std::move(other.context_)), thread_(other.thread_) {}

PageReply& PageReply::operator=(PageReply&& other) noexcept {
  if (this != &other) {
    drop();
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::move(other.context_);
    thread_ = other.thread_;
  }
  return *this;
}

// The engine is called only on the thread that got the message. The last
// holder of a reply may be another: a webrtcbin promise that a streaming
// thread lets go of still holds the page's answer. That answer is then made
// from the main loop.
void PageReply::drop() {
  if (!reply_) return;
  if (g_thread_self() == thread_) return return_error(kDropped);
  g_idle_add_full(
      G_PRIORITY_DEFAULT, [](gpointer) { return G_SOURCE_REMOVE; }, new PageReply(std::move(*this)),
      [](gpointer data) { delete static_cast<PageReply*>(data); });
}

void PageReply::return_string(const std::string& text) {
  if (!reply_) return;
  auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context_.get(), text.c_str()));
  webkit_script_message_reply_return_value(reply_, value.get());
  release();
}

void PageReply::return_true() {
  if (!reply_) return;
  auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_boolean(context_.get(), TRUE));
  webkit_script_message_reply_return_value(reply_, value.get());
  release();
}

void PageReply::return_error(const std::string& message) {
  if (!reply_) return;
  webkit_script_message_reply_return_error_message(reply_, message.c_str());
  release();
}

void PageReply::release() {
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  context_.reset();
}

PageChannel::PageChannel(const char* name, WebKitWebView* view, Handler handler)
    : name_(name),
      view_(GObjectPtr<WebKitWebView>::ref(view)),
      content_(GObjectPtr<WebKitUserContentManager>::ref(webkit_web_view_get_user_content_manager(view))),
      handler_(std::move(handler)) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), name_.c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + name_;
  message_handler_ = g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(message_cb), this);
}

PageChannel::~PageChannel() {
  g_signal_handler_disconnect(content_.get(), message_handler_);
  webkit_user_content_manager_unregister_script_message_handler(content_.get(), name_.c_str());
}

// The gate answers a refused message itself; an accepted one is the
// handler's to answer. A handler that throws has its reply dropped, which
// answers with an error; nothing reaches the engine's signal.
gboolean PageChannel::message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* self = static_cast<PageChannel*>(data);
  std::optional<std::string> text = accept_page_message(self->view_.get(), value, reply);
  if (!text) return TRUE;
  try {
    self->handler_(*text, PageReply(reply, jsc_value_get_context(value)));
  } catch (const std::exception& e) {
    g_warning("the page's message to %s failed: %s", self->name_.c_str(), e.what());
  } catch (...) {
    g_warning("the page's message to %s failed", self->name_.c_str());
  }
  return TRUE;
}

}  // namespace corvane
