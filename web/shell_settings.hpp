#pragma once

#include <string_view>

// Settings of the build that the generated shell context carries. They are
// constants of this source tree; a packaged build that ships under the
// maker's own hosts and update key changes them here.
namespace vz::web::settings {

// Reverse-domain application identifier; also the GTK application ID, the
// GLib program name and the name of the application data folder.
inline constexpr std::string_view kApplicationIdentifier = "com.velmora.zenth";

// The scheme of the application origin ("velmora://localhost").
inline constexpr std::string_view kAppScheme = "velmora";

// Origins that the front end may connect to besides its own.
inline constexpr std::string_view kServiceApiWebSocketOrigin = "wss://api.velmorazenth.com";
inline constexpr std::string_view kCrashReportIngestOrigin = "https://crash.velmorazenth.com";
inline constexpr std::string_view kProductAnalyticsOrigin = "https://analytics.velmorazenth.com";

// The maker's release server: the feed, the versioned installers and the
// manual download page live there, and a download from any other address
// is refused.
inline constexpr std::string_view kReleaseHost = "downloads.velmorazenth.com";

inline constexpr std::string_view kReleaseFeedUrl =
    "https://downloads.velmorazenth.com/velmora-zenth/latest/linux/latest.json";

// The minisign public key that every downloaded update must be signed with.
// No signing key exists for this one: until a release build sets the maker's
// key, no download can pass the signature check.
inline constexpr std::string_view kUpdaterPublicKey = "RWSl6G/9bouZdlGQsHpjbKvG2BrUFNW0q4RcfSFQ0mAKM0fM3H2Sul61";

// The Discord application whose rich presence shows what the user works on
// (17 to 20 digits). This build has none, so presence reports that it needs
// configuration and never connects.
inline constexpr std::string_view kDiscordApplicationId = "";
// The product web site that the presence activity's button opens.
inline constexpr std::string_view kProductWebSite = "https://velmorazenth.com";

inline constexpr std::string_view kPackageAuthors = "Velmora";
inline constexpr std::string_view kPackageDescription = "A desktop workspace for software builders.";

}  // namespace vz::web::settings
