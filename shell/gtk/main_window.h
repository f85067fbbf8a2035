#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "base/gobject_ptr.h"
#include "core/embedded_file.h"

namespace corvane {

class WebRtcBridge;
class SecretChannel;
class NetworkWatch;
class CallAlerts;

// The one window `main`: a fixed-title GTK window whose web view shows the
// embedded page. Owns the web context, the view and everything attached to it.
class MainWindow {
 public:
  MainWindow(const FileTable& pages, const FileTable& resources);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Points the view at the page and shows the window with keyboard focus.
  void show();
  GtkWindow* window() const { return window_.get(); }
  WebKitWebView* web_view() const { return view_.get(); }

 private:
  void create_web_view();
  void set_icon(const FileTable& resources);

  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitWebView> view_;
  std::unique_ptr<WebRtcBridge> webrtc_;
  std::unique_ptr<SecretChannel> secrets_;
  std::unique_ptr<NetworkWatch> network_;
  std::unique_ptr<CallAlerts> alerts_;
};

}  // namespace corvane
