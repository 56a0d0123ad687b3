#pragma once

// Where a provider process runs: a validated folder and its placement (this
// machine, a WSL distribution, or an SSH workspace), and the folder checks
// that launch descriptions use for extra folders and application-owned
// homes. The checks read the file system (metadata, links, canonical forms):
// run them on the blocking pool.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agents/process/provider_process_error.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::agents {

inline constexpr std::size_t kMaxProviderPathBytes = 4096;

// A workspace on another machine, as the SSH layer describes it: it turns a
// provider program's own arguments into the ssh client's argument list and
// gives that client's environment.
class SshProviderTarget {
 public:
  virtual ~SshProviderTarget() = default;
  virtual std::expected<std::vector<std::string>, ProviderProcessError> provider_arguments(
      std::string_view program, const std::vector<std::string>& arguments) const = 0;
  virtual std::expected<std::vector<pty::EnvironmentEntry>, ProviderProcessError> environment() const = 0;
};

struct NativePlacement {};
struct WslProviderPlacement {
  std::string distribution;
  std::string linux_path;
};
struct SshPlacement {
  std::shared_ptr<const SshProviderTarget> workspace;
};
using ProviderPlacement = std::variant<NativePlacement, WslProviderPlacement, SshPlacement>;

class ProviderWorkingDirectory {
 public:
  // A folder given by the user or another service; links in it are followed.
  static std::expected<ProviderWorkingDirectory, ProviderProcessError> try_from_backend_path(
      const std::filesystem::path& path);
  // A folder strictly inside an application-owned root, reached without any
  // symbolic link.
  static std::expected<ProviderWorkingDirectory, ProviderProcessError> try_from_app_owned_path(
      const std::filesystem::path& root, const std::filesystem::path& path);
  static ProviderWorkingDirectory wsl(std::filesystem::path folder, WslProviderPlacement placement);
  static ProviderWorkingDirectory ssh(std::filesystem::path folder, SshPlacement placement);

  const std::filesystem::path& path() const { return path_; }
  const ProviderPlacement& placement() const { return placement_; }
  bool is_native() const { return std::holds_alternative<NativePlacement>(placement_); }

 private:
  ProviderWorkingDirectory(std::filesystem::path path, ProviderPlacement placement)
      : path_(std::move(path)), placement_(std::move(placement)) {}
  std::filesystem::path path_;
  ProviderPlacement placement_;
};

// True for "/" and "//": absolute with nothing after the root.
bool is_filesystem_root(const std::filesystem::path& path);

// InvalidLaunch when any prefix of the path, up to a normal component, is a
// symbolic link or cannot be examined.
std::expected<void, ProviderProcessError> ensure_no_link_like_components(const std::filesystem::path& path);

// The canonical form of an existing folder reached without links, never a
// root. Used for extra folders and for folders the application owns.
std::expected<std::filesystem::path, ProviderProcessError> canonical_provider_directory(
    const std::filesystem::path& path);

// Component-wise equality and strict containment.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace vz::agents
