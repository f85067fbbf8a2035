#include "alerts/call_alerts.h"

#include <sys/random.h>

#include <cerrno>
#include <optional>
#include <string>

#include "alerts/body_format_lookup.h"
#include "alerts/call_event.h"
#include "base/gobject_ptr.h"
#include "channel/page_message.h"

namespace corvane {
namespace {

constexpr char kHandlerName[] = "corvaneCalls";
// One ringing call at a time: each ring replaces the last one's notification.
constexpr char kRingingId[] = "incoming-call";

// The page's hooks on `window.corvaneDesktop`, called with the call they
// were shown for; the page ignores a call that no longer rings.
constexpr char kCallPage[] =
    "const desktop = window.corvaneDesktop;"
    "if (desktop && typeof desktop[hook] === 'function') desktop[hook](callId);"
    "return true;";

// The target of a ringing call's "Answer" and "Decline": 128 bits from the
// kernel's random source, in hex. The application's actions are open to every
// process of the session, so the call they act on must not be guessable;
// empty when the kernel gives no random bytes.
std::string new_ring_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    filled += static_cast<std::size_t>(got);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0xf];
  }
  return token;
}

}  // namespace

struct CallAlerts::Core {
  GObjectPtr<GtkWindow> window;
  WebKitWebView* view = nullptr;  // the channel's
  GObjectPtr<GCancellable> cancellable;  // cancelled when the alerts go
  // The application whose actions we added, once a call has rung.
  GObjectPtr<GApplication> app;
  alerts::BodyFormatLookup body_format;
  bool unavailable_said = false;
  bool ringing_shown = false;
  // The call that rings now, and the target its notification's buttons carry.
  // Both are cleared as soon as it stops ringing, so that a button pressed
  // late, or an action sent by another process, acts on nothing.
  std::string ringing_call;
  std::string ring_token;

  void on_message(const std::string& text, PageReply reply);
  static void answer_cb(GSimpleAction*, GVariant* parameter, gpointer data);
  static void decline_cb(GSimpleAction*, GVariant* parameter, gpointer data);
  static void show_window_cb(GSimpleAction*, GVariant*, gpointer data);
  static void page_called_cb(GObject* source, GAsyncResult* result, gpointer);

  void handle(const alerts::CallEvent& event);
  GApplication* application();
  void add_actions(GApplication* application);
  void remove_actions();
  alerts::WindowFacts window_facts() const;
  void notify(const alerts::CallEvent& event);
  void show(const std::string& id, const std::string& title, const std::string& body, const std::string& token);
  void withdraw_notification();
  void withdraw_ringing();
  std::optional<std::string> take_ringing_call(GVariant* token);
  void call_page(const char* hook, const char* call_id);
};

namespace {

struct ActionSpec {
  const char* name;
  const char* parameter_type;
  void (*activate)(GSimpleAction*, GVariant*, gpointer);
};

const ActionSpec kActions[] = {
    {"answer-call", "s", CallAlerts::Core::answer_cb},
    {"decline-call", "s", CallAlerts::Core::decline_cb},
    {"show-window", nullptr, CallAlerts::Core::show_window_cb},
};

}  // namespace

// The window's application, when it can carry notifications: registered and
// on the session bus. Without one, incoming calls show in the window only,
// which the log says once.
GApplication* CallAlerts::Core::application() {
  GtkApplication* gtk_app = gtk_window_get_application(window.get());
  GApplication* candidate = gtk_app ? G_APPLICATION(gtk_app) : nullptr;
  const char* missing = nullptr;
  if (!candidate || !g_application_get_is_registered(candidate))
    missing = "the window has no registered application";
  else if (!g_application_get_dbus_connection(candidate))
    missing = "there is no session bus";
  if (missing) {
    if (!unavailable_said) g_message("call notifications unavailable: %s; incoming calls show in the window only", missing);
    unavailable_said = true;
    return nullptr;
  }
  if (app.get() != candidate) add_actions(candidate);
  return candidate;
}

void CallAlerts::Core::add_actions(GApplication* application) {
  remove_actions();
  app = GObjectPtr<GApplication>::ref(application);
  for (const auto& spec : kActions) {
    GVariantType* type = spec.parameter_type ? g_variant_type_new(spec.parameter_type) : nullptr;
    GSimpleAction* action = g_simple_action_new(spec.name, type);
    if (type) g_variant_type_free(type);
    g_signal_connect(action, "activate", G_CALLBACK(spec.activate), this);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
  }
}

void CallAlerts::Core::remove_actions() {
  if (!app) return;
  for (const auto& spec : kActions) {
    if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app.get()), spec.name))
      g_signal_handlers_disconnect_by_data(action, this);
    g_action_map_remove_action(G_ACTION_MAP(app.get()), spec.name);
  }
  app.reset();
}

alerts::WindowFacts CallAlerts::Core::window_facts() const {
  alerts::WindowFacts facts;
  facts.visible = gtk_widget_get_visible(GTK_WIDGET(window.get()));
  facts.active = gtk_window_is_active(window.get());
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window.get()));
  facts.iconified = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
  return facts;
}

