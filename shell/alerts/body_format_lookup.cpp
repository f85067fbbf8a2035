/*
 * Works out, before each notification, whether its body should be sent as markup or as plain text.
 * The route is settled once: a portal, or GNOME's own service found on the bus, answers plain at
 * once. On the Desktop Notifications route, the server's capabilities are asked for again on every
 * lookup. Each D-Bus call carries a heap Question with the owner, its own ref on the shared
 * cancellable and the done callback. The reply's callback frees the Question whether or not it was
 * cancelled, and touches the owner only while that cancellable is still live.
 */
#include "alerts/body_format_lookup.h"

#include <cstring>
#include <string>
#include <utility>

namespace corvane::alerts {
namespace {

constexpr char kServerName[] = "org.freedesktop.Notifications";
constexpr char kGnomeServiceName[] = "org.gtk.Notifications";

// One question under way; it may outlive its lookup, whose cancellable then
// says so.
struct Question {
  // This pointer dangles once the lookup is destroyed, so the callbacks dereference it only after
  // seeing that cancellable is not cancelled, which the destructor ensures first.
  BodyFormatLookup* owner;
  GCancellable* cancellable;  // owned ref
  BodyFormatLookup::Done done;
};

Question* new_question(BodyFormatLookup* owner, GCancellable* cancellable, BodyFormatLookup::Done done) {
  // The Question takes its own ref, so the cancellable outlives the lookup's destructor until the
  // reply arrives and free_question drops it.
  return new Question{owner, G_CANCELLABLE(g_object_ref(cancellable)), std::move(done)};
}

void free_question(Question* question) {
  g_object_unref(question->cancellable);
  delete question;
}

// GLib's own test for sending through the portal: inside a Flatpak sandbox,
// or when GTK_USE_PORTAL is 1.
bool uses_portal() {
  const char* forced = g_getenv("GTK_USE_PORTAL");
  return (forced && forced[0] == '1') || g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS);
}

}  // namespace

BodyFormatLookup::BodyFormatLookup() : cancellable_(g_cancellable_new()) {}

BodyFormatLookup::~BodyFormatLookup() {
  // Cancelling before the unref lets every pending callback see the cancellation through its own
  // ref to the same object.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
}

void BodyFormatLookup::lookup(GDBusConnection* bus, Done done) {
  // The portal test needs no bus round trip, so it settles the route before any call. Outside a
  // portal, the first lookup leaves the route unknown and the NameHasOwner query below decides it.
  if (route_ == Route::unknown && uses_portal()) route_ = Route::plain_text_service;
  switch (route_) {
    case Route::plain_text_service:
      done(BodyFormat::plain);
      return;
    case Route::desktop_notifications:
      ask_capabilities(bus, std::move(done));
      return;
    case Route::unknown:
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", g_variant_new("(s)", kGnomeServiceName), G_VARIANT_TYPE("(b)"),
                             G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, route_found_cb,
                             new_question(this, cancellable_, std::move(done)));
      return;
  }
}

void BodyFormatLookup::route_found_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* question = static_cast<Question*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!g_cancellable_is_cancelled(question->cancellable)) {
    gboolean gnome_service = FALSE;
    // A failed call leaves reply null and gnome_service FALSE, so the route falls to
    // desktop_notifications.
    if (reply) g_variant_get(reply, "(b)", &gnome_service);
    BodyFormatLookup* self = question->owner;
    self->route_ = gnome_service ? Route::plain_text_service : Route::desktop_notifications;
    // Re-entering lookup with the route now known either answers plain or goes on to
    // ask_capabilities with a fresh Question. done is moved out, so this Question has only its
    // cancellable left to free.
    self->lookup(G_DBUS_CONNECTION(source), std::move(question->done));
  }
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  // Freed on every path, cancelled or not, so each Question is released once, by the one callback
  // it was passed to.
  free_question(question);
}

void BodyFormatLookup::ask_capabilities(GDBusConnection* bus, Done done) {
  g_dbus_connection_call(bus, kServerName, "/org/freedesktop/Notifications", kServerName, "GetCapabilities",
                         nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, capabilities_cb,
                         new_question(this, cancellable_, std::move(done)));
}

// The server is asked each time: another one may have taken its place since.
void BodyFormatLookup::capabilities_cb(GObject* source, GAsyncResult* result, gpointer data) {
  auto* question = static_cast<Question*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!g_cancellable_is_cancelled(question->cancellable)) {
    bool markup = false;
    if (reply) {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      // The "&s" format borrows each string from reply, which is why reply is unreffed only after
      // the loop.
      while (g_variant_iter_next(names, "&s", &name))
        if (std::strcmp(name, "body-markup") == 0) markup = true;
      g_variant_iter_free(names);
    }
    // Without an answer there is no server to show the notification either;
    // GLib says so when it sends.
    question->done(markup ? BodyFormat::markup : BodyFormat::plain);
  }
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  free_question(question);
}

}  // namespace corvane::alerts
