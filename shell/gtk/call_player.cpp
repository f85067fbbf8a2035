/*
 * Shows the phone on the session bus as an MPRIS2 media player only while player_shown() holds for
 * the current state, and removes it otherwise. set_call() is the entry point: on entering a shown
 * state, show() registers the root and player interfaces at one object path and then owns the
 * well-known name; while registered, later changes only emit PropertiesChanged; leaving releases
 * everything through hide(). Bus reads reach property() through property_cb, and method calls
 * reach method_cb, which turns Player methods into answer or hangup and runs them as a script on
 * the web view through press(). The destructor cancels pending scripts through the shared
 * cancellable before dropping its references.
 */
#include "gtk/call_player.h"

#include <utility>

#include "core/identity.h"
#include "core/policy.h"

namespace corvane {
namespace {

// Both interfaces are registered separately at this single path.
constexpr char kObjectPath[] = "/org/mpris/MediaPlayer2";
constexpr char kRootInterface[] = "org.mpris.MediaPlayer2";
constexpr char kPlayerInterface[] = "org.mpris.MediaPlayer2.Player";
// The one call there is; players name their track by an object path.
constexpr char kTrackId[] = "/cloud/corvane/dialer/call";

// show() takes interfaces[0] as the root interface and interfaces[1] as the player interface, so
// the order of the two interface elements here matters.
constexpr char kInterfaces[] = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg name="Offset" type="x" direction="in"/></method>
    <method name="SetPosition">
      <arg name="TrackId" type="o" direction="in"/><arg name="Position" type="x" direction="in"/>
    </method>
    <method name="OpenUri"><arg name="Uri" type="s" direction="in"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// The page's hook, called with what the key asks; the page checks the call
// again, so a key pressed as the call changes acts on nothing.
constexpr char kCallPage[] =
    "const desktop = window.corvaneDesktop;"
    "if (desktop && typeof desktop.callKey === 'function') desktop.callKey(command);"
    "return true;";

// The well-known name is the root interface name, a dot, and identity::kApplicationId.
std::string player_name() { return std::string(kRootInterface) + "." + identity::kApplicationId; }

}  // namespace

// `bus` may be null, but `view` is referenced without a check, so it must be non-null. Both are
// held by reference until the destructor.
CallPlayer::CallPlayer(GDBusConnection* bus, WebKitWebView* view, std::function<void()> raise)
    : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
      view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      cancellable_(g_cancellable_new()),
      interfaces_(g_dbus_node_info_new_for_xml(kInterfaces, nullptr)),
      raise_(std::move(raise)) {}

// The objects are unregistered before interfaces_ is freed, because their registrations use its
// interface info. Cancelling makes pending scripts finish as cancelled, which page_answered_cb
// does not log.
CallPlayer::~CallPlayer() {
  hide();
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_dbus_node_info_unref(interfaces_);
  g_object_unref(view_);
  if (bus_) g_object_unref(bus_);
}

void CallPlayer::set_call(PhoneState state, std::string caller) {
  // A repeated report with the same state and caller changes nothing and emits no signal.
  if (state == state_ && caller == caller_) return;
  state_ = state;
  caller_ = std::move(caller);
  // hide() checks each id, so it does nothing when nothing is registered.
  if (!player_shown(state_)) {
    hide();
    return;
  }
  // If show() failed earlier, root_object_ is still 0, so every later change tries show() again.
  // said_no_bus_ keeps the no-bus message to one line.
  if (root_object_) announce_changes();
  else show();
}

void CallPlayer::show() {
  if (!bus_) {
    if (!said_no_bus_) g_message("no session bus; media keys and headset buttons do not reach calls");
    said_no_bus_ = true;
    return;
  }
  // There is a single static vtable for every instance, and the user data `this` selects the
  // object. The null set_property slot makes every property read-only.
  static const GDBusInterfaceVTable vtable = {method_cb, property_cb, nullptr, {}};
  GError* error = nullptr;
  // The player interface is registered only if the root one succeeded. Either failure leaves
  // player_object_ at 0, and hide() then undoes any root registration.
  root_object_ = g_dbus_connection_register_object(bus_, kObjectPath, interfaces_->interfaces[0], &vtable, this,
                                                   nullptr, &error);
  if (root_object_)
    player_object_ = g_dbus_connection_register_object(bus_, kObjectPath, interfaces_->interfaces[1], &vtable, this,
                                                       nullptr, &error);
  if (!player_object_) {
    g_warning("could not put the call's media player on the session bus: %s", error ? error->message : "unknown error");
    g_clear_error(&error);
    hide();
    return;
  }
  // The objects are there before the name, so a media-key daemon that sees
  // the name appear can ask them at once.
  name_owner_ = g_bus_own_name_on_connection(bus_, player_name().c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             nullptr, name_lost_cb, this, nullptr);
}

// Releasing the name is what tells media-key daemons that the player is gone.
void CallPlayer::hide() {
  // std::exchange zeroes each id before releasing it, so a second hide() does nothing. The name
  // goes first, so daemons see the player leave before its objects vanish.
  if (name_owner_) g_bus_unown_name(std::exchange(name_owner_, 0));
  if (player_object_) g_dbus_connection_unregister_object(bus_, std::exchange(player_object_, 0));
  if (root_object_) g_dbus_connection_unregister_object(bus_, std::exchange(root_object_, 0));
}

// This runs when the name cannot be had or is taken away. With DO_NOT_QUEUE there is no waiting
// for it, and the objects stay registered.
void CallPlayer::name_lost_cb(GDBusConnection*, const gchar* name, gpointer) {
  g_warning("the call's media player could not have %s on the session bus; media keys do not reach calls", name);
}

void CallPlayer::announce_changes() {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  // PlaybackStatus comes from the same player_status() that property() uses, so a reader sees the
  // same value either way.
  g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(player_status(state_)));
  g_variant_builder_add(&changed, "{sv}", "Metadata", metadata());
  // A null destination broadcasts the signal. g_variant_new consumes the builder, and the
  // invalidated list is empty because both values are sent in full.
  g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                g_variant_new("(sa{sv}@as)", kPlayerInterface, &changed, g_variant_new_strv(nullptr, 0)), nullptr);
}

