// One native channel of the page: a script message handler of the view's
// content manager, registered for as long as its owner lives. Each message
// passes the gate (page_message.h) before the channel's handler sees its
// text, and the handler answers through a PageReply that cannot be lost.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "base/gobject_ptr.h"

namespace corvane {

// The answer to one message of the page, which waits on it as a promise.
// Move-only: whoever holds it answers once, now or later (a secret-store
// call, a webrtcbin promise). One dropped unanswered, by a handler that
// forgot it or by work cancelled on the way, answers with an error, so the
// page's promise never hangs. Answers after the first do nothing. Answer on
// the main thread; the last holder may drop it on any.
class PageReply {
 public:
  // What a reply dropped unanswered tells the page.
  static constexpr const char* kDropped = "the shell dropped the request unanswered";

  PageReply() = default;
  // Holds reply, and context to make the answer's value in.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PageReply();
  PageReply(PageReply&& other) noexcept;
  PageReply& operator=(PageReply&& other) noexcept;
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // Resolves the page's promise with text, as a string (the channels send JSON).
  void return_string(const std::string& text);
  // Resolves it with true.
  void return_true();
  // Rejects it with message.
  void return_error(const std::string& message);
  bool pending() const { return reply_ != nullptr; }

 private:
  void drop();
  void release();

  WebKitScriptMessageReply* reply_ = nullptr;  // held until answered
  GObjectPtr<JSCContext> context_;
  GThread* thread_ = nullptr;  // the main thread, where the message came
};

class PageChannel {
 public:
  // Gets the text of each message that passed the gate, and its reply.
  using Handler = std::function<void(const std::string& text, PageReply reply)>;

  // Registers name on view's content manager ("corvaneRtc" is
  // window.webkit.messageHandlers.corvaneRtc in the page) and hands its
  // messages to handler, on the main thread. Call before the first load.
  PageChannel(const char* name, WebKitWebView* view, Handler handler);
  // Disconnects and unregisters: a message posted later is refused by the
  // engine and reaches no handler.
  ~PageChannel();
  // The signal carries this object: it stays where it was made.
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  WebKitWebView* view() const { return view_.get(); }

 private:
  static gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);

  std::string name_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitUserContentManager> content_;
  gulong message_handler_ = 0;
  Handler handler_;
};

}  // namespace corvane
