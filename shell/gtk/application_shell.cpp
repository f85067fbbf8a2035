#include "gtk/application_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "core/identity.h"
#include "gtk/main_window.h"
#include "gtk/page_shutdown.h"

namespace corvane {

extern const FileTable page_files;
extern const FileTable shell_resources;

namespace {

void report_start_failure(const char* reason) {
  std::fprintf(stderr, "%s: running the application failed: %s\n", identity::kProductName, reason);
}

// One run of the program: the window, and the way out that lets the page
// hang up and sign out first, whether the window is closed or the session
// ends the program with SIGTERM or SIGINT.
class ShellRun {
 public:
  ShellRun()
      : window_(page_files, shell_resources), shutdown_(window_.web_view(), [] { gtk_main_quit(); }) {
    g_signal_connect(window_.window(), "delete-event", G_CALLBACK(delete_event_cb), this);
    sigterm_ = g_unix_signal_add(SIGTERM, signal_cb, this);
    sigint_ = g_unix_signal_add(SIGINT, signal_cb, this);
  }
  ~ShellRun() {
    g_source_remove(sigterm_);
    g_source_remove(sigint_);
    g_signal_handlers_disconnect_by_data(window_.window(), this);
  }
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;

  void show() { window_.show(); }

 private:
  void leave() {
    // The window goes at once, as the user asked; the page lives on behind
    // it until it has signed out.
    gtk_widget_hide(GTK_WIDGET(window_.window()));
    shutdown_.start();
  }

  static gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<ShellRun*>(data)->leave();
    return TRUE;
  }

  static gboolean signal_cb(gpointer data) {
    static_cast<ShellRun*>(data)->leave();
    return G_SOURCE_CONTINUE;
  }

  MainWindow window_;
  PageShutdown shutdown_;
  guint sigterm_ = 0;
  guint sigint_ = 0;
};

}  // namespace

int run_application_shell(int argc, char** argv) {
  // The program takes no arguments of its own; only the program name reaches
  // GTK so that nothing on the command line changes how it starts.
  int gtk_argc = argc > 0 ? 1 : 0;
  char** gtk_argv = argv;
  g_set_prgname(identity::kApplicationId);
  g_set_application_name(identity::kProductName);

  GError* error = nullptr;
  if (!gtk_init_with_args(&gtk_argc, &gtk_argv, nullptr, nullptr, nullptr, &error)) {
    report_start_failure(error ? error->message : "cannot open display");
    g_clear_error(&error);
    return 1;
  }

  auto run = std::make_unique<ShellRun>();
  run->show();
  gtk_main();
  run.reset();
  return 0;
}

}  // namespace corvane