// The track id is always kTrackId. xesam:artist is added only for a non-empty caller: caller
// "Reception" gives artist ["Reception"], and an empty caller leaves the key out.
GVariant* CallPlayer::metadata() const {
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&data, "{sv}", "mpris:trackid", g_variant_new_object_path(kTrackId));
  g_variant_builder_add(&data, "{sv}", "xesam:title", g_variant_new_string(player_title(state_, caller_).c_str()));
  if (!caller_.empty()) {
    const gchar* artists[] = {caller_.c_str(), nullptr};
    g_variant_builder_add(&data, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
  }
  return g_variant_builder_end(&data);
}

// Returns a new variant, or null for an unknown name, which property_cb turns into
// UnknownProperty. Any interface other than the root one is answered as the player.
GVariant* CallPlayer::property(const gchar* interface, const gchar* name) const {
  // CanPlay and CanControl follow player_shown(), so they are true whenever the objects are
  // registered through set_call().
  const bool call = player_shown(state_);
  if (g_strcmp0(interface, kRootInterface) == 0) {
    if (g_strcmp0(name, "CanQuit") == 0 || g_strcmp0(name, "HasTrackList") == 0) return g_variant_new_boolean(FALSE);
    if (g_strcmp0(name, "CanRaise") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "Identity") == 0) return g_variant_new_string(identity::kProductName);
    if (g_strcmp0(name, "DesktopEntry") == 0) return g_variant_new_string(identity::kApplicationId);
    if (g_strcmp0(name, "SupportedUriSchemes") == 0 || g_strcmp0(name, "SupportedMimeTypes") == 0)
      return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
  if (g_strcmp0(name, "PlaybackStatus") == 0) return g_variant_new_string(player_status(state_));
  if (g_strcmp0(name, "Metadata") == 0) return metadata();
  // Rate, volume and position are fixed values, since a call has no playback to report.
  if (g_strcmp0(name, "Rate") == 0 || g_strcmp0(name, "MinimumRate") == 0 || g_strcmp0(name, "MaximumRate") == 0 ||
      g_strcmp0(name, "Volume") == 0)
    return g_variant_new_double(1.0);
  if (g_strcmp0(name, "Position") == 0) return g_variant_new_int64(0);
  // The keys that reach the call are play and stop; the call is never
  // paused, sought or skipped from here.
  if (g_strcmp0(name, "CanPlay") == 0 || g_strcmp0(name, "CanControl") == 0) return g_variant_new_boolean(call);
  if (g_strcmp0(name, "CanPause") == 0 || g_strcmp0(name, "CanSeek") == 0 || g_strcmp0(name, "CanGoNext") == 0 ||
      g_strcmp0(name, "CanGoPrevious") == 0)
    return g_variant_new_boolean(FALSE);
  return nullptr;
}

// This static trampoline recovers the instance from the user data given at registration.
GVariant* CallPlayer::property_cb(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                  const gchar* property, GError** error, gpointer data) {
  GVariant* value = static_cast<CallPlayer*>(data)->property(interface, property);
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

void CallPlayer::method_cb(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<CallPlayer*>(data);
  // Every method is acknowledged with an empty reply before anything is done, so the caller gets
  // its answer even when press() drops the key. Quit is acknowledged and ignored.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (g_strcmp0(interface, kRootInterface) == 0) {
    // Raise does nothing when no raise callback was given.
    if (g_strcmp0(method, "Raise") == 0 && self->raise_) self->raise_();
    return;
  }
  // player_command() maps the method and the current state to a command. Anything it maps to none,
  // such as Seek or Next, is dropped.
  PlayerCommand command = player_command(method, self->state_);
  if (command != PlayerCommand::none) self->press(command);
}

void CallPlayer::press(PlayerCommand command) {
  const gchar* uri = webkit_web_view_get_uri(view_);
  // Keys reach only our own page. With no URI or another page loaded, the key is lost.
  if (!uri || !is_own_page(uri)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // Any command other than answer is sent as "hangup". The dict's key becomes the `command`
  // variable that kCallPage reads.
  g_variant_dict_insert(&args, "command", "s", command == PlayerCommand::answer ? "answer" : "hangup");
  webkit_web_view_call_async_javascript_function(view_, kCallPage, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 cancellable_, page_answered_cb, nullptr);
}

// The script's return value is unused. Only failures other than cancellation are logged.
void CallPlayer::page_answered_cb(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    g_warning("the page did not take the media key: %s", error->message);
  g_clear_error(&error);
}

}  // namespace corvane
