// Finding and preparing Unity's relay, on folders of the test's own that
// stand for the home, /usr, Linuxbrew and /opt.

#include "platform/plugins/plugin_relay.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary tree of its own, with the three system candidates and both roots
// moved under it, so a Unity program installed on the machine cannot change a result.
class PluginRelayTest : public ::testing::Test {
 protected:
  PluginRelayTest() {
    // The home must exist before a lookup, because resolving it to its canonical path is the first
    // step and a missing home ends the search.
    fs::create_directories(home_);
    places_ = {
        .system_candidates = {root_ / "usr/bin/unity", root_ / "usr/local/bin/unity", root_ / "linuxbrew/bin/unity"},
        .linuxbrew_root = root_ / "linuxbrew",
        .system_root = root_ / "usr"};
  }
  // Writes a small script at `path`, sets exactly the given mode and returns the canonical path.
  // The lookup answers with canonical paths, so comparing against `path` itself would fail if the
  // temporary folder were reached through a link.
  fs::path program(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(path.parent_path());
    root_.write(fs::relative(path, root_.path()).native(), "#!/bin/sh\n");
    fs::permissions(path, perms);
    return fs::canonical(path);
  }
  // `from` is the link and `to` is what it names, the reverse of create_symlink's order. The
  // target need not exist, which is how a broken link is made.
  void link(const fs::path& from, const fs::path& to) {
    fs::create_directories(from.parent_path());
    fs::create_symlink(to, from);
  }
  std::optional<fs::path> candidate() const { return linux_unity_cli_candidate(home_, places_); }

  // The order matters: the initializers of `home_` and `local_` read the members declared before
  // them.
  testing::TempDir root_;
  fs::path home_ = root_ / "home/user";
  fs::path local_ = home_ / ".local/bin/unity";
  UnityCliPlaces places_;
};

TEST_F(PluginRelayTest, TheHomesProgramComesFirst) {
  const fs::path usr = program(root_ / "usr/bin/unity");
  EXPECT_EQ(candidate(), usr);
  // The program under usr is still there, so this answer shows precedence and not merely a second
  // find.
  const fs::path own = program(local_);
  EXPECT_EQ(candidate(), own);
}

TEST_F(PluginRelayTest, ALinkOutOfItsRootIsPassedOver) {
  const fs::path opt = program(root_ / "opt/unity/unity");
  // As written the link lies under the home, so the home is its allowed root; its target in opt
  // lies outside, and the link fails although the target is executable.
  link(local_, opt);
  EXPECT_EQ(candidate(), std::nullopt);
  // A candidate that fails is skipped and the search goes on to the next one.
  const fs::path usr = program(root_ / "usr/bin/unity");
  EXPECT_EQ(candidate(), usr);
  // /usr/local/bin resolving out of /usr, and Linuxbrew's own link inside it.
  fs::remove(usr);
  link(root_ / "usr/local/bin/unity", opt);
  EXPECT_EQ(candidate(), std::nullopt);
  const fs::path brewed = program(root_ / "linuxbrew/Cellar/unity/1/bin/unity");
  // This link also leads elsewhere, but bin/unity and its Cellar target are both under the
  // linuxbrew root. The answer is the Cellar path, not the link.
  link(root_ / "linuxbrew/bin/unity", brewed);
  EXPECT_EQ(candidate(), brewed);
}

TEST_F(PluginRelayTest, AProgramWithoutAnExecuteBitOrABrokenLinkIsPassedOver) {
  program(local_, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(candidate(), std::nullopt);
  // Mode 0401: an execute bit for others alone is enough, since the mode bits are what is looked
  // at, not whether this user may run the file.
  const fs::path other = program(root_ / "usr/bin/unity", fs::perms::owner_read | fs::perms::others_exec);
  EXPECT_EQ(candidate(), other);
  fs::remove(local_);
  link(local_, home_ / "gone");
  EXPECT_EQ(candidate(), other);
  // The program under usr would still pass here, so the missing home alone makes the result empty.
  EXPECT_EQ(linux_unity_cli_candidate(root_ / "no-such-home", places_), std::nullopt);
}

TEST_F(PluginRelayTest, TheSessionVariablesPassOnlyInTheirSafeForms) {
  struct Case {
    std::string value;
    bool passes;
  };
  // The prefix "unix:path=/" is 11 bytes, the minimum, so it passes by itself. With 2,037 more
  // bytes it reaches the maximum of 2,048, and with 2,038 it is one over. U+0085 is valid UTF-8 in
  // two bytes but a control character, while the lone byte 0xff is not UTF-8 at all.
  const std::vector<Case> buses = {
      {"unix:path=/run/user/1000/bus", true},
      {"unix:abstract=/tmp/dbus-x", false},
      {"unix:path=/", true},
      {"unix:path=/a", true},
      {"unix:path=/a\nb", false},
      {"unix:path=/a\u0085", false},
      {"unix:path=/" + std::string(2037, 'a'), true},
      {"unix:path=/" + std::string(2038, 'a'), false},
      {std::string("unix:path=/\xff"), false},
  };
  for (const Case& c : buses) EXPECT_EQ(passable_bus_address(c.value), c.passes) << c.value.substr(0, 40);
  EXPECT_TRUE(passable_runtime_dir(root_.path().native()));
  EXPECT_FALSE(passable_runtime_dir("run/user/1000"));
  EXPECT_FALSE(passable_runtime_dir((root_ / "missing").native()));
}

TEST_F(PluginRelayTest, TheCommandCarriesOnlyTheProviderEnvironmentHomeAndTheSessionVariables) {
  const fs::path own = program(local_);
  // The provider's HOME must not survive: it is dropped from between PATH and LANG, and the real
  // home is added after LANG.
  const std::vector<pty::EnvironmentEntry> provider = {
      {"PATH", "/usr/bin"}, {"HOME", "/elsewhere"}, {"LANG", "C.UTF-8"}};
  const std::vector<pty::EnvironmentEntry> application = {{"XDG_RUNTIME_DIR", root_.path().native()},
                                                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/bus"},
                                                          {"SECRET_TOKEN", "s"}};
  auto command = unity_relay_command(home_, provider, application, places_);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program, own.native());
  EXPECT_EQ(command->arguments, std::vector<std::string>{"mcp"});
  EXPECT_EQ(command->working_directory, home_.native());
  // The comparison is of vectors, so it checks order as well as content, and SECRET_TOKEN would
  // show up as an extra entry.
  EXPECT_EQ(command->environment,
            (std::vector<pty::EnvironmentEntry>{{"PATH", "/usr/bin"},
                                                {"LANG", "C.UTF-8"},
                                                {"HOME", home_.native()},
                                                {"XDG_RUNTIME_DIR", root_.path().native()},
                                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/bus"}}));
  const std::vector<pty::EnvironmentEntry> unsafe = {{"XDG_RUNTIME_DIR", "run/user"},
                                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/x"}};
  // The provider's XDG_RUNTIME_DIR is dropped even though the application's relative value fails
  // and nothing takes its place, which leaves HOME alone.
  command = unity_relay_command(home_, {{"XDG_RUNTIME_DIR", "/smuggled"}}, unsafe, places_);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->environment, (std::vector<pty::EnvironmentEntry>{{"HOME", home_.native()}}));
  fs::remove(local_);
  EXPECT_EQ(unity_relay_command(home_, provider, application, places_), std::nullopt);
}

}  // namespace
}  // namespace vz::platform
