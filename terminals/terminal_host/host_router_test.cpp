// The version router over fake backends: which backend each operation
// reaches, with and without a backend of an older host major.

#include "terminals/terminal_host/host_router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "libs/core/log.hpp"
#include "libs/pty_host/client/host_discovery.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

namespace asio = boost::asio;

// Records the operations it is asked for; answers from its fields.
class RecordingBackend final : public platform::PersistentTerminalBackend {
 public:
  asio::awaitable<std::expected<platform::PersistentSpawn, core::PlatformError>> spawn_with_fallback(
      pty::CreateArgs) override {
    calls.push_back("spawn");
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  asio::awaitable<std::expected<std::optional<platform::PersistentAttach>, core::PlatformError>> attach(
      core::Uuid) override {
    calls.push_back("attach");
    co_return std::optional<platform::PersistentAttach>(platform::PersistentAttach{});
  }
  asio::awaitable<void> release(core::Uuid) override {
    calls.push_back("release");
    co_return;
  }
  asio::awaitable<std::expected<std::vector<pty::SessionInfo>, core::PlatformError>> list() override {
    calls.push_back("list");
    if (list_fails) co_return std::unexpected(core::PlatformError::Unavailable);
    co_return sessions;
  }
  asio::awaitable<pty::PlatformResult> kill_all() override {
    calls.push_back("kill_all");
    if (list_fails) co_return std::unexpected(core::PlatformError::Unavailable);
    co_return pty::PlatformResult{};
  }
  asio::awaitable<pty::PlatformResult> detach_all() override {
    calls.push_back("detach_all");
    co_return pty::PlatformResult{};
  }
  asio::awaitable<std::optional<std::uint16_t>> hook_port() override {
    calls.push_back("hook_port");
    co_return std::nullopt;
  }
  asio::awaitable<std::vector<pty::RetainedHook>> take_retained_hooks(core::Uuid) override {
    calls.push_back("take_retained_hooks");
    co_return std::vector<pty::RetainedHook>{};
  }
  asio::awaitable<std::optional<core::Bytes>> unclean_screen(core::Uuid) override {
    calls.push_back("unclean_screen");
    co_return std::nullopt;
  }
  void install_hook_relay(std::shared_ptr<platform::HookRelayHandler>) override { calls.push_back("install"); }
  platform::HostConnectionWatch connections() override {
    calls.push_back("connections");
    return nullptr;
  }

  std::vector<std::string> calls;
  std::vector<pty::SessionInfo> sessions;
  bool list_fails = false;
};

pty::SessionInfo listed_session(core::Uuid id, bool alive) {
  pty::SessionInfo info;
  info.session_id = id;
  info.alive = alive;
  return info;
}

class HostRouterTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io, std::move(operation));
  }
  void run(asio::awaitable<void> operation) { vz::testing::run_to_completion(io, std::move(operation)); }

  asio::io_context io;
  std::shared_ptr<RecordingBackend> current = std::make_shared<RecordingBackend>();
  std::shared_ptr<RecordingBackend> legacy = std::make_shared<RecordingBackend>();
  HostRouter router{current};
};

TEST_F(HostRouterTest, WithoutAnOlderHostEveryOperationGoesToTheCurrentBackend) {
  const core::Uuid id = core::Uuid::v4();
  (void)run(router.spawn_with_fallback(pty::CreateArgs{}));
  (void)run(router.attach(id));
  run(router.release(id));
  (void)run(router.list());
  (void)run(router.kill_all());
  (void)run(router.detach_all());
  (void)run(router.hook_port());
  (void)run(router.take_retained_hooks(id));
  (void)run(router.unclean_screen(id));
  router.install_hook_relay(nullptr);
  (void)router.connections();
  EXPECT_EQ(current->calls,
            (std::vector<std::string>{"spawn", "attach", "release", "list", "kill_all", "detach_all", "hook_port",
                                      "take_retained_hooks", "unclean_screen", "install", "connections"}));
  EXPECT_FALSE(run(router.drain_legacy_if_idle()));
  EXPECT_TRUE(run(router.legacy_live_session_ids()).empty());
}

TEST_F(HostRouterTest, ASessionOfTheOlderHostStaysWithItUntilReleasedAndThenTheIdleHostIsLetGo) {
  const core::Uuid old_session = core::Uuid::v4();
  legacy->sessions = {listed_session(old_session, false)};
  router.install_legacy(legacy, 0);

  ASSERT_TRUE(run(router.attach(old_session)));
  EXPECT_EQ(legacy->calls, (std::vector<std::string>{"list", "attach"}));
  EXPECT_TRUE(current->calls.empty());
  EXPECT_TRUE(router.routed_to_legacy(old_session).has_value());
  (void)run(router.take_retained_hooks(old_session));
  EXPECT_EQ(legacy->calls.back(), "take_retained_hooks");

  // Both hosts' sessions are listed, the current one's first.
  const core::Uuid new_session = core::Uuid::v4();
  current->sessions = {listed_session(new_session, true)};
  auto listed = run(router.list());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].session_id, new_session);

  run(router.release(old_session));
  EXPECT_EQ(legacy->calls.back(), "detach_all") << "released, nothing live: the old host is let go";
  EXPECT_FALSE(router.legacy().has_value());
}

TEST_F(HostRouterTest, AnOlderHostWhoseListFailsCountsAsIdle) {
  legacy->list_fails = true;
  router.install_legacy(legacy, 0);
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(run(router.attach(id)));
  EXPECT_EQ(current->calls, (std::vector<std::string>{"attach"}));
  EXPECT_FALSE(router.legacy().has_value()) << "drained before the current backend attached";

  router.install_legacy(legacy, 0);
  EXPECT_EQ(run(router.kill_all()), pty::PlatformResult{}) << "the older host's failure is only logged";
  auto listed = run(router.list());
  ASSERT_TRUE(listed);
}

TEST_F(HostRouterTest, TheHookHandlerIsGivenOnce) {
  router.install_legacy(legacy, 0);
  router.install_hook_relay(nullptr);
  router.install_hook_relay(nullptr);
  EXPECT_EQ(std::count(current->calls.begin(), current->calls.end(), "install"), 1);
  EXPECT_EQ(std::count(legacy->calls.begin(), legacy->calls.end(), "install"), 1);
}

TEST(DiscoverHosts, RecordsOfThisBootByMajorAndOthersReported) {
  vz::testing::TempDir dir;
  auto record = [&](std::uint16_t major, std::string boot) {
    pty::HostInfo info;
    info.pid = ::getpid();
    info.protocol_major = major;
    info.boot_id = std::move(boot);
    ASSERT_TRUE(pty::HostInfo::write(info, pty::info_for_major(pty::HostPaths(dir.path()), major)));
  };
  EXPECT_TRUE(discover_hosts(dir.path() / "absent").empty());
  record(3, pty::boot_id());
  record(1, pty::boot_id());
  record(2, "another boot");
  const auto hosts = discover_hosts(dir.path());
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].major, 1);
  EXPECT_EQ(hosts[1].major, 3);

  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  HostRouter(std::make_shared<RecordingBackend>()).adopt_discovered(hosts);
  core::set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("event=terminal_host.unreachable_major major=3 app_major=1"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vz::terminals
