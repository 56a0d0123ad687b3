#include "agents/process/provider_directory.hpp"
#include "libs/core/try.hpp"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
constexpr auto kInvalidFolder = ProviderProcessError::InvalidLaunch;

bool acceptable_text(const fs::path& path) {
  const std::string& text = path.native();
  return !text.empty() && text.size() <= kMaxProviderPathBytes && text.front() == '/';
}

std::expected<fs::path, ProviderProcessError> canonical_directory(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(kInvalidFolder);
  const auto status = fs::status(canonical, error);
  if (error || !fs::is_directory(status) || canonical.native().size() > kMaxProviderPathBytes) {
    return std::unexpected(kInvalidFolder);
  }
  return canonical;
}

}  // namespace

bool is_filesystem_root(const fs::path& path) { return path.is_absolute() && path.relative_path().empty(); }

std::expected<void, ProviderProcessError> ensure_no_link_like_components(const fs::path& path) {
  fs::path prefix;
  for (const fs::path& component : path) {
    prefix /= component;
    if (component.empty() || component == prefix.root_path() || component == "." || component == "..") continue;
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::unexpected(kInvalidFolder);
  }
  return {};
}

std::expected<fs::path, ProviderProcessError> canonical_provider_directory(const fs::path& path) {
  if (!acceptable_text(path) || path.native().find('\0') != std::string::npos) return std::unexpected(kInvalidFolder);
  if (is_filesystem_root(path)) return std::unexpected(kInvalidFolder);
  VZ_TRY(ensure_no_link_like_components(path));
  auto canonical = canonical_directory(path);
  if (!canonical) return canonical;
  if (is_filesystem_root(*canonical) || !ensure_no_link_like_components(*canonical))
    return std::unexpected(kInvalidFolder);
  return canonical;
}

bool same_path(const fs::path& a, const fs::path& b) { return std::ranges::equal(a, b); }

bool strictly_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

std::expected<ProviderWorkingDirectory, ProviderProcessError> ProviderWorkingDirectory::try_from_backend_path(
    const fs::path& path) {
  if (!acceptable_text(path)) return std::unexpected(kInvalidFolder);
  auto canonical = VZ_TRY(canonical_directory(path));
  return ProviderWorkingDirectory(std::move(canonical), NativePlacement{});
}

std::expected<ProviderWorkingDirectory, ProviderProcessError> ProviderWorkingDirectory::try_from_app_owned_path(
    const fs::path& root, const fs::path& path) {
  auto canonical_root = VZ_TRY(canonical_provider_directory(root));
  auto canonical = VZ_TRY(canonical_provider_directory(path));
  if (!strictly_below(canonical, canonical_root)) return std::unexpected(kInvalidFolder);
  return ProviderWorkingDirectory(std::move(canonical), NativePlacement{});
}

ProviderWorkingDirectory ProviderWorkingDirectory::wsl(fs::path folder, WslProviderPlacement placement) {
  return ProviderWorkingDirectory(std::move(folder), std::move(placement));
}

ProviderWorkingDirectory ProviderWorkingDirectory::ssh(fs::path folder, SshPlacement placement) {
  return ProviderWorkingDirectory(std::move(folder), std::move(placement));
}

}  // namespace vz::agents
