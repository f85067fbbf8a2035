#pragma once

namespace corvane {

// Starts GTK and the application `cloud.corvane.dialer` on the session bus.
// The first start opens the window `main` and runs until the phone has ended;
// a later start hands its command line to the running one and returns.
// Returns the process exit status: 0 after a normal close, 1 when the
// application could not start (the reason is on standard error).
int run_application_shell(int argc, char** argv);

}  // namespace corvane
