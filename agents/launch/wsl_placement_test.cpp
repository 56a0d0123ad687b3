/*
 * Checks the path, name and command rules of WSL placement on plain values, then drives the
 * catalog and spawn_wsl_shell against two backends. Coroutines run to their end before a result is
 * compared. ListingBackend counts the listings it gives and keeps the last launch request; the
 * tests read these to tell a cached answer from a fresh one and to see what a shell start passes
 * on.
 */
#include "agents/launch/wsl_placement.hpp"

#include <gtest/gtest.h>

#include "tests/support/async_test.hpp"

namespace vz::agents {
namespace {

using domain::AgentEngine;

TEST(WslPlacement, SharePathsNameADistributionAndAFolder) {
  struct Case {
    std::string path;
    std::optional<WslLocation> location;
  };
  // The second case joins several rules: the long prefix and the share name match in any case, the
  // doubled separator counts as one and the trailing one is dropped, which leaves "/srv/app".
  const std::vector<Case> cases = {
      {"//wsl.localhost/Ubuntu/home/ann/app", WslLocation{"Ubuntu", "/home/ann/app"}},
      {"\\\\?\\unc\\WSL$\\Debian\\srv\\\\app\\", WslLocation{"Debian", "/srv/app"}},
      {"\\\\wsl$\\Ubuntu", WslLocation{"Ubuntu", "/"}},
      {"\\\\wsl$\\Ubuntu\\home\\..\\etc", std::nullopt},
      {"\\\\server\\Ubuntu\\home", std::nullopt},
      {"\\\\wsl$\\-Ubuntu\\home", std::nullopt},
      {"\\\\wsl$\\Ubuntu\\a\x01b", std::nullopt},
      {"/home/ann/app", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wsl_location(c.path), c.location) << c.path;
  EXPECT_TRUE(valid_distribution_name(std::string(256, 'a')));
  EXPECT_FALSE(valid_distribution_name(std::string(257, 'a')));
  EXPECT_TRUE(valid_distribution_name("Ubuntu-22.04_lts"));
  EXPECT_FALSE(valid_distribution_name("Ubuntu 22"));
}

TEST(WslPlacement, ReportsBuildSharePathsAndAgentCommands) {
  WslAgentReport report{"Ubuntu", "/usr/bin:/bin", {{AgentEngine::ClaudeCode, "/home/ann/.local/bin/claude"}}, {}};
  // Empty components vanish, so "//home//ann/" gives the same share path as "/home/ann".
  EXPECT_EQ(report.share_path("//home//ann/"), "\\\\wsl$\\Ubuntu\\home\\ann");
  EXPECT_EQ(report.share_path("/"), "\\\\wsl$\\Ubuntu");
  EXPECT_EQ(report.share_path("relative"), std::nullopt);
  // Linux allows a backslash in a file name, but in a share path it would split the name in two,
  // so there is no answer.
  EXPECT_EQ(report.share_path("/a\\b"), std::nullopt);
  EXPECT_EQ(report.agent_command(AgentEngine::Codex), std::nullopt);
  const auto claude = report.agent_command(AgentEngine::ClaudeCode, {"--resume"}).value();
  EXPECT_EQ(claude.first, "/usr/bin/env");
  EXPECT_EQ(claude.second, (std::vector<std::string>{"PATH=/usr/bin:/bin", "/home/ann/.local/bin/claude", "--resume"}));
  // With PATH unknown there is no "PATH=" argument, and the program becomes the first argument of
  // env.
  report.path.clear();
  EXPECT_EQ(report.agent_command(AgentEngine::ClaudeCode)->second,
            std::vector<std::string>{"/home/ann/.local/bin/claude"});
  const auto wrapped = report.claude_command_with_settings().value();
  EXPECT_EQ(wrapped.first, "/bin/sh");
  EXPECT_EQ(wrapped.second.at(2), "velmora-agent");
  EXPECT_EQ(wrapped.second.at(3), "/usr/bin/env");
}

TEST(WslPlacement, RootsArePlacedByTheirShareOrTheChosenDistribution) {
  const auto shared = WslPlacement::for_root("\\\\wsl$\\Ubuntu\\home\\ann\\app", std::nullopt).value();
  EXPECT_EQ(shared.distribution, "Ubuntu");
  EXPECT_EQ(shared.wsl_directory, "/home/ann/app");
  // The folder depends on TMPDIR in the environment of the test, so only its being absolute can be
  // expected.
  EXPECT_TRUE(shared.host_directory.is_absolute());
  EXPECT_EQ(WslPlacement::for_root("/home/ann/app", std::nullopt), std::nullopt);
  EXPECT_EQ(WslPlacement::for_root("/home/ann/app", "Debian"), (WslPlacement{"Debian", "/home/ann/app", std::nullopt}));
}

// A backend of another platform, with two distributions.
class ListingBackend final : public platform::WslBackend {
 public:
  boost::asio::awaitable<std::expected<std::vector<std::string>, core::PlatformError>> distributions() override {
    ++listings;
    co_return std::vector<std::string>{"Ubuntu-22.04", "Debian"};
  }
  boost::asio::awaitable<platform::SessionResult> launch(platform::WslLaunch launch) override {
    // The request is kept before the refusal, so a test can read it although no session ever
    // starts.
    launched = launch;
    co_return std::unexpected(core::PlatformError::OperationFailed);
  }
  int listings = 0;
  std::optional<platform::WslLaunch> launched;
};

TEST(WslPlacement, OnLinuxEveryWslStartIsUnavailable) {
  auto native = std::make_shared<platform::NativeWslBackend>();
  WslAgentCatalog catalog(native);
  auto start = [&](std::string distribution) {
    return vz::testing::run_to_completion(
        spawn_wsl_shell(catalog, *native, WslPlacement::drive(std::move(distribution), "/home/ann/app"), 80, 24));
  };
  EXPECT_EQ(start("Ubuntu").error(), core::PlatformError::Unavailable);
  // The name is judged before the backend's answer counts; otherwise this would be Unavailable as
  // well.
  EXPECT_EQ(start("not valid").error(), core::PlatformError::InvalidRequest);
  EXPECT_EQ(vz::testing::run_to_completion(catalog.report("Ubuntu")).error(), core::PlatformError::Unavailable);
}

TEST(WslPlacement, TheCatalogAnswersTheInstalledSpellingAndCachesTheListing) {
  auto backend = std::make_shared<ListingBackend>();
  WslAgentCatalog catalog(backend);
  EXPECT_EQ(vz::testing::run_to_completion(catalog.installed_name("ubuntu-22.04")).value(), "Ubuntu-22.04");
  EXPECT_EQ(vz::testing::run_to_completion(catalog.installed_name("Fedora")).error(),
            core::PlatformError::InvalidRequest);
  // The launch of this backend fails, so the report names the distribution but lists no agents.
  const auto report = vz::testing::run_to_completion(catalog.report("DEBIAN")).value();
  EXPECT_EQ(report->distribution, "Debian");
  EXPECT_TRUE(report->agents.empty());
  // Three lookups, one of them for an unknown name, have shared a single listing.
  EXPECT_EQ(backend->listings, 1);
  vz::testing::run_to_completion(catalog.invalidate());
  (void)vz::testing::run_to_completion(
      spawn_wsl_shell(catalog, *backend, *WslPlacement::for_root("\\\\wsl$\\debian\\srv", std::nullopt), 100, 30));
  // Dropping the cache made the shell start list again, hence two.
  EXPECT_EQ(backend->listings, 2);
  ASSERT_TRUE(backend->launched.has_value());
  // The root said "debian"; the launch carries the installed spelling.
  EXPECT_EQ(backend->launched->distribution, "Debian");
  EXPECT_EQ(backend->launched->distribution_directory, "/srv");
  EXPECT_EQ(backend->launched->columns, 100);
}

}  // namespace
}  // namespace vz::agents
