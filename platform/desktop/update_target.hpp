#pragma once

// Which update artifact fits this build, for the in-app updater.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vz::platform {

// The product's reverse-domain application identifier; a macOS build updates
// itself only under it.
inline constexpr std::string_view kApplicationIdentifier = "com.velmora.zenth";

// How the running build was packaged.
enum class BundleKind : std::uint8_t { Deb, Rpm, AppImage, Nsis, App };

// Three static texts: `os` "linux", "macos" or "windows"; `arch` "x86_64" or
// "aarch64"; `installer` "deb", "rpm", "appimage", "app" or "nsis".
struct UpdateTarget {
  std::string_view os;
  std::string_view arch;
  std::string_view installer;

  bool operator==(const UpdateTarget&) const = default;

  // Only the supported combinations resolve: Linux deb/rpm/AppImage, macOS
  // app, Windows nsis on x86_64; the arch must be exactly "x86_64" or
  // "aarch64". Everything else, and an absent bundle kind, is nullopt.
  static std::optional<UpdateTarget> resolve(std::string_view os, std::string_view arch,
                                             std::optional<BundleKind> bundle);
  // As `resolve`; a macOS build also needs the product's identifier, the flag
  // false and an executable at .../<name>.app/Contents/MacOS/velmora-zenth-desktop.
  static std::optional<UpdateTarget> resolve_for_build(std::string_view os, std::string_view arch,
                                                       std::optional<BundleKind> bundle,
                                                       std::string_view application_identifier, bool flag,
                                                       const std::filesystem::path& executable);

  // The artifact name an update to `version` must have.
  static std::string file(const UpdateTarget& target, std::string_view version);
  // The name offered for a manual download.
  static std::string manual_file(const UpdateTarget& target);
};

// How this build was packaged, recorded at build time (VZ_BUNDLE_KIND);
// nullopt for a build that was not packaged.
std::optional<BundleKind> build_bundle_kind();

// The target of the running build (linux, x86_64, this build's bundle kind).
std::optional<UpdateTarget> native_update_target(std::string_view application_identifier);

}  // namespace vz::platform
