#pragma once

// Fixed identity of the application. The shell reads no configuration of its
// own, so everything it needs to know about itself is here.
namespace corvane::identity {

inline constexpr char kProductName[] = "Corvane Dialer";
// The installed program's file name, as its manual page and usage text name it.
inline constexpr char kExecutableName[] = "corvane-dialer";
// The provider's domain (corvane.cloud) reversed, plus ".dialer". It also names
// the per-user data directory, which is what keeps the page's saved login.
inline constexpr char kApplicationId[] = "cloud.corvane.dialer";

// Our page is every URI of kPageOrigin (see is_own_page in policy.h, the one
// check that the window, the permissions and the page's channels all use).
inline constexpr char kPageScheme[] = "corvane";
inline constexpr char kPageOrigin[] = "corvane://localhost";
// Start address of the web view.
inline constexpr char kPageRoot[] = "corvane://localhost/";

inline constexpr int kWindowWidth = 380;
inline constexpr int kWindowHeight = 650;
inline constexpr int kWindowMinWidth = 360;
inline constexpr int kWindowMinHeight = 600;

}  // namespace corvane::identity
