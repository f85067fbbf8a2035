/*
 * Turns network changes and wake-ups from sleep into calls of the page's networkEvent hook. Each
 * network change restarts a kSettleMs timer, and only the timer's end sends one network-changed
 * event; the system bus is fetched asynchronously and, once found, carries a PrepareForSleep
 * subscription whose false value sends resumed. Both paths end in tell_page, which skips any page
 * that is not our own. The shared cancellable ties the pending bus look-up and page calls to this
 * object's lifetime.
 */
#include "gtk/network_watch.h"

#include "core/policy.h"

namespace corvane {
namespace {

// The page's hook takes only the names it knows and drops anything else.
constexpr char kTellPage[] =
    "const desktop = window.corvaneDesktop;"
    "if (desktop && typeof desktop.networkEvent === 'function') desktop.networkEvent(event);"
    "return true;";

constexpr char kNetworkChanged[] = "network-changed";
constexpr char kResumed[] = "resumed";

// The system bus may be found after the watch is gone: the answer then only
// releases what it holds.
struct BusLookup {
  // Read only while the cancellable is not cancelled, which the destructor ensures before the
  // object goes.
  NetworkWatch* owner;
  GCancellable* cancellable;  // owned ref
};

}  // namespace

NetworkWatch::NetworkWatch(WebKitWebView* view)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      monitor_(G_NETWORK_MONITOR(g_object_ref(g_network_monitor_get_default()))),
      cancellable_(g_cancellable_new()) {
  network_handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(network_changed_cb), this);
  // The lookup holds its own reference to the cancellable, so bus_ready_cb can still test it after
  // the destructor has dropped cancellable_.
  auto* lookup = new BusLookup{this, G_CANCELLABLE(g_object_ref(cancellable_))};
  g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, bus_ready_cb, lookup);
}

NetworkWatch::~NetworkWatch() {
  // Cancelling first makes a bus look-up or page call still under way drop its result instead of
  // reaching this object.
  g_cancellable_cancel(cancellable_);
  if (sleep_subscription_) g_dbus_connection_signal_unsubscribe(system_bus_, sleep_subscription_);
  if (system_bus_) g_object_unref(system_bus_);
  if (settle_source_) g_source_remove(settle_source_);
  g_signal_handler_disconnect(monitor_, network_handler_);
  g_object_unref(monitor_);
  g_object_unref(cancellable_);
  g_object_unref(view_);
}

void NetworkWatch::network_changed_cb(GNetworkMonitor*, gboolean, gpointer data) {
  auto* self = static_cast<NetworkWatch*>(data);
  // Each change restarts the timer: with kSettleMs at 300, changes at 0, 100 and 250 ms give one
  // event at 550 ms.
  if (self->settle_source_) g_source_remove(self->settle_source_);
  self->settle_source_ = g_timeout_add(kSettleMs, settled_cb, self);
}

gboolean NetworkWatch::settled_cb(gpointer data) {
  auto* self = static_cast<NetworkWatch*>(data);
  // Zeroed first because returning G_SOURCE_REMOVE ends the source, and the destructor must not
  // remove it again.
  self->settle_source_ = 0;
  self->tell_page(kNetworkChanged);
  return G_SOURCE_REMOVE;
}

void NetworkWatch::bus_ready_cb(GObject*, GAsyncResult* result, gpointer data) {
  auto* lookup = static_cast<BusLookup*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!g_cancellable_is_cancelled(lookup->cancellable)) {
    if (bus) {
      lookup->owner->watch_sleep(bus);
    } else {
      g_message("no system bus (%s): the phone is not told when the machine wakes from sleep",
                error ? error->message : "unknown error");
    }
  }
  if (bus) g_object_unref(bus);
  g_clear_error(&error);
  g_object_unref(lookup->cancellable);
  delete lookup;
}

void NetworkWatch::watch_sleep(GDBusConnection* bus) {
  system_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  sleep_subscription_ = g_dbus_connection_signal_subscribe(
      system_bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, prepare_for_sleep_cb, this, nullptr);
}

void NetworkWatch::prepare_for_sleep_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                        GVariant* parameters, gpointer data) {
  // A signal of any other shape is ignored rather than read.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = FALSE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  // Before sleep there is nothing to do: the connection dies with the
  // network, and only the waking up calls for a new one.
  if (!going_to_sleep) static_cast<NetworkWatch*>(data)->tell_page(kResumed);
}

void NetworkWatch::tell_page(const char* event) {
  const gchar* uri = webkit_web_view_get_uri(view_);
  if (!uri || !is_own_page(uri)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "event", "s", event);
  webkit_web_view_call_async_javascript_function(view_, kTellPage, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 cancellable_, nullptr, nullptr);
}

}  // namespace corvane
