// Gives the app's own page an RTCPeerConnection backed by GStreamer when the
// web engine has none, and serves the page's messages for it.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "channel/page_channel.h"

namespace corvane {

class WebRtcBridge {
 public:
  // Injects the page-side peer connection into our own page only and serves
  // its messages. Call before the first load.
  WebRtcBridge(WebKitWebView* view, WebKitUserContentManager* content);
  ~WebRtcBridge();  // releases every native peer connection
  WebRtcBridge(const WebRtcBridge&) = delete;
  WebRtcBridge& operator=(const WebRtcBridge&) = delete;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::unique_ptr<PageChannel> channel_;  // made after core_, which it calls
};

}  // namespace corvane
