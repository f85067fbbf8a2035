#include "gtk/application_shell.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "core/identity.h"
#include "gtk/main_window.h"

namespace corvane {

extern const FileTable page_files;
extern const FileTable shell_resources;

namespace {

void report_start_failure(const char* reason) {
  std::fprintf(stderr, "%s: running the application failed: %s\n", identity::kProductName, reason);
}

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

  auto window = std::make_unique<MainWindow>(page_files, shell_resources);
  g_signal_connect(window->window(), "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  window->show();
  gtk_main();
  window.reset();
  return 0;
}

}  // namespace corvane
