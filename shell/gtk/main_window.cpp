#include "gtk/main_window.h"

#include <gdk/gdkkeysyms.h>

#include <optional>
#include <string>
#include <vector>

#include "alerts/call_alerts.h"
#include "core/identity.h"
#include "core/page_files.h"
#include "core/policy.h"
#include "gtk/media_setup.h"
#include "gtk/network_watch.h"
#include "gtk/page_scheme.h"
#include "secrets/secret_channel.h"

#include "webrtc/webrtc_bridge.h"

namespace corvane {
namespace {

constexpr bool kAutomation =
#ifdef CORVANE_TEST_SHELL
    true;
#else
    false;
#endif

// Keeps the main frame on our own page: a link, a script or a dropped file
// cannot take the view (and with it the microphone grant) somewhere else.
gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (navigation_allowed(uri ? uri : "")) return FALSE;
  g_warning("refused to leave the dialer page for %s", uri ? uri : "(no address)");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

MenuEntry menu_entry(WebKitContextMenuItem* item) {
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return MenuEntry::kCut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return MenuEntry::kCopy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return MenuEntry::kPaste;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return MenuEntry::kSelectAll;
    default: return MenuEntry::kOther;
  }
}

// The engine's right-click menu keeps only the entries the policy allows;
// with none left (anywhere but a text field) no menu opens at all.
gboolean context_menu_cb(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  const bool in_text_field = webkit_hit_test_result_context_is_editable(hit);
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (!context_menu_keeps(menu_entry(item), in_text_field)) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;
}

bool is_zoom_key(guint keyval) {
  switch (keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add:
    case GDK_KEY_minus: case GDK_KEY_underscore: case GDK_KEY_KP_Subtract:
    case GDK_KEY_0: case GDK_KEY_KP_0:
      return true;
    default:
      return false;
  }
}

// Page zoom stays at 100 %: Ctrl with "+", "-" or "0" and Ctrl with the wheel
// are swallowed before the web view sees them.
gboolean key_press_cb(GtkWidget*, GdkEventKey* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) && is_zoom_key(event->keyval);
}

gboolean scroll_cb(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) != 0;
}

#ifdef CORVANE_TEST_SHELL
WebKitWebView* automation_create_web_view_cb(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

// Both handlers hand out the view: each goes when the view does, so that a
// session that outlives the window never answers with a freed view.
void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  g_signal_connect_object(session, "create-web-view", G_CALLBACK(automation_create_web_view_cb), view,
                          GConnectFlags(0));
}
#endif

std::string data_dir(const char* base) { return std::string(base) + "/" + identity::kApplicationId; }

// Loads uri with the web engine's processes started without the session bus.
// The web process puts an MPRIS2 media player of its own on the session bus
// as soon as the page's Web Audio runs (its key tones, from the sign-in on),
// keeps it there for good, says it can play, and a play key only suspended
// the page's audio; WebKitGTK offers no switch for it. The phone's own player
// (gtk/call_player.h) is the only one, and only during a call. The web
// process reaches nothing else over that bus: the page talks to us through
// script messages, and the accessibility bus address comes from this process.
// The processes start inside the first load and take the environment as it
// is then; ours is put back at once.
void load_without_session_bus(WebKitWebView* view, const char* uri) {
  constexpr char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";
  const gchar* current = g_getenv(kBusVariable);
  std::optional<std::string> saved = current ? std::optional<std::string>(current) : std::nullopt;
  g_setenv(kBusVariable, "disabled:", TRUE);
  webkit_web_view_load_uri(view, uri);
  if (saved) g_setenv(kBusVariable, saved->c_str(), TRUE);
  else g_unsetenv(kBusVariable);
}

}  // namespace

