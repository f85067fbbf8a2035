// GStreamer, started off the window's path. Its first start in a home builds
// the plugin registry, which takes seconds; later starts still read and check
// it, and the registry then stays in memory. Neither should hold back the
// window nor weigh on a phone that waits for calls, so the work runs once, on
// a worker thread, when the page first asks for a call or for the sound
// server's devices.
#pragma once

#include <functional>

namespace corvane::media {

// Calls `ready(true)` on the main thread once GStreamer runs with every
// element a call needs, `ready(false)` if it cannot (said once in the log);
// at once when that is already known. Starts GStreamer if nothing did yet.
void when_ready(std::function<void(bool available)> ready);

}  // namespace corvane::media
