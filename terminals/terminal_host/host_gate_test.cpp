#include "terminals/terminal_host/host_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/async_test.hpp"

namespace vz::terminals {
namespace {

using vz::testing::run_to_completion;

TEST(HostGate, VerdictFollowsChoiceDefaultAndRemoteSwitch) {
  const struct {
    const char* what;
    std::optional<bool> builder;
    bool remote;
    bool platform_default;
    bool enabled;
    GateReason reason;
  } cases[] = {
      {"nothing chosen", std::nullopt, true, false, false, GateReason::PlatformDefault},
      {"default on", std::nullopt, true, true, true, GateReason::PlatformDefault},
      {"chosen on", true, true, false, true, GateReason::BuilderSetting},
      {"chosen off", false, true, true, false, GateReason::BuilderSetting},
      {"chosen on, switched off", true, false, false, false, GateReason::TurnedOffRemotely},
      {"chosen off, switched off", false, false, false, false, GateReason::BuilderSetting},
      {"default on, switched off", std::nullopt, false, true, false, GateReason::TurnedOffRemotely},
      {"default off, switched off", std::nullopt, false, false, false, GateReason::PlatformDefault},
  };
  core::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostGate gate(clock, {.slot = 2, .default_on = c.platform_default});
    gate.set_builder_setting(c.builder);
    gate.apply_remote_switch({true, true, c.remote});
    const GateView view = gate.view();
    EXPECT_EQ(view.enabled, c.enabled);
    EXPECT_EQ(view.reason, c.reason);
    EXPECT_EQ(view.builder_setting, c.builder);
    EXPECT_EQ(view.platform_default, c.platform_default);
  }
  EXPECT_EQ(to_json_name(GateReason::TurnedOffRemotely), "turnedOffRemotely");
}

TEST(HostGate, OnlyThisPlatformsFlagCounts) {
  core::ManualClock clock;
  HostGate gate(clock);
  gate.set_builder_setting(true);
  gate.apply_remote_switch({false, false, true});
  EXPECT_TRUE(gate.view().enabled);
  gate.apply_remote_switch({true, true, false});
  EXPECT_FALSE(gate.view().enabled);
}

TEST(HostGate, ALiveSwitchWinsOverTheCachedOne) {
  core::ManualClock clock;
  HostGate gate(clock);
  gate.apply_remote_switch({true, true, true});
  gate.complete_startup(true, RemoteSwitchFlags{false, false, false});
  EXPECT_TRUE(gate.view().enabled);

  HostGate cached(clock);
  cached.complete_startup(true, RemoteSwitchFlags{true, true, false});
  EXPECT_FALSE(cached.view().enabled);
  EXPECT_EQ(cached.view().reason, GateReason::TurnedOffRemotely);
}

// Start-up reads the stored choice, then the user changes it in the window,
// then start-up hands the gate what it read.
TEST(HostGate, AChoiceMadeDuringStartUpWinsOverTheStoredOne) {
  const struct {
    const char* what;
    std::optional<bool> stored;
    std::optional<bool> chosen;
  } cases[] = {
      {"turned on, nothing stored", std::nullopt, true},
      {"turned on, stored off", false, true},
      {"turned off, stored on", true, false},
  };
  core::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostGate gate(clock);
    gate.set_builder_setting(c.chosen);
    gate.complete_startup(c.stored, std::nullopt);
    EXPECT_TRUE(gate.ready());
    EXPECT_EQ(gate.view().builder_setting, c.chosen);
    EXPECT_EQ(gate.view().enabled, *c.chosen);
  }
}

TEST(HostGate, EnabledWaitsForStartUpAtMostThreeSeconds) {
  boost::asio::io_context io;
  core::ManualClock clock;
  {
    // Start-up never comes: the default verdict after 3 s.
    HostGate gate(clock);
    std::optional<bool> verdict;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { verdict = co_await gate.enabled(); }, boost::asio::detached);
    io.poll();
    clock.advance(std::chrono::milliseconds(2999));
    io.restart();
    io.poll();
    EXPECT_FALSE(verdict.has_value());
    clock.advance(std::chrono::milliseconds(1));
    io.restart();
    io.poll();
    ASSERT_TRUE(verdict.has_value());
    EXPECT_FALSE(*verdict);
    EXPECT_EQ(gate.view().reason, GateReason::PlatformDefault);
  }
  {
    // Start-up comes first: its inputs decide, without waiting for the clock.
    HostGate gate(clock);
    std::optional<bool> verdict;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { verdict = co_await gate.enabled(); }, boost::asio::detached);
    io.restart();
    io.poll();
    EXPECT_FALSE(verdict.has_value());
    gate.complete_startup(true, std::nullopt);
    io.restart();
    io.poll();
    ASSERT_TRUE(verdict.has_value());
    EXPECT_TRUE(*verdict);
    EXPECT_TRUE(run_to_completion(io, gate.enabled()));
  }
}

}  // namespace
}  // namespace vz::terminals
