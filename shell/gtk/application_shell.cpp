#include "gtk/application_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/glib_source.h"
#include "base/gobject_ptr.h"
#include "core/dial_link.h"
#include "core/identity.h"
#include "gtk/call_player.h"
#include "gtk/desktop_channel.h"
#include "gtk/main_window.h"
#include "gtk/number_hand_over.h"
#include "gtk/page_shutdown.h"
#include "gtk/status_tray.h"

namespace corvane {

extern const FileTable page_files;
extern const FileTable shell_resources;

namespace {

// WebKitWebDriver starts the test build with an argument of its own.
constexpr bool kAutomation =
#ifdef CORVANE_TEST_SHELL
    true;
#else
    false;
#endif

void report_start_failure(const char* reason) {
  std::fprintf(stderr, "%s: running the application failed: %s\n", identity::kProductName, reason);
}

// One run of the program: the window, and the way out that lets the page
// hang up and sign out first, whether the window is closed or the session
// ends the program with SIGTERM or SIGINT.
class ShellRun {
 public:
  explicit ShellRun(GtkApplication* app)
      : window_(page_files, shell_resources),
        numbers_(window_.web_view()),
        desktop_(window_.web_view(), [this](const DesktopSettings& s) { apply(s); },
                 [this](PhoneState state, int voicemail, const std::string& caller) {
                   report(state, voicemail, caller);
                 }),
        shutdown_(window_.web_view(), [app] { g_application_quit(G_APPLICATION(app)); }),
        tray_(g_application_get_dbus_connection(G_APPLICATION(app)), gtk_window_get_icon(window_.window()),
              {[this] { present(nullptr); }, [this] { leave(); },
               [this](bool on) { desktop_.ask_do_not_disturb(on); }, [this](bool present) { tray_host(present); }}),
        player_(g_application_get_dbus_connection(G_APPLICATION(app)), window_.web_view(),
                [this] { present(nullptr); }) {
    gtk_application_add_window(app, window_.window());
    g_signal_connect(window_.window(), "delete-event", G_CALLBACK(delete_event_cb), this);
    sigterm_ = SourceId(g_unix_signal_add(SIGTERM, signal_cb, this));
    sigint_ = SourceId(g_unix_signal_add(SIGINT, signal_cb, this));
    window_.show();
  }
  ~ShellRun() {
    sigterm_.reset();
    sigint_.reset();
    g_signal_handlers_disconnect_by_data(window_.window(), this);
  }
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;

  // Brings the window to the front for a start that found this one running.
  // The startup id of that start (from its launcher) tells the window manager
  // that the user asked for it, so focus-stealing prevention lets it through.
  void present(const char* startup_id) {
    if (shutdown_.started()) return;
    if (startup_id && *startup_id) gtk_window_set_startup_id(window_.window(), startup_id);
    gtk_window_present(window_.window());
  }

  // The number of a phone link goes to the page, which puts it on the keypad;
  // it never starts a call by itself.
  void dial(std::string number) {
    if (!shutdown_.started()) numbers_.offer(std::move(number));
  }

 private:
  // The page's settings, sent when it loads and whenever the user changes
  // one. The autostart entry follows the setting each time, so that it
  // always matches what the Settings panel shows.
  //
  // The tray icon is there while "keep running" is on: that is when a hidden
  // window needs a way back, and a way to quit.
  void apply(const DesktopSettings& settings) {
    keep_running_ = settings.keep_running;
    tray_.set_do_not_disturb(settings.do_not_disturb);
    // A page that loaded again hears what is already known of the tray.
    if (tray_host_known_) desktop_.tell_tray_host(tray_host_);
    tray_.set_shown(keep_running_ && !shutdown_.started());
    apply_autostart(settings.start_at_login);
    // The page sends them once its hooks are in place: a link's number that
    // still waits can go now.
    numbers_.page_ready();
  }

  // Without a tray host a hidden window has no way back but a second start,
  // which the Settings panel says beside "keep running".
  void tray_host(bool present) {
    if (tray_host_known_ && tray_host_ == present) return;
    tray_host_known_ = true;
    tray_host_ = present;
    desktop_.tell_tray_host(present);
  }

  void report(PhoneState state, int voicemail, const std::string& caller) {
    tray_.set_phone(state);
    tray_.set_voicemail(voicemail);
    player_.set_call(state, caller);
  }

  // With "keep running" on, closing only hides the window: the page, and
  // with it the registered phone, stays until the user quits.
  void close() {
    if (keep_running_) {
      gtk_widget_hide(GTK_WIDGET(window_.window()));
      return;
    }
    leave();
  }

  // Closing with "keep running" off, "Quit" in the tray, and the session's
  // signals all end the program the same way.
  void leave() {
    // The window and the tray icon go at once, as the user asked; the page
    // lives on behind them until it has signed out.
    gtk_widget_hide(GTK_WIDGET(window_.window()));
    tray_.set_shown(false);
    shutdown_.start();
  }

  static gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<ShellRun*>(data)->close();
    return TRUE;
  }

  static gboolean signal_cb(gpointer data) {
    static_cast<ShellRun*>(data)->leave();
    return G_SOURCE_CONTINUE;
  }

