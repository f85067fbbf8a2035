/*
 * Connects the page's "corvaneDesktop" message handler to the shell and speaks back to the page's
 * hooks. Incoming text reaches on_message through PageChannel; it is parsed, then routed to the
 * apply callback for settings or the report callback for phone state, with an ok or error reply.
 * tell_tray_host and ask_do_not_disturb run short scripts only while our own page is loaded,
 * sharing a cancellable that the destructor cancels. apply_autostart writes or removes the login
 * autostart entry on its own.
 */
#include "gtk/desktop_channel.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channel/page_message.h"
#include "core/identity.h"
#include "core/policy.h"

namespace corvane {
namespace {

// PageChannel registers the handler under this name, and the scripts below look for hooks on the
// page object of the same name.
constexpr char kHandlerName[] = "corvaneDesktop";

// The page's hook takes only true or false and drops anything else. The
// argument crosses as text: a GVariant boolean does not reach the script as
// a boolean.
constexpr char kAskDoNotDisturb[] =
    "const desktop = window.corvaneDesktop;"
    "if (desktop && typeof desktop.setDoNotDisturb === 'function') desktop.setDoNotDisturb(state === 'on');"
    "return true;";

// The page's hook for what the shell knows of the desktop; the tray host's
// presence crosses as a word, for the same reason.
constexpr char kTellFacts[] =
    "const desktop = window.corvaneDesktop;"
    "if (desktop && typeof desktop.desktopFacts === 'function') desktop.desktopFacts({ trayHost: tray === 'present' });"
    "return true;";

// With a config dir of ~/.config this gives ~/.config/autostart/ plus the application id and
// ".desktop".
std::string autostart_path() {
  return std::string(g_get_user_config_dir()) + "/autostart/" + identity::kApplicationId + ".desktop";
}

}  // namespace

// channel_ is declared last and so built last, which means apply_ and report_ already exist when
// its lambda can first call on_message.
DesktopChannel::DesktopChannel(WebKitWebView* view, Apply apply, Report report)
    : cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())),
      apply_(std::move(apply)),
      report_(std::move(report)),
      channel_(kHandlerName, view,
               [this](const std::string& text, PageReply reply) { on_message(text, std::move(reply)); }) {}

// The page's calls under way are cancelled first; the channel goes after,
// with this object.
DesktopChannel::~DesktopChannel() { g_cancellable_cancel(cancellable_.get()); }

// told_cb logs failures here, while ask_do_not_disturb passes no callback.
void DesktopChannel::tell_tray_host(bool present) {
  WebKitWebView* view = channel_.view();
  if (!view_shows_our_page(view)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "tray", "s", present ? "present" : "absent");
  webkit_web_view_call_async_javascript_function(view, kTellFacts, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 cancellable_.get(), told_cb, nullptr);
}

// Cancellation from the destructor is expected and stays silent.
void DesktopChannel::told_cb(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    g_warning("the page did not take the desktop's facts: %s", error->message);
  g_clear_error(&error);
}

void DesktopChannel::on_message(const std::string& text, PageReply reply) {
  DesktopMessage message = parse_desktop_message(text);
  // A refused message gets an error reply, and neither callback runs.
  if (message.kind == DesktopMessage::Kind::refused) return reply.return_error(message.error);
  // Any kind other than refused or settings is handled as a state report.
  if (message.kind == DesktopMessage::Kind::settings) apply_(message.settings);
  else report_(message.phone, message.voicemail, message.caller);
  reply.return_string("{\"ok\":true}");
}

void DesktopChannel::ask_do_not_disturb(bool on) {
  WebKitWebView* view = channel_.view();
  const gchar* uri = webkit_web_view_get_uri(view);
  if (!uri || !is_own_page(uri)) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "state", "s", on ? "on" : "off");
  // No callback is passed, so a failing script goes unlogged; the page's answer arrives later as a
  // settings message.
  webkit_web_view_call_async_javascript_function(view, kAskDoNotDisturb, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, cancellable_.get(), nullptr, nullptr);
}

void apply_autostart(bool start_at_login) {
  std::string path = autostart_path();
  if (!start_at_login) {
    // A missing entry already matches "off", so ENOENT is not a failure.
    if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
      g_warning("could not remove the autostart entry %s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  // If the link cannot be read, program stays empty, the executable test below fails, and the
  // warning shows an empty path.
  std::string program = exe ? installed_program_path(exe) : std::string();
  g_free(exe);
  // A program that was uninstalled while it runs has no path to start from.
  if (!g_file_test(program.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
    g_warning("could not write the autostart entry: the program is no longer installed at %s", program.c_str());
    return;
  }
  // autostart_entry() may refuse the path, and then nothing is written.
  std::optional<std::string> entry = autostart_entry(program);
  if (!entry) {
    g_warning("could not write the autostart entry: the program's own path is not usable in it");
    return;
  }
  gchar* folder = g_path_get_dirname(path.c_str());
  GError* error = nullptr;
  // The folder is created if missing. G_FILE_SET_CONTENTS_CONSISTENT keeps a half-written entry
  // from replacing an old one. When mkdir fails, error stays null and the message comes from
  // errno.
  if (g_mkdir_with_parents(folder, 0700) != 0 ||
      !g_file_set_contents_full(path.c_str(), entry->c_str(), static_cast<gssize>(entry->size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
    g_warning("could not write the autostart entry %s: %s", path.c_str(),
              error ? error->message : std::strerror(errno));
  }
  g_clear_error(&error);
  g_free(folder);
}

}  // namespace corvane
