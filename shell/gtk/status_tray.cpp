/*
 * Puts a tray icon on the session bus as two objects, a StatusNotifierItem and its dbusmenu, both
 * answered by one StatusTray through static callbacks that receive `this`. show_item registers
 * both objects, owns a per-process name and watches for the watcher. register_with_watcher sends
 * that name only once the name is acquired and a watcher is present. The setters update fields and
 * emit change signals only while the objects are registered; hosts read properties and layouts on
 * demand from the current fields. Clicks are queued by run_later and run from an idle callback
 * after the D-Bus reply has gone out.
 */
#include "gtk/status_tray.h"

#include <unistd.h>

#include <utility>

#include "core/identity.h"

namespace corvane {
namespace {

// The watcher's bus name also serves as its interface name in the RegisterStatusNotifierItem call.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";

// Parsed once in the constructor; show_item takes interfaces[0] for the item and interfaces[1] for
// the menu, so the two interface elements must keep this order.
constexpr char kInterfaces[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// The root and its three entries; only the check box of "Do not disturb" changes.
enum MenuId : gint32 { kRoot = 0, kShow = 1, kQuit = 2, kDoNotDisturb = 3 };
// The order the host shows the entries in, which differs from the id order.
constexpr gint32 kMenuEntries[] = {kShow, kDoNotDisturb, kQuit};

// Returns null for the root and for any unknown id; known_menu_id depends on that.
const char* menu_label(gint32 id) {
  switch (id) {
    case kShow: return "Show";
    case kDoNotDisturb: return "Do not disturb";
    case kQuit: return "Quit";
    default: return nullptr;
  }
}

// Returns a floating a{sv}: the root only announces a submenu, each entry carries its label, and
// "Do not disturb" also carries a checkmark toggle whose state is int32 1 or 0.
GVariant* menu_item_properties(gint32 id, bool do_not_disturb) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == kRoot) g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  else g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(menu_label(id)));
  if (id == kDoNotDisturb) {
    g_variant_builder_add(&props, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(do_not_disturb ? 1 : 0));
  }
  return g_variant_builder_end(&props);
}

// Recursive only for the root: its children are the entries' own layouts, each wrapped in a
// variant, and each entry has an empty child list. For id 3 with the box ticked, this gives (3,
// {label, toggle-type, toggle-state 1}, []).
GVariant* menu_layout(gint32 id, bool do_not_disturb) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == kRoot) {
    for (gint32 child : kMenuEntries) g_variant_builder_add(&children, "v", menu_layout(child, do_not_disturb));
  }
  return g_variant_new("(i@a{sv}av)", id, menu_item_properties(id, do_not_disturb), &children);
}

// Callers check this before building properties, since menu_label would give no label for an
// unknown id.
bool known_menu_id(gint32 id) { return id == kRoot || menu_label(id) != nullptr; }

// The property dictionary is sunk and then released here, because only the one looked-up value
// survives. A name the entry lacks, such as "toggle-state" on Show, yields INVALID_ARGS.
GVariant* menu_item_property(gint32 id, bool do_not_disturb, const gchar* name, GError** error) {
  GVariant* props = g_variant_ref_sink(menu_item_properties(id, do_not_disturb));
  GVariant* value = g_variant_lookup_value(props, name, nullptr);
  g_variant_unref(props);
  if (!value) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
    return nullptr;
  }
  GVariant* reply = g_variant_new("(v)", value);
  g_variant_unref(value);
  return reply;
}

// The hosts' fallback when the icon theme has no entry for the application:
// ARGB32 pixels in network byte order.
GVariant* icon_pixmaps(GdkPixbuf* icon) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // Only 8-bit RGBA pixbufs are converted; any other pixbuf, or none, gives an empty list, and
  // hosts then rely on IconName.
  if (icon && gdk_pixbuf_get_has_alpha(icon) && gdk_pixbuf_get_n_channels(icon) == 4 &&
      gdk_pixbuf_get_bits_per_sample(icon) == 8) {
    const int width = gdk_pixbuf_get_width(icon);
    const int height = gdk_pixbuf_get_height(icon);
    // Rows are addressed by rowstride rather than width*4, because pixbuf rows may be padded.
    const int stride = gdk_pixbuf_get_rowstride(icon);
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    GVariantBuilder bytes;
    g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const guchar* rgba = pixels + y * stride + x * 4;
        // Reorders each pixel from RGBA to ARGB, so a red pixel at half alpha (255,0,0,128) is
        // sent as 128,255,0,0.
        for (guchar byte : {rgba[3], rgba[0], rgba[1], rgba[2]}) g_variant_builder_add(&bytes, "y", byte);
      }
    }
    g_variant_builder_add(&list, "(iiay)", width, height, &bytes);
  }
  return g_variant_builder_end(&list);
}


}  // namespace

