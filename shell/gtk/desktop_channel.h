// The page's word to the shell about the desktop app's own settings ("Keep
// running when the window is closed", "Start at login") and the phone's state
// for the tray icon and the media keys, with who a call is with. The page keeps the settings with its other state and
// sends them through the message handler "corvaneDesktop" when it loads and
// whenever the user changes one; the state, whenever it changes.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "base/gobject_ptr.h"
#include "channel/page_channel.h"
#include "core/desktop_settings.h"

namespace corvane {

class DesktopChannel {
 public:
  using Apply = std::function<void(const DesktopSettings&)>;
  using Report = std::function<void(PhoneState, int voicemail, const std::string& caller)>;

  // Registers the handler on view's content manager; `apply` runs for every
  // accepted settings message from our own page, `report` for every state.
  // Call before the first load.
  DesktopChannel(WebKitWebView* view, Apply apply, Report report);
  ~DesktopChannel();
  DesktopChannel(const DesktopChannel&) = delete;
  DesktopChannel& operator=(const DesktopChannel&) = delete;

  // Asks our own page to turn "Do not disturb" on or off, as its switch in
  // Settings would; the page then sends its settings back.
  void ask_do_not_disturb(bool on);

  // Tells the page's hook `desktopFacts` on `window.corvaneDesktop` what it
  // cannot see itself: whether a tray host shows the icon. A page without the
  // hook yet hears it when it next sends its settings.
  void tell_tray_host(bool present);

 private:
  void on_message(const std::string& text, PageReply reply);
  static void told_cb(GObject* source, GAsyncResult* result, gpointer);

  GObjectPtr<GCancellable> cancellable_;  // cancelled with this object
  Apply apply_;
  Report report_;
  PageChannel channel_;  // last: its handler calls the members above
};

// Writes the autostart entry ($XDG_CONFIG_HOME/autostart/<application id>.desktop)
// that starts this very program at login, or removes it. A failure is one
// log line; the setting itself stays as the user chose it.
void apply_autostart(bool start_at_login);

}  // namespace corvane
