// The tray icon, where the desktop has a StatusNotifierItem host (KDE, XFCE,
// Cinnamon, GNOME with the AppIndicator extension): the phone's state in its
// tooltip (with "Do not disturb" and waiting voicemail), and a menu with
// "Show", a "Do not disturb" check box and "Quit". It is spoken over GDBus
// directly: an org.kde.StatusNotifierItem object with a com.canonical.dbusmenu
// menu, registered with the org.kde.StatusNotifierWatcher whenever one is on
// the session bus. Without a watcher or a bus there is no icon and one log
// line; nothing else changes.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <string>

#include "core/phone_state.h"

namespace corvane {

class StatusTray {
 public:
  struct Actions {
    std::function<void()> show;  // "Show", or a click on the icon
    std::function<void()> quit;  // "Quit"
    std::function<void(bool)> do_not_disturb;  // "Do not disturb" ticked (true) or unticked
    // Whether a tray host is there to show the icon, each time that is
    // learnt while the icon is wanted; false also without a session bus.
    std::function<void(bool)> host;
  };

  // `bus` (the session bus, or null without one) and `icon` (drawn where the
  // host has no icon theme entry for the application, or null) are kept as
  // references. Nothing is on the bus until set_shown(true).
  StatusTray(GDBusConnection* bus, GdkPixbuf* icon, Actions actions);
  ~StatusTray();
  StatusTray(const StatusTray&) = delete;
  StatusTray& operator=(const StatusTray&) = delete;

  // Puts the item on the bus and registers it with every watcher that is or
  // comes there, or takes it all off again.
  void set_shown(bool shown);
  void set_phone(PhoneState state);
  // The tooltip's extras, and the menu's check box.
  void set_voicemail(int waiting);
  void set_do_not_disturb(bool on);

 private:
  void show_item();
  void hide_item();
  void register_with_watcher();
  void run_later(void (*action)(StatusTray*));
  void tooltip_changed();

  static void name_acquired_cb(GDBusConnection*, const gchar* name, gpointer data);
  static void name_lost_cb(GDBusConnection*, const gchar* name, gpointer data);
  static void watcher_appeared_cb(GDBusConnection*, const gchar* name, const gchar* owner, gpointer data);
  static void watcher_vanished_cb(GDBusConnection*, const gchar* name, gpointer data);
  static void registered_cb(GObject* source, GAsyncResult* result, gpointer data);
  static void item_call_cb(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* item_property_cb(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                    const gchar* property, GError** error, gpointer data);
  static void menu_call_cb(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* menu_property_cb(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                                    const gchar* property, GError** error, gpointer data);
  static gboolean later_cb(gpointer data);

  GVariant* item_property(const gchar* property) const;
  GVariant* menu_reply(const gchar* method, GVariant* params, GError** error);
  GVariant* menu_event_group(GVariant* params);
  bool menu_event(gint32 id, const gchar* event);

  GDBusConnection* bus_;        // owned ref, or null
  GdkPixbuf* icon_;             // owned ref, or null
  GDBusNodeInfo* interfaces_;   // owned
  Actions actions_;
  PhoneState phone_ = PhoneState::offline;
  int voicemail_ = 0;
  bool do_not_disturb_ = false;
  guint32 layout_revision_ = 1;  // grows with each change of the menu
  std::string name_;            // the item's own name on the bus

  // Everything below is on the bus only while shown, and released together by hide_item().
  bool shown_ = false;
  guint item_object_ = 0;
  guint menu_object_ = 0;
  guint name_owner_ = 0;
  guint watcher_watch_ = 0;
  GCancellable* registering_ = nullptr;  // owned; the watcher's answer still under way
  bool name_acquired_ = false;
  bool watcher_present_ = false;

  // A menu entry runs after its D-Bus reply is sent, since "Quit" takes the item off the bus.
  guint later_source_ = 0;
  void (*later_action_)(StatusTray*) = nullptr;

  bool said_no_host_ = false;
  bool said_no_bus_ = false;
};

}  // namespace corvane