// Takes its own references. The bus name is unique per process, for example
// "org.kde.StatusNotifierItem-1234-1" for pid 1234.
StatusTray::StatusTray(GDBusConnection* bus, GdkPixbuf* icon, Actions actions)
    : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      icon_(icon ? GDK_PIXBUF(g_object_ref(icon)) : nullptr),
      interfaces_(g_dbus_node_info_new_for_xml(kInterfaces, nullptr)),
      actions_(std::move(actions)),
      name_(std::string(kItemInterface) + "-" + std::to_string(getpid()) + "-1") {}

// hide_item runs while bus_ is still held, because unregistering needs it. Removing the idle
// source stops later_cb from running on a destroyed object.
StatusTray::~StatusTray() {
  hide_item();
  if (later_source_) g_source_remove(later_source_);
  g_dbus_node_info_unref(interfaces_);
  if (icon_) g_object_unref(icon_);
  if (bus_) g_object_unref(bus_);
}

void StatusTray::set_shown(bool shown) {
  // shown_ stays false when show_item fails, so a later set_shown(true) tries again.
  if (shown == shown_) return;
  if (shown) show_item();
  else hide_item();
}

void StatusTray::set_phone(PhoneState state) {
  if (state == phone_) return;
  // The old status is read before phone_ changes, so NewStatus goes out only when the status
  // string really differs; the tooltip is always re-announced.
  const char* old_status = tray_look(phone_).status;
  phone_ = state;
  if (!item_object_) return;
  const char* status = tray_look(state).status;
  if (g_strcmp0(status, old_status) != 0)
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", status),
                                  nullptr);
  tooltip_changed();
}

void StatusTray::set_voicemail(int waiting) {
  if (waiting == voicemail_) return;
  voicemail_ = waiting;
  tooltip_changed();
}

// The host learns of the new check mark both ways a dbusmenu host may listen:
// the entry's changed property, and a new revision of the layout.
void StatusTray::set_do_not_disturb(bool on) {
  if (on == do_not_disturb_) return;
  do_not_disturb_ = on;
  // The revision grows even while hidden, so the next GetLayout reports a number newer than any a
  // host has seen.
  ++layout_revision_;
  tooltip_changed();
  if (!menu_object_) return;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  // Only the one entry whose properties changed is sent, with no removed properties.
  g_variant_builder_add(&updated, "(i@a{sv})", kDoNotDisturb, menu_item_properties(kDoNotDisturb, on));
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
                                g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", layout_revision_, kRoot), nullptr);
}

void StatusTray::tooltip_changed() {
  if (!item_object_) return;
  // NewToolTip carries no value; the host reads the ToolTip property again.
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
}

void StatusTray::show_item() {
  if (!bus_) {
    // The message is logged once, but host(false) is reported on every attempt.
    if (!said_no_bus_) g_message("no session bus; no tray icon");
    said_no_bus_ = true;
    if (actions_.host) actions_.host(false);
    return;
  }
  // Static because GDBus keeps the vtable pointer for as long as the object is registered.
  static const GDBusInterfaceVTable item_vtable = {item_call_cb, item_property_cb, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {menu_call_cb, menu_property_cb, nullptr, {}};
  GError* error = nullptr;
  item_object_ = g_dbus_connection_register_object(bus_, kItemPath, interfaces_->interfaces[0], &item_vtable, this,
                                                   nullptr, &error);
  // The menu is registered only if the item was. On either failure, hide_item takes back whatever
  // part did register.
  if (item_object_)
    menu_object_ = g_dbus_connection_register_object(bus_, kMenuPath, interfaces_->interfaces[1], &menu_vtable, this,
                                                     nullptr, &error);
  if (!menu_object_) {
    g_warning("could not put the tray icon on the session bus: %s", error ? error->message : "unknown error");
    g_clear_error(&error);
    hide_item();
    return;
  }
  shown_ = true;
  // With DO_NOT_QUEUE, a name that is already taken leads straight to name_lost_cb rather than a
  // wait.
  name_owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             name_acquired_cb, name_lost_cb, this, nullptr);
  // The appeared callback fires for a watcher that is already there and again for each one that
  // starts later.
  watcher_watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  watcher_appeared_cb, watcher_vanished_cb, this, nullptr);
}

