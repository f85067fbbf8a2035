#pragma once

#include <webkit2/webkit2.h>

namespace corvane {

// Switches the web view to live audio: media-stream capture on, WebRTC on and
// playback without a user gesture. Runs once, before the page loads; whatever
// it cannot do is skipped, it never fails the start-up.
void MediaSetupHook(WebKitWebView* view);

// Answers the web view's permission requests: audio-only capture for our own
// page is granted without a prompt, everything else is refused.
void connect_permission_answer(WebKitWebView* view);

}  // namespace corvane
