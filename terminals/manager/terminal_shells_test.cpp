// Shell discovery and profiles as the manager offers them.

#include <atomic>

#include <gtest/gtest.h>

#include "libs/core/async/race.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

using namespace testing;

// Counts its discoveries; the first `failures` of them fail.
class CountingDiscovery final : public platform::ShellDiscovery {
 public:
  explicit CountingDiscovery(platform::NativeShellDiscovery inner, int failures = 0)
      : inner_(std::move(inner)), failures_(failures) {}
  std::expected<std::vector<platform::ShellDescriptor>, core::PlatformError> native_shells() const override {
    if (calls.fetch_add(1) < failures_) return std::unexpected(core::PlatformError::Unavailable);
    return inner_.native_shells();
  }
  mutable std::atomic<int> calls = 0;

 private:
  platform::NativeShellDiscovery inner_;
  int failures_;
};

class Shells : public ::testing::Test {
 protected:
  core::Runtime& runtime = pty::testing::session_runtime();
  const core::Clock& clock = pty::testing::session_clock();
  std::shared_ptr<CountingDiscovery> discovery;
  std::shared_ptr<vz::testing::FakeWslBackend> wsl = std::make_shared<vz::testing::FakeWslBackend>();

  TerminalManager manager_with(platform::NativeShellDiscovery inner, int failures = 0) {
    discovery = std::make_shared<CountingDiscovery>(std::move(inner), failures);
    return TerminalManager(TerminalManagerContext{.executor = runtime.executor(),
                                                  .clock = clock,
                                                  .blocking = runtime.blocking(),
                                                  .native_backend = nullptr,
                                                  .shells = discovery,
                                                  .wsl = wsl,
                                                  .background = nullptr});
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return pty::testing::block_on(runtime.executor(), std::move(operation));
  }
};

TEST_F(Shells, ShellsComeFromShellThenTheFixedListOncePerCanonicalFile) {
  struct Case {
    std::optional<std::string> shell;
    std::vector<std::string> ids;
  };
  // /bin/sh is here on every machine that runs these tests; /bin/bash is one
  // file with /usr/bin/bash wherever /bin is a link to /usr/bin.
  const bool bash = std::filesystem::exists("/bin/bash");
  std::vector<std::string> fixed;
  if (bash) fixed.push_back("linux-bash");
  fixed.push_back(std::filesystem::canonical("/bin/sh").stem() == "dash" ? "linux-dash" : "linux-sh");
  const std::vector<Case> cases = {
      {std::nullopt, fixed},
      {"/nonexistent/zsh", fixed},
      {"/bin/sh",
       [&] {
         std::vector<std::string> ids{fixed.back()};
         if (bash) ids.push_back("linux-bash");
         return ids;
       }()},
  };
  for (const Case& c : cases) {
    TerminalManager manager = manager_with(
        platform::NativeShellDiscovery(c.shell, {"/nonexistent/zsh-fixed", "/bin/bash", "/usr/bin/bash", "/bin/sh"}));
    auto shells = run(manager.discover_native_shells());
    ASSERT_TRUE(shells.has_value());
    std::vector<std::string> ids;
    for (const auto& shell : *shells) ids.push_back(shell.id);
    EXPECT_EQ(ids, c.ids) << c.shell.value_or("(unset)");
  }
}

TEST_F(Shells, AShellReachedThroughSeveralLinksIsOfferedOnceUnderItsOwnName) {
  vz::testing::TempDir dir;
  const auto fish = dir.write("real/fish.bin", "#!/bin/sh\n");
  const auto plain = dir.write("real/plainsh", "#!/bin/sh\n");
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(fish, dir / "bin/fish");
  std::filesystem::create_directory_symlink(dir / "real", dir / "usr");
  std::filesystem::create_directories(dir / "folder");
  TerminalManager manager = manager_with(platform::NativeShellDiscovery(
      (dir / "bin/fish").string(), {(dir / "usr/fish.bin").string(), (dir / "missing").string(),
                                    (dir / "folder").string(), "relative/sh", plain.string(), fish.string()}));
  auto shells = run(manager.discover_native_shells());
  ASSERT_TRUE(shells.has_value());
  ASSERT_EQ(shells->size(), 2u);
  EXPECT_EQ((*shells)[0], (platform::ShellDescriptor{.id = "linux-fish",
                                                     .name = "fish",
                                                     .executable = std::filesystem::canonical(fish).string(),
                                                     .is_default = false}));
  EXPECT_EQ((*shells)[1].id, "linux-plainsh");
}

TEST_F(Shells, DiscoveryRunsOnceForConcurrentCallersAndAgainOnlyAfterAFailure) {
  TerminalManager manager = manager_with(platform::NativeShellDiscovery(std::nullopt, {"/bin/sh"}), 1);
  EXPECT_EQ(error_of(run(manager.discover_native_shells())), core::PlatformError::Unavailable);
  auto both = run([](TerminalManager m) -> boost::asio::awaitable<bool> {
    auto [a, b] = co_await core::together(m.discover_native_shells(), m.discover_native_shells());
    co_return a.has_value() && b.has_value() && *a == *b;
  }(manager));
  EXPECT_TRUE(both);
  EXPECT_TRUE(run(manager.discover_native_shells()).has_value());
  EXPECT_EQ(discovery->calls.load(), 2);
}

TEST_F(Shells, ProfilesOfferTheDefaultShellAndEachWslDistribution) {
  TerminalManager manager = manager_with(platform::NativeShellDiscovery(std::nullopt, {"/bin/sh"}));
  auto profiles = run(manager.profile_catalog());
  ASSERT_TRUE(profiles.has_value());
  EXPECT_EQ(*profiles, std::vector<domain::TerminalPreference>{domain::TerminalPreference{}});
  wsl->installed = std::vector<std::string>{"Ubuntu", "Debian"};
  profiles = run(manager.profile_catalog());
  ASSERT_TRUE(profiles.has_value());
  ASSERT_EQ(profiles->size(), 3u);
  EXPECT_EQ((*profiles)[2], domain::TerminalPreference{domain::TerminalPreference::Wsl{"Debian"}});
}

TEST_F(Shells, OnlyTheDefaultProfileResolvesToANativeShell) {
  TerminalManager manager = manager_with(platform::NativeShellDiscovery(std::nullopt, {"/bin/sh"}));
  using P = domain::TerminalPreference;
  auto shell = run(manager.resolve_native_shell(P{}));
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->executable, std::filesystem::canonical("/bin/sh").string());
  EXPECT_EQ(error_of(run(manager.resolve_native_shell(P{P::PowerShell{}}))), core::PlatformError::Unavailable);
  EXPECT_EQ(error_of(run(manager.resolve_native_shell(P{P::CommandPrompt{}}))), core::PlatformError::Unavailable);
  EXPECT_EQ(error_of(run(manager.resolve_native_shell(P{P::Wsl{"Ubuntu"}}))), core::PlatformError::InvalidRequest);

  TerminalManager none = manager_with(platform::NativeShellDiscovery(std::nullopt, {"/nonexistent/sh"}));
  EXPECT_EQ(error_of(run(none.profile_catalog())), core::PlatformError::Unavailable);
}

}  // namespace
}  // namespace vz::terminals
