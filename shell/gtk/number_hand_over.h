#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace corvane {

// Hands the number of a phone link to the page's `openNumber` hook. The page
// may still be loading when a link arrives (the link started the program), so
// the number waits here until the page has loaded, or says it is ready, and
// has taken it; a later link replaces one that waits. The page decides what happens next (it
// shows the number on the keypad, or keeps it until the user has signed in).
// Owns its load handler and the call under way; both go with it.
class NumberHandOver {
 public:
  explicit NumberHandOver(WebKitWebView* view);
  ~NumberHandOver();
  NumberHandOver(const NumberHandOver&) = delete;
  NumberHandOver& operator=(const NumberHandOver&) = delete;

  void offer(std::string number);
  // The page has offered its hooks (it sends its settings right after).
  void page_ready();

 private:
  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void answered_cb(GObject* source, GAsyncResult* result, gpointer data);
  void deliver();

  WebKitWebView* view_;        // owned ref
  GCancellable* cancellable_;  // owned; cancelled with this object
  std::string waiting_;
  bool in_flight_ = false;
};

}  // namespace corvane
