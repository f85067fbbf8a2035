#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace corvane {

// Before the program ends, the page gets the chance to hang up its call (BYE,
// or CANCEL while it rings) and to unregister, so that neither the far end
// nor the PBX keeps a phone that is gone. The page is asked once; `done` runs
// once, when it has answered or when the bound has passed, whichever is first:
// a page that never answers cannot keep the program alive.
class PageShutdown {
 public:
  static constexpr guint kBoundMs = 2000;

  PageShutdown(WebKitWebView* view, std::function<void()> done);
  // Drops an answer still under way; `done` is then never called.
  ~PageShutdown();
  PageShutdown(const PageShutdown&) = delete;
  PageShutdown& operator=(const PageShutdown&) = delete;

  // Asks the page. Calls after the first do nothing.
  void start();
  bool started() const { return started_; }

 private:
  static void answered_cb(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean bound_cb(gpointer data);
  void finish(const char* why);

  WebKitWebView* view_;      // owned ref
  GCancellable* cancellable_;  // owned; cancelled with this object
  std::function<void()> done_;
  guint bound_source_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace corvane
