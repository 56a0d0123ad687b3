/*
 * Feeds hand-built environment facts to the corrections, so no result depends on how the test run
 * itself was started. Two results are checked: the overlay, where a string replaces a variable's
 * value and nullopt takes the variable away, and the list of removed names. The last test calls
 * the entry filter directly for its edge cases.
 */
#include "platform/terminals/inherited_terminal_environment.hpp"

#include <gtest/gtest.h>

namespace vz::platform {
namespace {

using Overlay = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The executable lies under the mount's usr folder, which is what makes the mount root count. No
// own overrides are given, so the removed list has to stay empty.
EnvironmentFacts inside_appimage(pty::EnvironmentList environment) {
  return EnvironmentFacts{.environment = std::move(environment),
                          .executable = "/tmp/.mount_x/usr/bin/velmora-zenth-desktop",
                          .appdir = "/tmp/.mount_x",
                          .own_overrides = {}};
}

TEST(InheritedEnvironment, InsideAnAppImageTheMountLeavesEveryVariable) {
  const auto record = terminal_inherited_environment(inside_appimage({
      {"HOME", "/home/me"},
      {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin::/bin"},
      {"LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib"},
      {"XDG_DATA_DIRS", "/tmp/.mount_xy/share:/usr/share"},
      {"APPDIR", "/tmp/.mount_x"},
      {"APPIMAGE", "/home/me/Velmora.AppImage"},
      {"ARGV0", "Velmora"},
      {"OWD", "/home/me"},
      {"GSETTINGS_SCHEMA_DIR", "/tmp/.mount_x"},
  }));
  // Compared as a sequence, so the entries must follow the order of the input.
  // GSETTINGS_SCHEMA_DIR shows that the mount root itself counts as inside.
  EXPECT_EQ(record.overlay, (Overlay{{"PATH", "/usr/bin:/bin"},
                                     {"LD_LIBRARY_PATH", std::nullopt},
                                     {"APPDIR", std::nullopt},
                                     {"APPIMAGE", std::nullopt},
                                     {"ARGV0", std::nullopt},
                                     {"OWD", std::nullopt},
                                     {"GSETTINGS_SCHEMA_DIR", std::nullopt}}));
  EXPECT_TRUE(record.removed.empty());
}

TEST(InheritedEnvironment, OutsideAnAppImageNothingIsOverridden) {
  struct Case {
    std::optional<std::string> appdir;
    std::optional<std::filesystem::path> executable;
  };
  // Each case breaks one condition. With "/" and "relative" the executable does lie under
  // APPDIR/usr, so only the checks on APPDIR itself can turn them down.
  const std::vector<Case> cases = {
      {std::nullopt, "/usr/bin/velmora-zenth-desktop"},
      {"/tmp/.mount_x", "/opt/velmora/velmora-zenth-desktop"},  // APPDIR that does not hold the program
      {"/", "/usr/bin/velmora-zenth-desktop"},
      {"relative", "relative/usr/bin/velmora-zenth-desktop"},
  };
  for (const Case& c : cases) {
    // The list names the mount in every case, yet the decision must follow the separate appdir and
    // executable fields.
    EnvironmentFacts facts{.environment = {{"APPDIR", "/tmp/.mount_x"}, {"APPIMAGE", "/x"}, {"PATH", "/tmp/.mount_x"}},
                           .executable = c.executable,
                           .appdir = c.appdir,
                           .own_overrides = {"WEBKIT_DISABLE_DMABUF_RENDERER"}};
    const auto record = terminal_inherited_environment(facts);
    EXPECT_TRUE(record.overlay.empty()) << c.appdir.value_or("(unset)");
    // The program's own web view variables go whether or not a mount was found.
    EXPECT_EQ(record.removed, std::vector<std::string>{"WEBKIT_DISABLE_DMABUF_RENDERER"});
  }
}

TEST(InheritedEnvironment, HostValuesKeepTheEntriesOutsideTheMount) {
  // A root with a trailing slash matches like one without, and ":" holds two empty entries, which
  // leaves nothing.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"/tmp/.mount_x/usr/bin:/usr/bin::/bin", "/tmp/.mount_x", "/usr/bin:/bin"},
      {"/tmp/.mount_x/usr/lib", "/tmp/.mount_x", std::nullopt},
      {"/tmp/.mount_xy/bin", "/tmp/.mount_x", "/tmp/.mount_xy/bin"},
      {"/tmp/.mount_x", "/tmp/.mount_x/", std::nullopt},
      {":", "/tmp/.mount_x", std::nullopt},
  };
  for (const auto& [value, root, expected] : cases) EXPECT_EQ(host_value(value, root), expected) << value;
}

}  // namespace
}  // namespace vz::platform
