/*
 * Turns a snapshot of environment variables and the account entry into the user's base folders and
 * the application's folders below them. Each base folder goes through base_dir, which asks for the
 * home folder only when its own variable is unusable, and app_dir then appends the identifier. An
 * empty optional passes through every step, so a missing home ends as no folder.
 */
#include "app/shell/path_resolver.hpp"

#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace vz::app::shell {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_of_account() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it knows no limit; 16384 bytes then serve.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when no entry matches and leaves found null, so both are checked.
  // The strings of the entry lie in buffer, hence the copy on return.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

PathEnvironment PathEnvironment::from_process() {
  return PathEnvironment{
      .xdg_data_home = variable("XDG_DATA_HOME"),
      .xdg_config_home = variable("XDG_CONFIG_HOME"),
      .xdg_cache_home = variable("XDG_CACHE_HOME"),
      .home = variable("HOME"),
      .account_home = home_of_account(),
  };
}

std::optional<std::filesystem::path> PathResolver::home_dir() const {
  if (environment_.home && !environment_.home->empty()) return std::filesystem::path(*environment_.home);
  if (environment_.account_home && !environment_.account_home->empty()) {
    return std::filesystem::path(*environment_.account_home);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> PathResolver::base_dir(const std::optional<std::string>& value,
                                                            const char* fallback) const {
  // Looking at the first character rules out empty and relative values together: "" and "data"
  // both fall through to the home folder.
  if (value && value->starts_with('/')) return std::filesystem::path(*value);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

std::optional<std::filesystem::path> PathResolver::data_dir() const {
  return base_dir(environment_.xdg_data_home, ".local/share");
}
std::optional<std::filesystem::path> PathResolver::config_dir() const {
  return base_dir(environment_.xdg_config_home, ".config");
}
std::optional<std::filesystem::path> PathResolver::cache_dir() const {
  return base_dir(environment_.xdg_cache_home, ".cache");
}

std::optional<std::filesystem::path> PathResolver::app_dir(std::optional<std::filesystem::path> base) const {
  if (!base) return std::nullopt;
  return *base / identifier_;
}

std::optional<std::filesystem::path> PathResolver::app_data_dir() const { return app_dir(data_dir()); }
std::optional<std::filesystem::path> PathResolver::app_config_dir() const { return app_dir(config_dir()); }
std::optional<std::filesystem::path> PathResolver::app_cache_dir() const { return app_dir(cache_dir()); }

}  // namespace vz::app::shell