// Releasing the name is what tells the watcher that the item is gone.
void StatusTray::hide_item() {
  shown_ = false;
  if (registering_) {
    // Cancelling lets registered_cb tell a withdrawn request from a real refusal and stay quiet.
    g_cancellable_cancel(registering_);
    g_clear_object(&registering_);
  }
  // std::exchange zeroes each id before it is released, so a second hide_item, such as the
  // destructor's after set_shown(false), does nothing twice.
  if (watcher_watch_) g_bus_unwatch_name(std::exchange(watcher_watch_, 0));
  if (name_owner_) g_bus_unown_name(std::exchange(name_owner_, 0));
  if (menu_object_) g_dbus_connection_unregister_object(bus_, std::exchange(menu_object_, 0));
  if (item_object_) g_dbus_connection_unregister_object(bus_, std::exchange(item_object_, 0));
  name_acquired_ = false;
  watcher_present_ = false;
}

void StatusTray::register_with_watcher() {
  // Both the name and watcher callbacks call this, so whichever of the two arrives second sends
  // the request.
  if (!name_acquired_ || !watcher_present_) return;
  // A request still in flight is cancelled and replaced; its callback keeps its own reference to
  // the old cancellable.
  if (registering_) g_cancellable_cancel(registering_);
  g_clear_object(&registering_);
  registering_ = g_cancellable_new();
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, registering_,
                         registered_cb, g_object_ref(registering_));
}

void StatusTray::registered_cb(GObject* source, GAsyncResult* result, gpointer data) {
  // The cancellable travels with the call, so a tray already gone is never touched.
  GCancellable* cancellable = G_CANCELLABLE(data);
  GError* error = nullptr;
  // The reply has no content that is needed; only the error matters.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  if (error && !g_cancellable_is_cancelled(cancellable))
    g_warning("the tray host did not take the tray icon: %s", error->message);
  g_clear_error(&error);
  g_object_unref(cancellable);
}

void StatusTray::name_acquired_cb(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusTray*>(data);
  self->name_acquired_ = true;
  self->register_with_watcher();
}

void StatusTray::name_lost_cb(GDBusConnection*, const gchar* name, gpointer data) {
  auto* self = static_cast<StatusTray*>(data);
  // Only the flag changes; the objects stay registered, but no request is sent until the name is
  // acquired again.
  self->name_acquired_ = false;
  g_warning("the session bus would not let the tray icon have the name %s; no tray icon", name);
}

void StatusTray::watcher_appeared_cb(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusTray*>(data);
  self->watcher_present_ = true;
  self->register_with_watcher();
  if (self->actions_.host) self->actions_.host(true);
}

// A watcher that goes takes the icon with it; a new one gets the item again.
void StatusTray::watcher_vanished_cb(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusTray*>(data);
  // The next watcher_appeared_cb registers the item again, since name_acquired_ is left as it was.
  self->watcher_present_ = false;
  if (!self->said_no_host_)
    g_message("no tray host (%s) on the session bus; the tray icon shows once one starts", kWatcherName);
  self->said_no_host_ = true;
  if (self->actions_.host) self->actions_.host(false);
}

