// Incoming calls seen from outside the window. The page tells the message
// handler "corvaneCalls" when a call rings, is answered, ends or rang out;
// the shell sets the window's urgency hint while it rings and, when the
// window may be unseen, shows a desktop notification (GNotification on the
// window's GApplication) naming the caller, with "Answer" and "Decline".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "channel/page_channel.h"

namespace corvane {

class CallAlerts {
 public:
  // Registers the message handler on view's content manager; takes messages
  // only while view shows the app's own page. Call before the first load. The
  // application is the window's, looked up when a call first rings.
  CallAlerts(GtkWindow* window, WebKitWebView* view);
  // Withdraws the ringing call's notification and the application's actions.
  ~CallAlerts();
  CallAlerts(const CallAlerts&) = delete;
  CallAlerts& operator=(const CallAlerts&) = delete;

  struct Core;

 private:
  std::unique_ptr<Core> core_;
  std::unique_ptr<PageChannel> channel_;  // made after core_, which it calls
};

}  // namespace corvane
