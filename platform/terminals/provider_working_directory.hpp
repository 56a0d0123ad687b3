#pragma once

// A folder in which the application starts an agent program: one that the
// application owns (it lies inside the application data folder) or, later,
// one that a backend names. Only the application-owned form exists so far.

#include <filesystem>
#include <optional>

namespace vz::platform {

class ProviderWorkingDirectory {
 public:
  // Both folders are canonicalized (each must exist and be a folder); the
  // folder is accepted when its canonical path lies strictly inside the
  // canonical root, compared component by component. Blocks on the file
  // system briefly; any thread.
  static std::optional<ProviderWorkingDirectory> try_from_app_owned_path(const std::filesystem::path& owned_root,
                                                                         const std::filesystem::path& folder);

  // The canonical folder.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ProviderWorkingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Whether `folder` lies strictly inside `root` (both in the same form),
// component by component: never the root itself.
bool strictly_inside(const std::filesystem::path& folder, const std::filesystem::path& root);

}  // namespace vz::platform
