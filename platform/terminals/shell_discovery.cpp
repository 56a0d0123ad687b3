/*
 * Turns an ordered list of candidate paths into descriptors of the shells that exist here. The
 * constructors fill the list once, with the SHELL value ahead of the fixed paths, and each query
 * walks it again against the file system. A query therefore sees shells installed or removed since
 * the last one.
 */
#include "platform/terminals/shell_discovery.hpp"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "libs/core/text/unicode.hpp"

namespace vz::platform {
namespace {

std::vector<std::string> default_fixed_candidates() { return {"/bin/zsh", "/bin/bash", "/usr/bin/bash", "/bin/sh"}; }

std::optional<std::string> shell_from_environment() {
  const char* value = std::getenv("SHELL");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Name and id both come from the stem of the resolved file, not of the candidate: a file
// Fish.Shell gives the name "Fish" and the id "linux-fish".
ShellDescriptor describe(const std::filesystem::path& canonical) {
  std::string stem = canonical.stem().string();
  // Checked before the name is lower-cased and shown, since a file name on Linux may be any bytes.
  std::string name = stem.empty() || !core::is_valid_utf8(stem) ? std::string("Shell") : stem;
  return ShellDescriptor{
      .id = "linux-" + core::to_lower_full(name),
      .name = name,
      .executable = canonical.string(),
      .is_default = false,
  };
}

}  // namespace

NativeShellDiscovery::NativeShellDiscovery()
    : NativeShellDiscovery(shell_from_environment(), default_fixed_candidates()) {}

NativeShellDiscovery::NativeShellDiscovery(std::optional<std::string> shell_variable,
                                           std::vector<std::string> fixed_candidates) {
  if (shell_variable) candidates_.push_back(std::move(*shell_variable));
  for (auto& candidate : fixed_candidates) candidates_.push_back(std::move(candidate));
}

std::expected<std::vector<ShellDescriptor>, core::PlatformError> NativeShellDiscovery::native_shells() const {
  std::vector<ShellDescriptor> shells;
  std::set<std::filesystem::path> seen;
  for (const auto& candidate : candidates_) {
    std::error_code ec;
    // A relative SHELL would be resolved against whatever folder the program
    // was started in, so a file there could pass for the user's shell.
    if (candidate.empty() || candidate.front() != '/') continue;
    std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
    // Missing files, broken links and folders are passed over without failing the whole query.
    if (ec || !std::filesystem::is_regular_file(canonical, ec) || ec) continue;
    // On a system where /bin links to /usr/bin, /bin/bash and /usr/bin/bash resolve to one file;
    // the earlier candidate keeps its place.
    if (!seen.insert(canonical).second) continue;
    shells.push_back(describe(canonical));
  }
  if (shells.empty()) return std::unexpected(core::PlatformError::Unavailable);
  return shells;
}

}  // namespace vz::platform
