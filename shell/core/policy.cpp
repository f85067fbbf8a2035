/*
 * Decides what the web view may do: which URIs are the app's own page, which permission asks are
 * granted, which navigations go ahead and which menu entries stay.
 */
#include "core/policy.h"

#include "core/identity.h"

namespace corvane {

bool is_own_page(std::string_view uri) {
  std::string_view origin = identity::kPageOrigin;
  if (uri.substr(0, origin.size()) != origin) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool permission_allowed(const PermissionAsk& ask) {
  return ask.kind == PermissionKind::kUserMedia && ask.audio && !ask.video && !ask.display &&
         is_own_page(ask.page_uri);
}

bool navigation_allowed(std::string_view target_uri) { return is_own_page(target_uri); }

bool context_menu_keeps(MenuEntry entry, bool in_text_field) {
  // Outside a text field nothing is kept.
  return in_text_field && entry != MenuEntry::kOther;
}

}  // namespace corvane
