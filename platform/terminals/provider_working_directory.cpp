/*
 * Accepts a folder only after both it and the owned root are resolved on disk, so links and ".."
 * are gone before the paths are compared.
 */
#include "platform/terminals/provider_working_directory.hpp"

#include <algorithm>
#include <system_error>

namespace vz::platform {
namespace {

std::optional<std::filesystem::path> canonical_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(folder, error);
  // The error code is tested again because the folder query can itself fail.
  if (error || !std::filesystem::is_directory(canonical, error) || error) return std::nullopt;
  return canonical;
}

}  // namespace

// For root /a/b, folder /a/b/c uses up the root and stops at c, so it is inside; /a/bc stops at b
// against bc, so it is not.
bool strictly_inside(const std::filesystem::path& folder, const std::filesystem::path& root) {
  const auto [in_root, in_folder] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  return in_root == root.end() && in_folder != folder.end();
}

std::optional<ProviderWorkingDirectory> ProviderWorkingDirectory::try_from_app_owned_path(
    const std::filesystem::path& owned_root, const std::filesystem::path& folder) {
  auto root = canonical_folder(owned_root);
  auto canonical = canonical_folder(folder);
  if (!root || !canonical || !strictly_inside(*canonical, *root)) return std::nullopt;
  return ProviderWorkingDirectory(std::move(*canonical));
}

}  // namespace vz::platform
