#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "web/asset_map.hpp"
#include "web/command_authority.hpp"

// The generated shell context: everything the web-view shell is configured
// with, fixed when the program is built. Start-up builds it once, hands it to
// the shell and never changes it; nothing in it comes from disk or from the
// environment.
namespace vz::web {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};

// One window definition. Lengths are logical pixels.
struct WindowConfig {
  std::string label;
  bool create_at_start = false;  // false: the setup step creates it
  std::string page;              // path of the embedded front end
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::optional<std::pair<int, int>> position;  // none: centred on the screen
  bool decorations = true;
  Rgba background;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop = true;
  bool javascript = true;
  bool link_previews = true;
  bool autofill = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool secure_app_scheme = false;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros; nullopt otherwise.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct SecurityConfig {
  std::string production_policy;
  // Only in debug builds: a release build has no development policy at all.
  std::optional<std::string> development_policy;
  std::string script_nonce_placeholder;
  std::string style_nonce_placeholder;
  bool freeze_prototype = false;
  bool add_nonces_and_hashes = true;
  bool asset_protocol_enabled = false;
};

struct BuildConfig {
  std::string frontend_folder;  // relative to the shell's configuration folder
  // Only in debug builds, normalised with a trailing slash.
  std::optional<std::string> development_url;
};

struct PackagingConfig {
  bool active = true;
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;
  std::string rpm_release;
  std::string minimum_macos_version;
  std::string minimum_ios_version;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ShellContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  PackagingConfig packaging;
  core::Json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
  PackageInfo package;
  std::span<const std::uint8_t> default_window_icon;  // 32x32 RGBA, row by row
  AssetMap assets;
  CommandAuthority authority;

  const WindowConfig* window(std::string_view label) const;
  // "<scheme>://localhost", the origin every embedded page is served from.
  std::string app_origin() const;
};

enum class ContextError : std::uint8_t {
  InvalidDevelopmentUrl,
  InvalidVersion,
  InvalidWindow,
};

std::string_view code(ContextError error);
std::string_view message(ContextError error);

// The production policy: ten directives, the shell's command channel and the
// three service origins as the only outside connections.
std::string production_policy();
// The same with the development server's origins; exists in every build so
// that it can be checked, but only a debug build's context carries it.
std::string development_policy();

// Builds the context around an asset map, the default window icon and the
// commands the main window may call (the command catalog's allowed list;
// none: the window can call nothing). Fails only on a malformed built-in
// value. Any thread; pure.
std::expected<ShellContext, ContextError> build_shell_context(const AssetMapDescriptor& assets,
                                                              std::span<const std::uint8_t> window_icon,
                                                              std::span<const std::string_view> allowed_commands = {});

}  // namespace vz::web
