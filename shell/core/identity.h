#pragma once

// Fixed identity of the application. The shell reads no configuration of its
// own, so everything it needs to know about itself is here.
namespace corvane::identity {

inline constexpr char kProductName[] = "Corvane Dialer";
inline constexpr char kVersion[] = "1.0.0";
inline constexpr char kPackageName[] = "corvane-desktop";
// The provider's domain (corvane.cloud) reversed, plus ".dialer". It also names
// the per-user data directory, which is what keeps the page's saved login.
inline constexpr char kApplicationId[] = "cloud.corvane.dialer";

inline constexpr char kPageScheme[] = "corvane";
inline constexpr char kPageHost[] = "localhost";
// Start address of the web view, and the prefix every page URI of ours has.
inline constexpr char kPageRoot[] = "corvane://localhost/";

inline constexpr int kWindowWidth = 380;
inline constexpr int kWindowHeight = 650;
inline constexpr int kWindowMinWidth = 360;
inline constexpr int kWindowMinHeight = 600;

}  // namespace corvane::identity
