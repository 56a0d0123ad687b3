#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The shell's path resolver: the user's folders by the XDG base-directory
// rules, and the application's own folders under them (each joined with the
// application identifier). Pure values; any thread.
namespace vz::app::shell {

// The environment the rules read, captured once.
struct PathEnvironment {
  std::optional<std::string> xdg_data_home = std::nullopt;
  std::optional<std::string> xdg_config_home = std::nullopt;
  std::optional<std::string> xdg_cache_home = std::nullopt;
  std::optional<std::string> home = std::nullopt;
  std::optional<std::string> account_home = std::nullopt;  // from the user's account entry

  static PathEnvironment from_process();
};

class PathResolver {
 public:
  PathResolver(std::string identifier, PathEnvironment environment)
      : identifier_(std::move(identifier)), environment_(std::move(environment)) {}

  // HOME when set and non-empty, else the account's home folder.
  std::optional<std::filesystem::path> home_dir() const;
  // XDG_DATA_HOME when it is an absolute path, else ~/.local/share; none
  // without a home folder. Config and cache follow the same rule.
  std::optional<std::filesystem::path> data_dir() const;
  std::optional<std::filesystem::path> config_dir() const;
  std::optional<std::filesystem::path> cache_dir() const;

  std::optional<std::filesystem::path> app_data_dir() const;
  std::optional<std::filesystem::path> app_config_dir() const;
  std::optional<std::filesystem::path> app_cache_dir() const;

  const std::string& identifier() const { return identifier_; }

 private:
  std::optional<std::filesystem::path> base_dir(const std::optional<std::string>& variable, const char* fallback) const;
  std::optional<std::filesystem::path> app_dir(std::optional<std::filesystem::path> base) const;

  std::string identifier_;
  PathEnvironment environment_;
};

}  // namespace vz::app::shell
