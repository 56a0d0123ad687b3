#include "agents/mind/place_resolution.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents::places {
namespace {

namespace fs = std::filesystem;
using Error = AgentPlacesError;

// The normal components of a path ("/", "." and ".." left out).
std::vector<std::string> normal_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.find_first_not_of('/') == std::string::npos || text == "." || text == "..") continue;
    out.push_back(text);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

// Whether `parts` holds `run` as consecutive components, ignoring ASCII case.
bool holds_run(const std::vector<std::string>& parts, std::initializer_list<std::string_view> run) {
  if (run.size() == 0 || parts.size() < run.size()) return false;
  for (std::size_t start = 0; start + run.size() <= parts.size(); ++start) {
    std::size_t i = 0;
    for (std::string_view name : run) {
      if (parts[start + i] != name) break;
      ++i;
    }
    if (i == run.size()) return true;
  }
  return false;
}

bool starts_with_components(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

enum class EntryKind : std::uint8_t { Missing, Unexaminable, Directory, Other };

EntryKind examine_following(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? EntryKind::Missing : EntryKind::Unexaminable;
  return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::Other;
}

std::optional<fs::path> canonical_of(const fs::path& path, bool& missing) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  missing = error == std::errc::no_such_file_or_directory;
  if (error) return std::nullopt;
  return canonical;
}

