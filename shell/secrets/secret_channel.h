// The page's way to the desktop's secret store (the Secret Service: GNOME
// Keyring, KWallet and others, through libsecret). The page sends the
// message handler "corvaneSecrets" a JSON request and gets a JSON answer; the
// web view's own storage never sees the password.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "channel/page_channel.h"

namespace corvane {

class SecretChannel {
 public:
  // Registers the message handler on view's content manager; answers only
  // while view shows the app's own page. Call before the first load.
  explicit SecretChannel(WebKitWebView* view);
  // Cancels the secret-store calls still under way; their answers are dropped.
  ~SecretChannel();
  SecretChannel(const SecretChannel&) = delete;
  SecretChannel& operator=(const SecretChannel&) = delete;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  PageChannel channel_;
};

}  // namespace corvane
