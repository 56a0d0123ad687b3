/*
 * Puts the build's constants and settings together into one ShellContext. build_shell_context runs
 * once through windows, policies, packaging, plugins, version, assets and command authority, and
 * the first malformed value ends it with a ContextError, so a caller never gets a half-filled
 * context. Both policies come from one function and differ only in the extra connect-src origins.
 * The parsing helpers accept a text completely or not at all.
 */
#include "web/shell_context.hpp"

#include <array>
#include <charconv>

#include "web/shell_settings.hpp"

namespace vz::web {
namespace {

constexpr std::string_view kProductName = "Velmora Zenth";
constexpr std::string_view kVersion = "0.3.4";
constexpr std::string_view kDevelopmentServer = "http://localhost:1420";

bool is_digits(std::string_view text) {
  // The test for empty text is needed because find_first_not_of returns npos for it too, which
  // would count as "all digits".
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "0" passes but "01" does not, since a leading zero is refused. A number too large for 64 bits,
// such as 18446744073709551616, makes from_chars report an error and is refused, not wrapped
// around.
std::optional<std::uint64_t> version_number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier_list(std::string_view text) {
  if (text.empty()) return false;
  std::size_t at = 0;
  // The loop also runs with at equal to the size, so that the empty part after a final dot is
  // seen: "rc.1" is accepted, "rc." and "a..b" are not.
  while (at <= text.size()) {
    std::size_t end = text.find('.', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    if (part.empty() || part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos) {
      return false;
    }
    at = end + 1;
  }
  return true;
}

// "http://host[:port][/path]" with a trailing slash added to a bare origin.
// Only debug builds have a development server to point at.
[[maybe_unused]] std::optional<std::string> normalize_http_url(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("http://"))
    rest = text.substr(7);
  else if (text.starts_with("https://"))
    rest = text.substr(8);
  else
    return std::nullopt;
  // Without a slash path_at is npos, and substr then takes the whole rest; the missing colon below
  // works the same way. "localhost:1420" splits into the host "localhost" and the port "1420".
  const std::size_t path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  const std::size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  // Only lower-case letters, digits, "." and "-" pass, so user names, bracketed IPv6 addresses and
  // a query directly after the host are all refused.
  if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string_view::npos) {
    return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    auto number = version_number(port);
    // version_number already refuses an empty port and one with a leading zero, so "localhost:"
    // and "localhost:080" fail; the range check leaves 1 to 65535.
    if (!number || *number == 0 || *number > 65535) return std::nullopt;
  }
  std::string out(text);
  if (path_at == std::string_view::npos) out += '/';
  return out;
}

WindowConfig main_window() {
  WindowConfig window;
  // Has to stay equal to the label main_window_authority writes into its grants, because
  // CommandAuthority::admits compares the two exactly.
  window.label = "main";
  window.create_at_start = false;
  window.page = "index.html";
  window.title = "Velmora";
  // Width and height may not be below the minimum sizes set next, or build_shell_context reports
  // InvalidWindow.
  window.width = 1320;
  window.height = 820;
  window.min_width = 640;
  window.min_height = 300;
  window.decorations = false;
  window.background = Rgba{10, 10, 10, 255};
  return window;
}

// The given origins go between the fixed connect-src sources and those from the settings; an empty
// span gives the production text. Each origin is appended as it stands, so it must contain neither
// a blank nor ";", which would start a new source or directive.
std::string policy(std::span<const std::string_view> development_origins) {
  std::string text = "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost";
  for (std::string_view origin : development_origins) text.append(" ").append(origin);
  for (std::string_view origin :
       {settings::kServiceApiWebSocketOrigin, settings::kCrashReportIngestOrigin, settings::kProductAnalyticsOrigin}) {
    text.append(" ").append(origin);
  }
  // The leading "; " closes connect-src, so every connect-src source has to be appended before
  // this point.
  text.append(
      "; img-src 'self' asset: http://asset.localhost data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
      "font-src 'self'; frame-src blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
  return text;
}

core::Json updater_plugin() {
  return core::Json{{"updater", core::Json{{"endpoints", core::Json::array({std::string(settings::kReleaseFeedUrl)})},
                                           {"pubkey", std::string(settings::kUpdaterPublicKey)}}}};
}

PackagingConfig packaging() {
  return PackagingConfig{
      .active = true,
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
      .external_programs = {"binaries/velmora-tickets", "binaries/velmora-pty-host"},
      .rpm_release = "1",
      .minimum_macos_version = "10.13",
      .minimum_ios_version = "14.0",
  };
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata is cut off first because it may itself contain "-": "1.0.0+a-b" would otherwise
  // be split inside its build part. From "1.0.0-rc.1+b-7" this takes "b-7", the next step takes
  // "rc.1", and "1.0.0" is left for the numbers.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!is_identifier_list(version.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifier, so "1.0.0-a-b" has the
  // pre-release "a-b".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!is_identifier_list(version.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = version_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

// The pointer leads into the context's own window list, so it must not be kept once that list
// changes or the context is gone. Null means that no window has the label.
const WindowConfig* ShellContext::window(std::string_view label) const {
  for (const WindowConfig& config : windows) {
    if (config.label == label) return &config;
  }
  return nullptr;
}

// Has no trailing slash, the form AssetServerOptions::origin asks for.
std::string ShellContext::app_origin() const { return std::string(settings::kAppScheme) + "://localhost"; }

std::string_view code(ContextError error) {
  switch (error) {
    case ContextError::InvalidDevelopmentUrl:
      return "invalid_development_url";
    case ContextError::InvalidVersion:
      return "invalid_version";
    case ContextError::InvalidWindow:
      return "invalid_window";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator is not handled; message() is built the same way.
  return "invalid_window";
}

std::string_view message(ContextError error) {
  switch (error) {
    case ContextError::InvalidDevelopmentUrl:
      return "The development server address of this build does not parse.";
    case ContextError::InvalidVersion:
      return "The version of this build is not a semantic version.";
    case ContextError::InvalidWindow:
      return "A window definition of this build is malformed.";
  }
  return "A window definition of this build is malformed.";
}

std::string production_policy() { return policy({}); }

std::string development_policy() {
  constexpr std::array<std::string_view, 4> kDevelopmentOrigins = {"http://localhost:1420", "ws://localhost:1420",
                                                                   "ws://localhost:1421", "ws://127.0.0.1:8080"};
  // The array is local, which is enough because policy() copies the origins into the string it
  // returns.
  return policy(kDevelopmentOrigins);
}

std::expected<ShellContext, ContextError> build_shell_context(const AssetMapDescriptor& assets,
                                                              std::span<const std::uint8_t> window_icon,
                                                              std::span<const std::string_view> allowed_commands) {
  ShellContext context;
  context.product_name = kProductName;
  context.version = kVersion;
  context.identifier = settings::kApplicationIdentifier;
  context.windows = {main_window()};
  // The main window passes with 1320 x 820 against a minimum of 640 x 300. A window whose size
  // equals its minimum is accepted too.
  for (const WindowConfig& window : context.windows) {
    if (window.label.empty() || window.width < window.min_width || window.height < window.min_height) {
      return std::unexpected(ContextError::InvalidWindow);
    }
  }
  context.security.production_policy = production_policy();
  context.security.script_nonce_placeholder = "__VZ_SCRIPT_NONCE__";
  context.security.style_nonce_placeholder = "__VZ_STYLE_NONCE__";
  context.build.frontend_folder = "../dist";
#ifndef NDEBUG
  // The development server is a debug-build facility only: a release build
  // has neither its address nor its wider policy.
  context.security.development_policy = development_policy();
  context.build.development_url = normalize_http_url(kDevelopmentServer);
  if (!context.build.development_url) return std::unexpected(ContextError::InvalidDevelopmentUrl);
#endif
  context.packaging = packaging();
  context.plugins = updater_plugin();
  // Parses the same constant that context.version holds as text, so the two forms of the version
  // cannot differ.
  auto version = parse_semantic_version(kVersion);
  if (!version) return std::unexpected(ContextError::InvalidVersion);
  context.package = PackageInfo{.name = std::string(kProductName),
                                .version = *version,
                                .authors = std::string(settings::kPackageAuthors),
                                .description = std::string(settings::kPackageDescription),
                                .package_name = "velmora-zenth-desktop"};
  context.default_window_icon = window_icon;
  context.assets = AssetMap(assets);
  // The command names are copied into the authority's map, so it does not depend on the caller's
  // list afterwards.
  context.authority = main_window_authority(allowed_commands);
  return context;
}

}  // namespace vz::web
