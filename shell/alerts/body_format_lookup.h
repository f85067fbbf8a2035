// Whether the desktop will read a notification's body as markup, asked
// before each notification. GLib sends a GNotification to GNOME's own
// notification service when that service is on the bus, and to the portal
// inside a sandbox; both take the body as plain text. Otherwise it goes to the
// Desktop Notifications server, which reads the body as markup when it lists
// "body-markup" among its capabilities, and as plain text when it does not.
#pragma once

#include <gio/gio.h>

#include <functional>

#include "alerts/call_event.h"

namespace corvane::alerts {

class BodyFormatLookup {
 public:
  using Done = std::function<void(BodyFormat)>;

  BodyFormatLookup();
  // Cancels the questions under way; their done is not called.
  ~BodyFormatLookup();
  BodyFormatLookup(const BodyFormatLookup&) = delete;
  BodyFormatLookup& operator=(const BodyFormatLookup&) = delete;

  // Calls done once the answer is known; plain when the bus cannot tell.
  void lookup(GDBusConnection* bus, Done done);

 private:
  enum class Route { unknown, plain_text_service, desktop_notifications };

  static void route_found_cb(GObject* source, GAsyncResult* result, gpointer data);
  static void capabilities_cb(GObject* source, GAsyncResult* result, gpointer data);
  void ask_capabilities(GDBusConnection* bus, Done done);

  GCancellable* cancellable_;  // owned; cancelled with this object
  // GLib picks its way to the desktop once, at an application's first
  // notification, so the route is learnt once too.
  Route route_ = Route::unknown;
};

}  // namespace corvane::alerts