// The body's escaping depends on the server, which is asked first; a call
// that stopped ringing meanwhile shows nothing.
void CallAlerts::Core::notify(const alerts::CallEvent& event) {
  GApplication* application = this->application();
  if (!application) return;
  const bool ringing = event.kind == alerts::Kind::ringing;
  std::string token = ringing ? ring_token : "";
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  body_format.lookup(bus, [this, event, ringing, token](alerts::BodyFormat format) {
    std::string body = alerts::notification_body(event, format);
    if (!ringing) {
      show("missed-call-" + event.call_id, alerts::missed_title(event), body, "");
    } else if (!ringing_call.empty() && ring_token == token) {
      show(kRingingId, alerts::incoming_title(event), body, token);
      ringing_shown = true;
    }
  });
}

void CallAlerts::Core::show(const std::string& id, const std::string& title, const std::string& body,
                            const std::string& token) {
  if (!app) return;
  GNotification* notification = g_notification_new(title.c_str());
  if (!body.empty()) g_notification_set_body(notification, body.c_str());
  g_notification_set_default_action(notification, "app.show-window");
  if (id == kRingingId) {
    // A ringing call stays on screen until it stops ringing.
    g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_URGENT);
    if (!token.empty()) {
      g_notification_add_button_with_target(notification, "Answer", "app.answer-call", "s", token.c_str());
      g_notification_add_button_with_target(notification, "Decline", "app.decline-call", "s", token.c_str());
    }
  }
  g_application_send_notification(app.get(), id.c_str(), notification);
  g_object_unref(notification);
}

void CallAlerts::Core::withdraw_notification() {
  if (!ringing_shown) return;
  ringing_shown = false;
  if (app) g_application_withdraw_notification(app.get(), kRingingId);
}

void CallAlerts::Core::withdraw_ringing() {
  gtk_window_set_urgency_hint(window.get(), FALSE);
  withdraw_notification();
  ringing_call.clear();
  ring_token.clear();
}

// The page's id of the ringing call when token is the one its notification
// carries; the call then no longer rings as far as the buttons go.
std::optional<std::string> CallAlerts::Core::take_ringing_call(GVariant* token) {
  const gchar* given = g_variant_get_string(token, nullptr);
  if (ring_token.empty() || ring_token != given) {
    g_debug("ignored a notification action that names no ringing call");
    return std::nullopt;
  }
  std::string call = ringing_call;
  withdraw_ringing();
  return call;
}

void CallAlerts::Core::handle(const alerts::CallEvent& event) {
  switch (event.kind) {
    case alerts::Kind::ringing:
      withdraw_ringing();
      gtk_window_set_urgency_hint(window.get(), TRUE);
      ringing_call = event.call_id;
      ring_token = new_ring_token();
      if (ring_token.empty()) g_warning("no random bytes for the ringing call; its notification has no buttons");
      if (alerts::needs_notification(window_facts())) notify(event);
      break;
    case alerts::Kind::answered:
    case alerts::Kind::ended:
      withdraw_ringing();
      break;
    case alerts::Kind::missed:
      withdraw_ringing();
      if (alerts::needs_notification(window_facts())) notify(event);
      break;
  }
}

void CallAlerts::Core::call_page(const char* hook, const char* call_id) {
  if (!view_shows_our_page(view)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "hook", "s", hook);
  g_variant_dict_insert(&args, "callId", "s", call_id);
  webkit_web_view_call_async_javascript_function(view, kCallPage, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 cancellable.get(), page_called_cb, nullptr);
}

void CallAlerts::Core::page_called_cb(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    g_warning("the page did not take the notification's action: %s", error->message);
  g_clear_error(&error);
}

// A server may keep a notification on screen after one of its actions was
// invoked, and GLib forgets it once the action has run: it is withdrawn in the
// action itself, while GLib can still name it to the server.
void CallAlerts::Core::answer_cb(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* core = static_cast<Core*>(data);
  std::optional<std::string> call = core->take_ringing_call(parameter);
  if (!call) return;
  // The call is on screen once answered, where its controls are.
  gtk_window_present(core->window.get());
  core->call_page("answerCall", call->c_str());
}

void CallAlerts::Core::decline_cb(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* core = static_cast<Core*>(data);
  std::optional<std::string> call = core->take_ringing_call(parameter);
  if (call) core->call_page("declineCall", call->c_str());
}

// A click on the notification brings the window, where the call rings on.
void CallAlerts::Core::show_window_cb(GSimpleAction*, GVariant*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  core->withdraw_notification();
  gtk_window_present(core->window.get());
}

void CallAlerts::Core::on_message(const std::string& text, PageReply reply) {
  alerts::ParsedEvent parsed = alerts::parse_call_event(text);
  if (!parsed.event) return reply.return_error(parsed.error);
  handle(*parsed.event);
  reply.return_true();
}

CallAlerts::CallAlerts(GtkWindow* window, WebKitWebView* view) : core_(std::make_unique<Core>()) {
  core_->window = GObjectPtr<GtkWindow>::ref(window);
  core_->cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  channel_ = std::make_unique<PageChannel>(
      kHandlerName, view,
      [core = core_.get()](const std::string& text, PageReply reply) { core->on_message(text, std::move(reply)); });
  core_->view = channel_->view();
}

// In this order: the page's calls under way, the channel, then the ringing
// call's notification and the application's actions.
CallAlerts::~CallAlerts() {
  g_cancellable_cancel(core_->cancellable.get());
  channel_.reset();
  core_->withdraw_ringing();
  core_->remove_actions();
}

}  // namespace corvane