bool valid_grant_text(std::string_view text) {
  if (text.empty() || text.size() > 4'096 || text.front() != '/') return false;
  if (!core::is_valid_utf8(text) || core::trim_white_space(text) != text) return false;
  bool clean = true;
  core::for_each_scalar(text, [&](char32_t c) { clean = clean && c >= 0x20 && !(c >= 0x7f && c <= 0x9f); });
  return clean && valid_native_path(text) && !is_filesystem_root(fs::path(text));
}

// The home's own checks (a usable path, no links on the way, an existing
// folder), on the home as given or canonical.
std::optional<Error> check_home(const fs::path& home) {
  if (!valid_native_path(home.native()) || is_filesystem_root(home)) return Error::InvalidHome;
  switch (ensure_no_link_like_components(home)) {
    case LinkCheck::Missing:
    case LinkCheck::Unexaminable:
      return Error::HomeUnavailable;
    case LinkCheck::Link:
      return Error::HomeLinked;
    case LinkCheck::NoLink:
      break;
  }
  switch (examine_following(home)) {
    case EntryKind::Missing:
    case EntryKind::Unexaminable:
      return Error::HomeUnavailable;
    case EntryKind::Other:
      return Error::HomeNotDirectory;
    case EntryKind::Directory:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(AgentPlacesError error) {
  constexpr std::array<std::string_view, 10> kNames{
      "InvalidHome",  "HomeUnavailable",  "HomeNotDirectory",  "HomeLinked",   "TooManyPlaces",
      "InvalidPlace", "PlaceUnavailable", "PlaceNotDirectory", "PlaceRefused", "DuplicatePlace"};
  return kNames[static_cast<std::size_t>(error)];
}

bool valid_native_path(std::string_view text) {
  return !text.empty() && text.size() <= 4'096 && text.front() == '/' && text.find('\0') == std::string_view::npos;
}

bool is_filesystem_root(const fs::path& path) {
  return path.native().starts_with("/") && normal_components(path).empty() &&
         std::ranges::none_of(path, [](const fs::path& part) { return part == ".."; });
}

LinkCheck ensure_no_link_like_components(const fs::path& path) {
  fs::path built;
  for (const fs::path& part : path) {
    built /= part;
    const std::string text = part.string();
    if (text.find_first_not_of('/') == std::string::npos || text == "." || text == "..") continue;
    struct stat st {};
    if (::lstat(built.c_str(), &st) != 0) return errno == ENOENT ? LinkCheck::Missing : LinkCheck::Unexaminable;
    if (S_ISLNK(st.st_mode)) return LinkCheck::Link;
  }
  return LinkCheck::NoLink;
}

bool grant_intersects_agent_home(const fs::path& place, const fs::path& home) {
  const std::vector<std::string> a = normal_components(place);
  const std::vector<std::string> b = normal_components(home);
  if (a == b) return false;
  return starts_with_components(a, b) || starts_with_components(b, a);
}

bool is_sensitive_directory(const fs::path& path, const fs::path& app_data) {
  std::vector<std::string> parts = normal_components(path);
  if (parts.empty()) return true;
  // Where the application keeps its own data (accounts, the terminal host's
  // token): neither inside nor around it.
  if (!app_data.empty()) {
    const std::vector<std::string> data = normal_components(app_data);
    if (!data.empty() && (starts_with_components(parts, data) || starts_with_components(data, parts))) return true;
  }
  for (std::string& part : parts) part = ascii_lower(part);
  constexpr std::array<std::string_view, 10> kAnywhere{
      ".ssh", ".aws", ".pki", ".kube", ".azure", ".gnupg", ".docker", ".password-store", "library", "appdata"};
  // The sign-ins of the agent programs and of the GitHub CLI, and the
  // desktop keyring.
  constexpr std::array<std::string_view, 3> kSignIns{".claude", ".codex", ".gemini"};
  for (const std::string& part : parts) {
    if (std::ranges::find(kAnywhere, part) != kAnywhere.end()) return true;
    if (std::ranges::find(kSignIns, part) != kSignIns.end()) return true;
  }
  if (holds_run(parts, {".config", "gh"}) || holds_run(parts, {".local", "share", "keyrings"})) return true;
  constexpr std::array<std::string_view, 8> kSystem{"dev", "etc", "run", "sys", "boot", "root", "proc", "system"};
  if (std::ranges::find(kSystem, parts[0]) != kSystem.end()) return true;
  return parts[0] == "private" && parts.size() > 1 && parts[1] == "etc";
}

namespace {

// Why the folder at `path` is refused (a link on the way to it, not a
// directory, not examinable); `missing` tells a folder that is not there.
std::optional<AgentPlacesError> folder_refusal(const fs::path& path, bool& missing) {
  missing = false;
  switch (ensure_no_link_like_components(path)) {
    case LinkCheck::Missing:
      missing = true;
      return std::nullopt;
    case LinkCheck::Unexaminable:
      return Error::PlaceUnavailable;
    case LinkCheck::Link:
      return Error::PlaceRefused;
    case LinkCheck::NoLink:
      break;
  }
  switch (examine_following(path)) {
    case EntryKind::Missing:
      missing = true;
      return std::nullopt;
    case EntryKind::Unexaminable:
      return Error::PlaceUnavailable;
    case EntryKind::Other:
      return Error::PlaceNotDirectory;
    case EntryKind::Directory:
      break;
  }
  return std::nullopt;
}

// A granted folder's canonical path, after the checks of what was written
// and of where it leads; nothing when it is missing, as a missing folder is
// left out rather than refused (unless it went between the two checks).
std::expected<std::optional<fs::path>, AgentPlacesError> canonical_grant(const std::string& grant) {
  if (!valid_grant_text(grant)) return std::unexpected(Error::InvalidPlace);
  const fs::path written(grant);
  bool missing = false;
  if (auto refused = folder_refusal(written, missing)) return std::unexpected(*refused);
  if (missing) return std::optional<fs::path>();
  auto place = canonical_of(written, missing);
  if (!place) {
    if (missing) return std::optional<fs::path>();
    return std::unexpected(Error::PlaceUnavailable);
  }
  if (!valid_native_path(place->native()) || is_filesystem_root(*place)) return std::unexpected(Error::InvalidPlace);
  if (auto refused = folder_refusal(*place, missing)) return std::unexpected(*refused);
  if (missing) return std::unexpected(Error::PlaceUnavailable);
  return place;
}

}  // namespace

std::expected<ResolvedAgentPlaces, AgentPlacesError> resolve_agent_places(const fs::path& home,
                                                                          const std::vector<std::string>& grants,
                                                                          const fs::path& app_data) {
  if (grants.size() > kMaxPlaceGrants) return std::unexpected(Error::TooManyPlaces);
  if (auto refused = check_home(home)) return std::unexpected(*refused);
  bool missing = false;
  auto canonical_home = canonical_of(home, missing);
  if (!canonical_home) return std::unexpected(Error::HomeUnavailable);
  if (auto refused = check_home(*canonical_home)) return std::unexpected(*refused);

  ResolvedAgentPlaces resolved{*canonical_home, {}, {}};
  const std::vector<std::string> home_parts = normal_components(*canonical_home);
  for (const std::string& grant : grants) {
    auto place = VZ_TRY(canonical_grant(grant));
    if (!place) continue;
    const std::vector<std::string> parts = normal_components(*place);
    // The home itself is a duplicate, not a refusal, though it lies in the
    // application's data folder.
    if (parts == home_parts) return std::unexpected(Error::DuplicatePlace);
    if (grant_intersects_agent_home(*place, *canonical_home) || is_sensitive_directory(*place, app_data)) {
      return std::unexpected(Error::PlaceRefused);
    }
    if (std::ranges::any_of(resolved.folders,
                            [&](const fs::path& earlier) { return normal_components(earlier) == parts; })) {
      return std::unexpected(Error::DuplicatePlace);
    }
    resolved.folders.push_back(*place);
    resolved.grant_texts.push_back(grant);
  }
  return resolved;
}

}  // namespace vz::agents::places
