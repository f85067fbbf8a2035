#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace corvane {

// Tells the page when the machine's network changed (GNetworkMonitor's
// `network-changed`) or the machine woke up (logind's `PrepareForSleep` with
// false on the system bus), so that the phone renews its SIP connection at
// once instead of waiting for a socket bound to the old network to time out.
// Owns both watches, the timer that gathers a burst of changes into one
// word to the page, and the pending look-up of the system bus; all go with it.
class NetworkWatch {
 public:
  // A burst of route and address changes is one change for the page.
  static constexpr guint kSettleMs = 300;

  explicit NetworkWatch(WebKitWebView* view);
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

 private:
  static void network_changed_cb(GNetworkMonitor*, gboolean available, gpointer data);
  static gboolean settled_cb(gpointer data);
  static void bus_ready_cb(GObject*, GAsyncResult* result, gpointer data);
  static void prepare_for_sleep_cb(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                   const gchar* signal, GVariant* parameters, gpointer data);
  void watch_sleep(GDBusConnection* bus);
  void tell_page(const char* event);

  WebKitWebView* view_;        // owned ref
  GNetworkMonitor* monitor_;   // owned ref
  GCancellable* cancellable_;  // owned; cancelled with this object
  GDBusConnection* system_bus_ = nullptr;  // owned ref, once found
  gulong network_handler_ = 0;
  guint settle_source_ = 0;
  guint sleep_subscription_ = 0;
};

}  // namespace corvane
