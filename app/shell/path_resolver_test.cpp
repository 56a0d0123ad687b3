/*
 * Checks the folder rules with hand-made environments, so the outcome does not depend on the
 * variables or account of whoever runs the tests. The data folder is tried with a table of cases;
 * config and cache share one environment.
 */
#include "app/shell/path_resolver.hpp"

#include <gtest/gtest.h>

namespace vz::app::shell {
namespace {

struct PathCase {
  std::string name;
  PathEnvironment environment;
  std::optional<std::string> app_data;
};

TEST(PathResolver, ApplicationDataFolderFollowsTheXdgRules) {
  const std::vector<PathCase> cases = {
      {"absolute XDG_DATA_HOME wins", {.xdg_data_home = "/data", .home = "/home/me"}, "/data/com.velmora.zenth"},
      {"relative XDG_DATA_HOME is ignored",
       {.xdg_data_home = "data", .home = "/home/me"},
       "/home/me/.local/share/com.velmora.zenth"},
      {"empty XDG_DATA_HOME is ignored",
       {.xdg_data_home = "", .home = "/home/me"},
       "/home/me/.local/share/com.velmora.zenth"},
      {"empty HOME falls back to the account",
       {.home = "", .account_home = "/var/lib/me"},
       "/var/lib/me/.local/share/com.velmora.zenth"},
      {"unset HOME falls back to the account",
       {.account_home = "/var/lib/me"},
       "/var/lib/me/.local/share/com.velmora.zenth"},
      {"no home at all means no folder", {}, std::nullopt},
      {"XDG_DATA_HOME needs no home", {.xdg_data_home = "/data"}, "/data/com.velmora.zenth"},
  };
  for (const PathCase& c : cases) {
    const PathResolver paths("com.velmora.zenth", c.environment);
    const auto folder = paths.app_data_dir();
    // Both sides are optional strings, so a case that expects no folder compares as none against
    // none. The case name is printed on failure.
    EXPECT_EQ(folder ? std::optional(folder->string()) : std::nullopt, c.app_data) << c.name;
  }
}

TEST(PathResolver, ConfigAndCacheFollowTheSameRule) {
  // Only the config variable is set, so one environment shows both branches: config takes /cfg,
  // cache falls back to .cache under HOME.
  const PathResolver paths("com.velmora.zenth", {.xdg_config_home = "/cfg", .home = "/home/me"});
  EXPECT_EQ(paths.app_config_dir(), std::filesystem::path("/cfg/com.velmora.zenth"));
  EXPECT_EQ(paths.app_cache_dir(), std::filesystem::path("/home/me/.cache/com.velmora.zenth"));
  EXPECT_EQ(paths.home_dir(), std::filesystem::path("/home/me"));
}

}  // namespace
}  // namespace vz::app::shell
