// GStreamer, started off the window's path. Its first start in a home builds
// the plugin registry, which takes seconds; later starts still read and check
// it. Neither should hold back the window or the page's first paint, so the
// work runs once, on a worker thread, after the page has loaded or when the
// page first asks for a call, whichever comes first.
#pragma once

#include <functional>

namespace corvane::media {

// Starts GStreamer on a worker thread unless that is done or under way.
void start_soon();

// Calls `ready(true)` on the main thread once GStreamer runs with every
// element a call needs, `ready(false)` if it cannot (said once in the log);
// at once when that is already known. Starts GStreamer if nothing did yet.
void when_ready(std::function<void(bool available)> ready);

}  // namespace corvane::media
