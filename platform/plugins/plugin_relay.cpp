/*
 * Finds the `unity` program in a short list of places and builds the command that runs it with
 * "mcp". A candidate counts only if its resolved path stays under the root that belongs to the
 * place where it was listed. The command keeps the provider's environment except for three
 * variables, which are set from the given home and, after a check, from the application's
 * environment. If no program qualifies there is no command, while a session variable that fails
 * its check is merely left out.
 */
#include "platform/plugins/plugin_relay.hpp"

#include <sys/stat.h>

#include <string>

#include "libs/core/text/unicode.hpp"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

// Whether `path` is `root` or lies below it, compared by whole components.
bool lies_under(const fs::path& path, const fs::path& root) {
  // With the root /opt/tool, the path /opt/tool/bin passes and /opt/toolbox fails, although its
  // text starts the same. A path that ends before the root does fails too.
  auto inner = path.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++inner) {
    if (part->empty()) continue;  // a trailing separator
    if (inner == path.end() || *inner != *part) return false;
  }
  return true;
}

bool executable_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // One execute bit of the three is enough. Folders carry such bits as well, so the test for a
  // regular file is needed. Links are followed by stat.
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The root follows from where the candidate is listed, not from where it leads. A link in the home
// folder that points to /usr/bin is thus measured against the home folder and refused.
const fs::path& allowed_root(const fs::path& written, const fs::path& home, const UnityCliPlaces& places) {
  if (lies_under(written, home)) return home;
  if (lies_under(written, places.linuxbrew_root)) return places.linuxbrew_root;
  return places.system_root;
}

// The first entry wins if a name occurs twice.
std::optional<std::string> value_of(const std::vector<pty::EnvironmentEntry>& environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> linux_unity_cli_candidate(const fs::path& home, const UnityCliPlaces& places) {
  std::error_code error;
  // Candidates are compared in resolved form, so the home folder must be resolved as well. If it
  // were reached through a link, its own files would seem to lie outside it.
  const fs::path canonical_home = fs::canonical(home, error);
  if (error) return std::nullopt;
  std::vector<fs::path> candidates = {canonical_home / ".local/bin/unity"};
  candidates.insert(candidates.end(), places.system_candidates.begin(), places.system_candidates.end());
  for (const fs::path& written : candidates) {
    const fs::path resolved = fs::canonical(written, error);
    // A place that does not exist is passed over and the next one tried. The home folder comes
    // first, so its copy wins over the system's.
    if (error) continue;
    if (!lies_under(resolved, allowed_root(written, canonical_home, places))) continue;
    if (executable_file(resolved)) return resolved;
  }
  return std::nullopt;
}

bool passable_runtime_dir(std::string_view value) {
  std::error_code error;
  // A missing folder or a failed lookup gives false through the error code instead of an
  // exception.
  return value.starts_with('/') && fs::is_directory(fs::path(value), error);
}

bool passable_bus_address(std::string_view value) {
  return core::is_valid_utf8(value) && value.size() >= kMinBusAddressBytes && value.size() <= kMaxBusAddressBytes &&
         value.starts_with("unix:path=/") && !core::has_control(value);
}

std::optional<pty::ProcessCommand> unity_relay_command(
    const fs::path& home, std::vector<pty::EnvironmentEntry> provider_environment,
    const std::vector<pty::EnvironmentEntry>& application_environment, const UnityCliPlaces& places) {
  const auto program = linux_unity_cli_candidate(home, places);
  if (!program || !executable_file(*program)) return std::nullopt;
  // These three are the relay's own: set here, or left out.
  std::erase_if(provider_environment, [](const pty::EnvironmentEntry& entry) {
    return entry.first == "HOME" || entry.first == "XDG_RUNTIME_DIR" || entry.first == "DBUS_SESSION_BUS_ADDRESS";
  });
  // The home folder goes in as the caller wrote it. The resolved form serves only the search
  // above.
  provider_environment.emplace_back("HOME", home.native());
  // Read from the application's environment: a value in the provider's was erased above and does
  // not come back, even if this one is absent or fails its check.
  const auto runtime = value_of(application_environment, "XDG_RUNTIME_DIR");
  if (runtime && passable_runtime_dir(*runtime)) provider_environment.emplace_back("XDG_RUNTIME_DIR", *runtime);
  const auto bus = value_of(application_environment, "DBUS_SESSION_BUS_ADDRESS");
  if (bus && passable_bus_address(*bus)) provider_environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", *bus);
  return pty::ProcessCommand{.program = program->native(),
                             .arguments = {"mcp"},
                             .working_directory = home.native(),
                             .environment = std::move(provider_environment)};
}

}  // namespace vz::platform
