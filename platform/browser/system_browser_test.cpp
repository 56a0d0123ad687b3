/*
 * Checks which addresses pass, how the child's environment is filtered, and how the opener's
 * behaviour turns into a result. The opener tests run real shell scripts through the real reaper,
 * with the portal switched off so that no desktop session is needed. The fixture's script writes
 * what it received into files beside itself, and a test reads them once the awaited open has
 * finished.
 */
#include "platform/browser/system_browser.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <csignal>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;
using Environment = std::vector<std::pair<std::string, std::string>>;

TEST(SystemBrowserUrl, OnlyWebAddressesWithAHostAndNoCredentialsPass) {
  struct Case {
    std::string address;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://example.com/docs", true},
      {"HTTPS://EXAMPLE.com/", true},
      {"http://localhost:8080/x?y=1", true},
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"mailto:someone@example.com", false},
      {"javascript:alert(1)", false},
      {"https://user@example.com/", false},
      {"https://:secret@example.com/", false},
      {"https:///path", false},
      {"", false},
      {std::string("https://example.com/\0x", 22), false},
      {"https://example.com/" + std::string(16'384 - 20, 'a'), true},
      {"https://example.com/" + std::string(16'385 - 20, 'a'), false},
  };
  // The message is cut to 40 characters so that a failing long case stays readable.
  for (const Case& c : cases) EXPECT_EQ(validate_system_browser_url(c.address), c.accepted) << c.address.substr(0, 40);
}

TEST(SystemBrowserEnvironment, KeepsTheAllowListAndLeavesTheBundleOut) {
  // The folder .mount_x10 only shares a text prefix with the bundle and must stay, while the empty
  // PATH entry must go. XDG_DATA_DIRS holds nothing but a bundle folder, so the whole variable
  // disappears.
  const Environment own = {{"PATH", "/tmp/.mount_x1/usr/bin:/usr/bin::/bin:/tmp/.mount_x10/bin"},
                           {"XDG_DATA_DIRS", "/tmp/.mount_x1/usr/share"},
                           {"XDG_CONFIG_DIRS", "/etc/xdg"},
                           {"APPDIR", "/tmp/.mount_x1"},
                           {"APPIMAGE", "/home/u/Velmora.AppImage"},
                           {"LD_LIBRARY_PATH", "/tmp/.mount_x1/usr/lib"},
                           {"VELMORA_MCP_SESSION_TOKEN", "secret"},
                           {"DISPLAY", ":1"},
                           {"BROWSER", "firefox"}};
  // Compared as a sequence: the result keeps the order of `own`, not that of the allow list.
  const Environment expected = {{"PATH", "/usr/bin:/bin:/tmp/.mount_x10/bin"},
                                {"XDG_CONFIG_DIRS", "/etc/xdg"},
                                {"DISPLAY", ":1"},
                                {"BROWSER", "firefox"}};
  EXPECT_EQ(system_browser_environment(own), expected);

  // A relative or empty bundle folder changes nothing in the path lists.
  for (const char* appdir : {"relative/app", ""}) {
    // APPDIR itself is not on the allow list, so PATH alone is left in both rounds.
    const Environment unbundled = {{"PATH", "relative/app/bin:/usr/bin"}, {"APPDIR", appdir}};
    EXPECT_EQ(system_browser_environment(unbundled), (Environment{{"PATH", "relative/app/bin:/usr/bin"}})) << appdir;
  }
  // Both entries are the bundle itself, once with a trailing slash, so nothing is left and the
  // result is empty, not an empty string.
  EXPECT_EQ(without_bundle_entries("/tmp/.mount_x1:/tmp/.mount_x1/", "/tmp/.mount_x1"), std::nullopt);
}

// The fallback opener: a stand-in for xdg-open that records its arguments
// and environment, then exits with the status in "status" (0 when absent).
class SystemBrowserOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script finds its folder from $0 because the child's working directory is "/". The args
    // file starts with the argument count, then has one argument per line, so an extra or split
    // argument shows.
    opener_ = dir_.write("tools/opener",
                         "#!/bin/sh\n"
                         "here=$(dirname \"$0\")\n"
                         "printf '%s\\n' \"$#\" \"$@\" > \"$here/args\"\n"
                         "env > \"$here/env\"\n"
                         "[ -f \"$here/status\" ] && exit \"$(cat \"$here/status\")\"\n"
                         "exit 0\n");
    ::chmod(opener_.c_str(), 0755);
    // The opener is given as a path with slashes, so no PATH search takes place.
    browser_ = make_native_system_browser(reaper_.handle(), pool_, clock_,
                                          {.use_portal = false, .opener = opener_.string()});
  }
  SystemBrowserResult open(std::string address) {
    return vz::testing::run_to_completion(browser_->open_system_browser(std::move(address)));
  }
  // Tests rely on a file that was not written reading as an empty string.
  std::string recorded(const char* name) const { return vz::testing::read_file(dir_ / "tools" / name); }

  // Members are destroyed in reverse order, so the browser goes before the pool, reaper and clock
  // it uses.
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  core::BlockingPool pool_{1};
  vz::testing::TempDir dir_;
  fs::path opener_;
  std::shared_ptr<SystemBrowser> browser_;
};

TEST_F(SystemBrowserOpener, HandsTheAddressAloneToTheOpenerWithACleanEnvironment) {
  ::setenv("APPIMAGE", "/somewhere/Velmora.AppImage", 1);
  // APPIMAGE is set in this process so that a leak into the child would show, and removed right
  // after the call so that other tests do not see it.
  const SystemBrowserResult opened = open("https://example.com/a b");
  ::unsetenv("APPIMAGE");
  ASSERT_FALSE(opened.has_value());  // a space is not a URL: nothing started
  EXPECT_EQ(recorded("args"), "");

  ::setenv("APPIMAGE", "/somewhere/Velmora.AppImage", 1);
  const SystemBrowserResult second = open("https://example.com/a%20b");
  ::unsetenv("APPIMAGE");
  EXPECT_TRUE(second.has_value());
  // One argument, with its percent-encoding untouched.
  EXPECT_EQ(recorded("args"), "1\nhttps://example.com/a%20b\n");
  EXPECT_EQ(recorded("env").find("APPIMAGE"), std::string::npos) << recorded("env");
}

TEST_F(SystemBrowserOpener, AFailingOrMissingOpenerIsAFailure) {
  dir_.write("tools/status", "4");
  EXPECT_EQ(open("https://example.com/"), std::unexpected(SystemBrowserFailure{}));
  // The opener did run and got the address; the failure comes from its exit status 4 alone.
  EXPECT_EQ(recorded("args"), "1\nhttps://example.com/\n");

  // A name without a slash goes through the PATH search, finds nothing, and no child is started.
  auto missing = make_native_system_browser(reaper_.handle(), pool_, clock_,
                                            {.use_portal = false, .opener = "vz-no-such-opener-program"});
  EXPECT_FALSE(vz::testing::run_to_completion(missing->open_system_browser("https://example.com/")).has_value());
}

TEST_F(SystemBrowserOpener, AnOpenerStillRunningAtTheBoundCountsAsOpened) {
  // It outlives the bound; the bound ends our wait, not it.
  fs::path waiting = dir_.write("tools/waiting", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n");
  ::chmod(waiting.c_str(), 0755);
  // The script replaces itself with sleep through exec, so the recorded process id is that of the
  // sleeping program. With the system clock this test really waits out the 3 seconds.
  auto browser =
      make_native_system_browser(reaper_.handle(), pool_, clock_, {.use_portal = false, .opener = waiting.string()});
  EXPECT_TRUE(vz::testing::run_to_completion(browser->open_system_browser("https://example.com/")).has_value());
  // The opener is left running by design; the test ends it.
  const std::string pid = recorded("pid");
  // Must hold before the conversion below, since std::stoi throws on empty text.
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace vz::platform