  MainWindow window_;
  NumberHandOver numbers_;
  DesktopChannel desktop_;
  PageShutdown shutdown_;
  StatusTray tray_;
  CallPlayer player_;
  bool keep_running_ = false;
  bool tray_host_known_ = false;
  bool tray_host_ = false;
  SourceId sigterm_;
  SourceId sigint_;
};

// The application on the session bus: the first start owns the application id
// and shows the phone; every later start hands its command line over to it
// and ends, so there is never a second phone registering the same extension.
class DesktopApp {
 public:
  DesktopApp() : app_(claim_application_id()) {
    g_signal_connect(app_.get(), "command-line", G_CALLBACK(command_line_cb), this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(activate_cb), this);
  }
  ~DesktopApp() {
    // The window and the page go before the application they belong to.
    run_.reset();
    g_signal_handlers_disconnect_by_data(app_.get(), this);
  }
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  int run(int argc, char** argv) {
    int status = g_application_run(G_APPLICATION(app_.get()), argc, argv);
    run_.reset();
    return status;
  }

 private:
  static GObjectPtr<GtkApplication> claim_application_id() {
    constexpr auto kFlags = G_APPLICATION_HANDLES_COMMAND_LINE;
    auto app = GObjectPtr<GtkApplication>::adopt(gtk_application_new(identity::kApplicationId, kFlags));
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app.get()), nullptr, &error)) {
      // The bus is there but would not let us have the name: still a phone,
      // only one that a second start cannot find.
      g_warning("could not claim %s on the session bus (%s); starting without the single-instance check",
                identity::kApplicationId, error ? error->message : "unknown error");
      g_clear_error(&error);
      app = GObjectPtr<GtkApplication>::adopt(
          gtk_application_new(identity::kApplicationId, GApplicationFlags(kFlags | G_APPLICATION_NON_UNIQUE)));
    } else if (!g_application_get_dbus_connection(G_APPLICATION(app.get()))) {
      g_message("no session bus; starting without the single-instance check");
    }
    return app;
  }

  void show(const char* startup_id) {
    if (!run_) {
      run_ = std::make_unique<ShellRun>(app_.get());
      return;
    }
    run_->present(startup_id);
  }

  // One start's arguments, in the first instance or handed over from a later
  // one: nothing shows the window, a phone link also dials its number, and
  // anything else is refused with one line where that start was made, and
  // changes nothing here.
  int take(GApplicationCommandLine* command_line) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    LaunchRequest request = read_launch_arguments(args, kAutomation);
    // A start asking for these answers them itself (see below); one handed
    // over from elsewhere gets the same answer where it was made.
    if (request.kind == LaunchRequest::Kind::help || request.kind == LaunchRequest::Kind::version) {
      std::string text = request.kind == LaunchRequest::Kind::help ? usage_text(identity::kExecutableName) : version_text();
      g_application_command_line_print(command_line, "%s", text.c_str());
      return 0;
    }
    if (request.kind == LaunchRequest::Kind::refused) {
      g_application_command_line_printerr(command_line, "%s: refused the start's arguments: %s\n",
                                          identity::kProductName, request.refusal);
      return 1;
    }
    GVariant* platform_data = g_application_command_line_get_platform_data(command_line);
    show(startup_id_of(platform_data));
    if (platform_data) g_variant_unref(platform_data);
    if (request.kind == LaunchRequest::Kind::dial) run_->dial(std::move(request.number));
    return 0;
  }

  static const char* startup_id_of(GVariant* platform_data) {
    const char* id = nullptr;
    if (platform_data) g_variant_lookup(platform_data, "desktop-startup-id", "&s", &id);
    return id;
  }

  static int command_line_cb(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    return static_cast<DesktopApp*>(data)->take(command_line);
  }

  static void activate_cb(GApplication*, gpointer data) { static_cast<DesktopApp*>(data)->show(nullptr); }

  GObjectPtr<GtkApplication> app_;
  std::unique_ptr<ShellRun> run_;
};

}  // namespace

int run_application_shell(int argc, char** argv) {
  g_set_prgname(identity::kApplicationId);
  g_set_application_name(identity::kProductName);

  // The page's scripts run briefly, on clicks and SIP messages; the JIT's
  // compiled code and profiles cost the web process about 5 MiB signed in,
  // more than that speed is worth here, and without it no memory of the web
  // process is both writable and executable. The web process takes
  // JavaScriptCore's options from the environment it inherits from us, so it
  // is set here, before any thread starts; a value the user set wins.
  g_setenv("JSC_useJIT", "false", FALSE);

  // "--help" and "--version" are answered before anything starts, so they
  // work without a display, without a session bus and beside a running phone.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  LaunchRequest request = read_launch_arguments(args, kAutomation);
  if (request.kind == LaunchRequest::Kind::help || request.kind == LaunchRequest::Kind::version) {
    gchar* program = g_path_get_basename(argc > 0 && argv[0] ? argv[0] : identity::kExecutableName);
    std::string text = request.kind == LaunchRequest::Kind::help ? usage_text(program) : version_text();
    g_free(program);
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  // GTK is started here, before the application, so that a missing display
  // ends the program with one clear line. Only the program name reaches GTK:
  // nothing on the command line changes how it starts.
  int gtk_argc = argc > 0 ? 1 : 0;
  char** gtk_argv = argv;
  GError* error = nullptr;
  if (!gtk_init_with_args(&gtk_argc, &gtk_argv, nullptr, nullptr, nullptr, &error)) {
    report_start_failure(error ? error->message : "cannot open display");
    g_clear_error(&error);
    return 1;
  }

  DesktopApp app;
  return app.run(argc, argv);
}

}  // namespace corvane