MainWindow::MainWindow(const FileTable& pages, const FileTable& resources) {
  // GTK owns toplevels itself; we keep a reference of our own until we destroy it.
  window_ = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  gtk_window_set_title(window_.get(), identity::kProductName);
  gtk_window_set_default_size(window_.get(), identity::kWindowWidth, identity::kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = identity::kWindowMinWidth;
  hints.min_height = identity::kWindowMinHeight;
  gtk_window_set_geometry_hints(window_.get(), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_.get(), TRUE);
  gtk_window_set_decorated(window_.get(), TRUE);
  set_icon(resources);
  g_signal_connect(window_.get(), "key-press-event", G_CALLBACK(key_press_cb), nullptr);

  // Persistent storage under the per-user XDG folders named after the app, so
  // the page's local storage (the saved login) survives restarts.
  std::string data = data_dir(g_get_user_data_dir());
  std::string cache = data_dir(g_get_user_cache_dir());
  GObjectPtr<WebKitWebsiteDataManager> manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                      nullptr));
  context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  // Every file of the page comes from the executable itself, and the page
  // never navigates: a memory cache of resources and a back-and-forward cache
  // would only hold copies.
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The engine draws its own scrollbars; newer engines do that anyway and mark
  // the call deprecated.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_web_context_set_use_system_appearance_for_scrollbars(context_.get(), FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  register_page_scheme(context_.get(), pages);

  create_web_view();
  gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_.get()));
}

MainWindow::~MainWindow() {
  network_.reset();
  // The bridge releases its native peer connections while the view still lives.
  webrtc_.reset();
  secrets_.reset();
  alerts_.reset();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
}

void MainWindow::create_web_view() {
  // The page is a small flat 2D interface that needs no GPU. With acceleration
  // on, the engine's DMA-BUF renderer shows an empty view wherever GBM does not
  // work (virtual machines, remote and headless X servers); software drawing is
  // reliable everywhere and lighter on memory.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-webaudio", TRUE, "enable-webgl", TRUE, "enable-page-cache", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-developer-extras", FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The page's own sounds (ringback, keypad tones) and its listening for the
  // far end's early media run in Web Audio, which the engine otherwise starts
  // only after a click or while the page captures the microphone; the call's
  // microphone is captured by the shell instead.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "settings", settings, "user-content-manager",
      content_.get(), "website-policies", policies, "is-controlled-by-automation", kAutomation,
      nullptr)));
  g_object_unref(policies);
  g_object_unref(settings);

  if (WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(view_.get()))
    webkit_input_method_context_set_enable_preedit(im, FALSE);
  // Files dropped on the window do nothing: the view is no drop target.
  gtk_drag_dest_unset(GTK_WIDGET(view_.get()));
  g_signal_connect(view_.get(), "scroll-event", G_CALLBACK(scroll_cb), nullptr);
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(decide_policy_cb), nullptr);
  g_signal_connect(view_.get(), "context-menu", G_CALLBACK(context_menu_cb), nullptr);
  connect_permission_answer(view_.get());
  MediaSetupHook(view_.get());

  secrets_ = std::make_unique<SecretChannel>(view_.get());
  alerts_ = std::make_unique<CallAlerts>(window_.get(), view_.get());
  webrtc_ = std::make_unique<WebRtcBridge>(view_.get(), content_.get());
  network_ = std::make_unique<NetworkWatch>(view_.get());
#ifdef CORVANE_TEST_SHELL
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  g_signal_connect_object(context_.get(), "automation-started", G_CALLBACK(automation_started_cb), view_.get(),
                          GConnectFlags(0));
#endif
}

void MainWindow::set_icon(const FileTable& resources) {
  const EmbeddedFile* file = find_file(resources, "/window-icon.png");
  std::optional<std::vector<uint8_t>> png = file ? decompress(*file) : std::nullopt;
  if (!png) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, png->data(), png->size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
      GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
      gtk_window_set_icon(window_.get(), rgba);
      g_object_unref(rgba);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

void MainWindow::show() {
  load_without_session_bus(view_.get(), identity::kPageRoot);
  gtk_widget_show_all(GTK_WIDGET(window_.get()));
  gtk_window_present(window_.get());
  gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
}

}  // namespace corvane
