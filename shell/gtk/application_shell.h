#pragma once

namespace corvane {

// Starts GTK, opens the window `main` and runs the event loop until the window
// is closed. Returns the process exit status: 0 after a normal close, 1 when
// the application could not start (the reason is on standard error).
int run_application_shell(int argc, char** argv);

}  // namespace corvane
