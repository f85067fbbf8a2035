#pragma once

#include <string_view>

namespace corvane {

// What the web view asks permission for, reduced to what the policy needs.
enum class PermissionKind { kUserMedia, kOther };

struct PermissionAsk {
  PermissionKind kind;
  bool audio;            // user media: a microphone is wanted
  bool video;            // user media: a camera is wanted
  bool display;          // user media: screen capture is wanted
  std::string_view page_uri;  // URI of the page that asked
};

// True when uri belongs to the app's own page: identity::kPageOrigin with any
// path, query or fragment. Compared exactly, so "corvane://localhost.evil/",
// "corvane://localhost@x/" and a port are not ours. The only definition of
// our page: policies, the page scheme and the page's channels all ask here.
bool is_own_page(std::string_view uri);

// The page asks only for the microphone; only that is granted, and only to our
// own page. Everything else is refused.
bool permission_allowed(const PermissionAsk& ask);

// The main frame stays on our own page. Requests to the login endpoint and the
// SIP WebSocket are not navigations and are not affected.
bool navigation_allowed(std::string_view target_uri);

// An entry of the web engine's own right-click menu, reduced to what the
// policy needs.
enum class MenuEntry { kCut, kCopy, kPaste, kSelectAll, kOther };

// A right click offers what a text field needs, and nothing elsewhere: the
// engine's Back, Forward, Stop and Reload would only lose the page (a reload
// signs the user out), and its other entries have no use in a phone.
bool context_menu_keeps(MenuEntry entry, bool in_text_field);

}  // namespace corvane