GVariant* StatusTray::item_property(const gchar* property) const {
  // Each value is built fresh from the current fields, so a property read always matches the
  // latest state.
  const TrayLook look = tray_look(phone_);
  if (g_str_equal(property, "Category")) return g_variant_new_string("Communications");
  if (g_str_equal(property, "Id")) return g_variant_new_string(identity::kApplicationId);
  if (g_str_equal(property, "Title")) return g_variant_new_string(identity::kProductName);
  if (g_str_equal(property, "Status")) return g_variant_new_string(look.status);
  if (g_str_equal(property, "WindowId")) return g_variant_new_int32(0);
  if (g_str_equal(property, "IconName")) return g_variant_new_string(identity::kApplicationId);
  // The pixbuf fallback; IconName above asks the host's theme for the application id first.
  if (g_str_equal(property, "IconPixmap")) return icon_pixmaps(icon_);
  if (g_str_equal(property, "ToolTip"))
    return g_variant_new("(s@a(iiay)ss)", identity::kApplicationId, icon_pixmaps(nullptr), identity::kProductName,
                         tray_text(phone_, do_not_disturb_, voicemail_).c_str());
  if (g_str_equal(property, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
  if (g_str_equal(property, "Menu")) return g_variant_new_object_path(kMenuPath);
  // Null marks an unknown property, which item_property_cb turns into an error.
  return nullptr;
}

GVariant* StatusTray::item_property_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError** error, gpointer data) {
  GVariant* value = static_cast<StatusTray*>(data)->item_property(property);
  // The error is set only when no value exists, so a known property never fails.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

void StatusTray::item_call_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                              GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusTray*>(data);
  // A click (or a middle click) on the icon brings the window back; the menu
  // is the host's to show, from the Menu property.
  if (g_str_equal(method, "Activate") || g_str_equal(method, "SecondaryActivate"))
    self->run_later([](StatusTray* tray) { tray->actions_.show(); });
  // Every method, including ContextMenu and Scroll, gets an empty reply; only the two activations
  // do anything.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusTray::menu_property_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError** error, gpointer) {
  // The dbusmenu protocol version reported to hosts.
  if (g_str_equal(property, "Version")) return g_variant_new_uint32(3);
  if (g_str_equal(property, "TextDirection")) return g_variant_new_string("ltr");
  if (g_str_equal(property, "Status")) return g_variant_new_string("normal");
  if (g_str_equal(property, "IconThemePath")) return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

bool StatusTray::menu_event(gint32 id, const gchar* event) {
  // False only for an unknown id, and EventGroup returns exactly those ids.
  if (!known_menu_id(id)) return false;
  // Events other than "clicked", such as "opened", are acknowledged without any action.
  if (!g_str_equal(event, "clicked")) return true;
  if (id == kShow) run_later([](StatusTray* tray) { tray->actions_.show(); });
  if (id == kQuit) run_later([](StatusTray* tray) { tray->actions_.quit(); });
  // The page decides; the check mark follows once it says what it chose.
  if (id == kDoNotDisturb)
    run_later([](StatusTray* tray) { tray->actions_.do_not_disturb(!tray->do_not_disturb_); });
  return true;
}

// Every branch that finds an unknown entry id ends at the INVALID_ARGS error at the bottom.
// GetLayout ignores its depth and property-list arguments and always sends the full subtree.
GVariant* StatusTray::menu_reply(const gchar* method, GVariant* params, GError** error) {
  gint32 id = 0;
  if (g_str_equal(method, "GetLayout")) {
    g_variant_get_child(params, 0, "i", &id);
    if (known_menu_id(id)) return g_variant_new("(u@(ia{sv}av))", layout_revision_, menu_layout(id, do_not_disturb_));
  } else if (g_str_equal(method, "GetGroupProperties")) {
    GVariantIter* ids = nullptr;
    g_variant_get_child(params, 0, "ai", &ids);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    while (g_variant_iter_next(ids, "i", &id))
      if (known_menu_id(id)) g_variant_builder_add(&found, "(i@a{sv})", id, menu_item_properties(id, do_not_disturb_));
    g_variant_iter_free(ids);
    return g_variant_new("(a(ia{sv}))", &found);
  } else if (g_str_equal(method, "GetProperty")) {
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    if (known_menu_id(id)) return menu_item_property(id, do_not_disturb_, name, error);
  } else if (g_str_equal(method, "Event")) {
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    if (menu_event(id, event)) return g_variant_new("()");
  } else if (g_str_equal(method, "EventGroup")) {
    return menu_event_group(params);
  } else if (g_str_equal(method, "AboutToShow")) {
    // FALSE tells the host the menu needs no refresh before it opens.
    return g_variant_new("(b)", FALSE);
  } else if (g_str_equal(method, "AboutToShowGroup")) {
    // Two empty arrays: no entries were updated and none had errors.
    return g_variant_new("(aiai)", nullptr, nullptr);
  } else {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    return nullptr;
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
  return nullptr;
}

GVariant* StatusTray::menu_event_group(GVariant* params) {
  GVariantIter* events = nullptr;
  g_variant_get(params, "(a(isvu))", &events);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  gint32 id = 0;
  const gchar* event = nullptr;
  // The variant value and timestamp of each event are skipped; only the id and event name are
  // read.
  while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr))
    if (!menu_event(id, event)) g_variant_builder_add(&errors, "i", id);
  g_variant_iter_free(events);
  return g_variant_new("(ai)", &errors);
}

void StatusTray::menu_call_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                              GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = static_cast<StatusTray*>(data)->menu_reply(method, params, &error);
  // take_error takes ownership of error, so it is not freed here.
  if (reply) g_dbus_method_invocation_return_value(invocation, reply);
  else g_dbus_method_invocation_take_error(invocation, error);
}

void StatusTray::run_later(void (*action)(StatusTray*)) {
  later_action_ = action;
  // Only one action waits at a time: if Show and then Quit arrive before the idle callback runs,
  // only Quit runs.
  if (!later_source_) later_source_ = g_idle_add(later_cb, this);
}

gboolean StatusTray::later_cb(gpointer data) {
  auto* self = static_cast<StatusTray*>(data);
  // Cleared before the action runs, so the action may queue another one with run_later.
  self->later_source_ = 0;
  // The action may end the tray's run; nothing of this object is used after it.
  if (auto action = std::exchange(self->later_action_, nullptr)) action(self);
  return G_SOURCE_REMOVE;
}

}  // namespace corvane
