/*
 * Table tests for the embedding policy: which permission asks are granted, which navigations the
 * view may follow, which URIs count as the program's own page, and which context-menu entries
 * stay. Each decision is tested as a function of its input alone, so each case states the input
 * and the expected yes or no. The cases hold the origin to a strict form: scheme corvane, exactly
 * two slashes, host exactly localhost with no port or user info, then the end, a path, a query or
 * a fragment.
 */
#include "core/policy.h"

#include <gtest/gtest.h>

#include "core/identity.h"

namespace corvane {
namespace {

// ask is written as kind, audio, video, screen and the asking page's URI, in that order.
struct PermissionCase {
  const char* name;
  PermissionAsk ask;
  bool allowed;
};

class PermissionDecision : public testing::TestWithParam<PermissionCase> {};

// Only a user-media ask for audio alone, from our own page, is granted.
TEST_P(PermissionDecision, GrantsOnlyAudioCaptureToOurPage) {
  EXPECT_EQ(permission_allowed(GetParam().ask), GetParam().allowed);
}

constexpr auto kMedia = PermissionKind::kUserMedia;
// Each refused case changes one thing from AudioFromOurPage: more than audio, no audio, another
// kind, another origin, a lookalike host, user info, or no page at all.
INSTANTIATE_TEST_SUITE_P(
    Requests, PermissionDecision,
    testing::Values(
        PermissionCase{"AudioFromOurPage", {kMedia, true, false, false, "corvane://localhost/"}, true},
        PermissionCase{"AudioFromOurPageDeepPath", {kMedia, true, false, false, "corvane://localhost/index.html"}, true},
        PermissionCase{"AudioAndVideo", {kMedia, true, true, false, "corvane://localhost/"}, false},
        PermissionCase{"VideoOnly", {kMedia, false, true, false, "corvane://localhost/"}, false},
        PermissionCase{"ScreenCapture", {kMedia, false, false, true, "corvane://localhost/"}, false},
        PermissionCase{"AudioWithScreen", {kMedia, true, false, true, "corvane://localhost/"}, false},
        PermissionCase{"NothingAsked", {kMedia, false, false, false, "corvane://localhost/"}, false},
        PermissionCase{"OtherKind", {PermissionKind::kOther, true, false, false, "corvane://localhost/"}, false},
        PermissionCase{"AudioFromWebSite", {kMedia, true, false, false, "https://example.com/"}, false},
        PermissionCase{"AudioFromLookalikeHost", {kMedia, true, false, false, "corvane://localhost.evil/"}, false},
        PermissionCase{"AudioWithUserInfo", {kMedia, true, false, false, "corvane://localhost@evil/"}, false},
        PermissionCase{"AudioWithNoPage", {kMedia, true, false, false, ""}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct NavigationCase {
  const char* uri;
  bool allowed;
};

class NavigationDecision : public testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationDecision, KeepsTheViewOnOurOrigin) {
  EXPECT_EQ(navigation_allowed(GetParam().uri), GetParam().allowed) << GetParam().uri;
}

// Names are built from the index because the URIs hold characters gtest does not allow in test
// names. about:blank and the empty string are refused like any other origin.
INSTANTIATE_TEST_SUITE_P(Targets, NavigationDecision,
                         testing::Values(NavigationCase{"corvane://localhost/", true},
                                         NavigationCase{"corvane://localhost", true},
                                         NavigationCase{"corvane://localhost/assets/x.css", true},
                                         NavigationCase{"corvane://localhost?reload=1", true},
                                         NavigationCase{"corvane://localhost#top", true},
                                         NavigationCase{"corvane://otherhost/", false},
                                         NavigationCase{"corvane://localhost:8080/", false},
                                         NavigationCase{"https://corvane.cloud/", false},
                                         NavigationCase{"file:///etc/passwd", false},
                                         NavigationCase{"about:blank", false},
                                         NavigationCase{"", false}),
                         [](const auto& info) { return "Target" + std::to_string(info.index); });

struct OwnPageCase {
  const char* name;
  const char* uri;
  bool ours;
};

class OwnPage : public testing::TestWithParam<OwnPageCase> {};

TEST_P(OwnPage, MatchesOnlyOurOrigin) { EXPECT_EQ(is_own_page(GetParam().uri), GetParam().ours) << GetParam().uri; }

// The identity constants must count as our own. Each refused case breaks one part of the origin:
// the host, the port, user info, the scheme or the two slashes.
INSTANTIATE_TEST_SUITE_P(
    Uris, OwnPage,
    testing::Values(OwnPageCase{"StartAddress", identity::kPageRoot, true},
                    OwnPageCase{"Origin", identity::kPageOrigin, true},
                    OwnPageCase{"File", "corvane://localhost/assets/index.js", true},
                    OwnPageCase{"Query", "corvane://localhost?x=1", true},
                    OwnPageCase{"Fragment", "corvane://localhost#top", true},
                    OwnPageCase{"LookalikeHost", "corvane://localhost.evil/", false},
                    OwnPageCase{"LongerHost", "corvane://localhostx/", false},
                    OwnPageCase{"UserInfo", "corvane://localhost@evil/", false},
                    OwnPageCase{"Port", "corvane://localhost:8080/", false},
                    OwnPageCase{"OtherHost", "corvane://example.com/", false},
                    OwnPageCase{"OtherScheme", "https://localhost/", false},
                    OwnPageCase{"SchemeInPath", "https://evil/corvane://localhost/", false},
                    OwnPageCase{"OneSlash", "corvane:/localhost/", false},
                    OwnPageCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// in_text_field says whether the menu opened on an editable text field.
struct MenuCase {
  const char* name;
  MenuEntry entry;
  bool in_text_field;
  bool kept;
};

class ContextMenu : public testing::TestWithParam<MenuCase> {};

TEST_P(ContextMenu, OffersOnlyWhatATextFieldNeeds) {
  EXPECT_EQ(context_menu_keeps(GetParam().entry, GetParam().in_text_field), GetParam().kept);
}

// Only cut, copy, paste and select all are kept, and only in a text field; outside one, every
// entry is removed.
INSTANTIATE_TEST_SUITE_P(Entries, ContextMenu,
                         testing::Values(MenuCase{"CutInField", MenuEntry::kCut, true, true},
                                         MenuCase{"CopyInField", MenuEntry::kCopy, true, true},
                                         MenuCase{"PasteInField", MenuEntry::kPaste, true, true},
                                         MenuCase{"SelectAllInField", MenuEntry::kSelectAll, true, true},
                                         MenuCase{"ReloadInField", MenuEntry::kOther, true, false},
                                         MenuCase{"CopyElsewhere", MenuEntry::kCopy, false, false},
                                         MenuCase{"PasteElsewhere", MenuEntry::kPaste, false, false},
                                         MenuCase{"ReloadElsewhere", MenuEntry::kOther, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
