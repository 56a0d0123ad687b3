/*
 * Works out how a terminal's environment must differ from the application's when the application
 * runs from an AppImage. The facts are gathered first, so the rest works on plain values; the
 * mount root is then taken from them, and each variable that belongs to the bundle or points into
 * the mount gets an overlay entry. Outside an AppImage the overlay stays empty and only the
 * application's own overrides are listed for removal.
 */
#include "platform/terminals/inherited_terminal_environment.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "platform/desktop/desktop_session.hpp"

namespace vz::platform {
namespace {

constexpr std::array<std::string_view, 4> kBundleVariables = {"APPDIR", "APPIMAGE", "ARGV0", "OWD"};

// `entry` is `root` or lies below it, compared by whole components.
bool inside(std::string_view entry, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!entry.starts_with(root)) return false;
  // The character after the root must be a slash: with root "/tmp/app", "/tmp/app/bin" is inside
  // but "/tmp/apple" is not. A root of "/" has already used up that slash, hence its own test.
  return entry.size() == root.size() || entry[root.size()] == '/' || root == "/";
}

// Empty entries are kept: "a::b" gives three and an empty value gives one. The results are views
// into `value`, which must outlive them.
std::vector<std::string_view> split_entries(std::string_view value) {
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    const std::size_t colon = value.find(':', start);
    entries.push_back(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return entries;
    start = colon + 1;
  }
}

}  // namespace

EnvironmentFacts EnvironmentFacts::of_process(std::vector<std::string> own_overrides) {
  EnvironmentFacts facts;
  facts.environment = pty::current_process_environment();
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) facts.executable = executable;
  if (const char* appdir = std::getenv("APPDIR")) facts.appdir = appdir;
  facts.own_overrides = std::move(own_overrides);
  return facts;
}

std::optional<std::string> appimage_mount_root(const EnvironmentFacts& facts) {
  if (!facts.appdir) return std::nullopt;
  if (!platform::desktop_session::runs_from_appimage(facts.executable, facts.appdir->c_str())) return std::nullopt;
  return facts.appdir;
}

std::optional<std::string> host_value(std::string_view value, std::string_view root) {
  std::string kept;
  bool any = false;
  for (std::string_view entry : split_entries(value)) {
    // With root "/m", "/m/bin::/usr/bin" becomes "/usr/bin". When nothing is left the result is
    // nullopt, not an empty string.
    if (entry.empty() || inside(entry, root)) continue;
    if (any) kept += ':';
    kept += entry;
    any = true;
  }
  if (!any) return std::nullopt;
  return kept;
}

pty::InheritedEnvironment terminal_inherited_environment(const EnvironmentFacts& facts) {
  pty::InheritedEnvironment out;
  if (const std::optional<std::string> root = appimage_mount_root(facts)) {
    for (const auto& [name, value] : facts.environment) {
      if (std::find(kBundleVariables.begin(), kBundleVariables.end(), name) != kBundleVariables.end()) {
        out.overlay.emplace_back(name, std::nullopt);
        continue;
      }
      const auto entries = split_entries(value);
      const bool points_inside =
          std::any_of(entries.begin(), entries.end(), [&](std::string_view entry) { return inside(entry, *root); });
      // A variable with no entry inside the mount is left out of the overlay, so its value, empty
      // entries included, is not rewritten.
      if (points_inside) out.overlay.emplace_back(name, host_value(value, *root));
    }
  }
  out.removed = facts.own_overrides;
  return out;
}

}  // namespace vz::platform
