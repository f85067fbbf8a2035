// The phone as an MPRIS2 media player while a call rings or runs, so that the
// desktop's media keys and a headset's button (which the desktop hands to its
// current player) answer and hang up; see core/call_player.h for what each
// method does. Outside a call no player is on the bus, and the user's music
// player keeps its keys. Spoken over GDBus directly, as the tray icon is.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "core/call_player.h"

namespace corvane {

class CallPlayer {
 public:
  // `bus` is the session bus, or null without one (then there is no player
  // and one log line). The page's hook `callKey` on `window.corvaneDesktop`
  // gets "answer" or "hangup"; `raise` brings the window to the front.
  CallPlayer(GDBusConnection* bus, WebKitWebView* view, std::function<void()> raise);
  ~CallPlayer();
  CallPlayer(const CallPlayer&) = delete;
  CallPlayer& operator=(const CallPlayer&) = delete;

  // The phone's state and the call's other party, as the page reports them.
  void set_call(PhoneState state, std::string caller);

 private:
  void show();
  void hide();
  void announce_changes();
  void press(PlayerCommand command);
  GVariant* property(const gchar* interface, const gchar* name) const;
  GVariant* metadata() const;

  static void method_cb(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* property_cb(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                               const gchar* property, GError** error, gpointer data);
  static void name_lost_cb(GDBusConnection*, const gchar* name, gpointer data);
  static void page_answered_cb(GObject* source, GAsyncResult* result, gpointer);

  GDBusConnection* bus_;       // owned ref, or null
  WebKitWebView* view_;        // owned ref
  GCancellable* cancellable_;  // owned; cancelled when the player goes
  GDBusNodeInfo* interfaces_;  // owned
  std::function<void()> raise_;
  PhoneState state_ = PhoneState::offline;
  std::string caller_;

  // On the bus only while a call rings or runs, released together by hide().
  guint root_object_ = 0;
  guint player_object_ = 0;
  guint name_owner_ = 0;
  bool said_no_bus_ = false;
};

}  // namespace corvane
