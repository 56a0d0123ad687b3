// The terminal manager's cache of the agent programs found on this machine.
// It lives here rather than beside the manager: the report and the
// discovery it caches are this library's, which stands above the manager's.

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/discovery/agent_discovery.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/clock.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::agents {
namespace {

using Found = terminals::ManagerResult<std::shared_ptr<const NativeAgentDiscoveryReport>>;

// A discovery whose probes wait until the test answers them.
class HeldProbes final : public AgentDiscovery {
 public:
  // Each call adds its own cell before it waits, so `probes.size()` counts the probes begun and
  // the index in `probes` picks the one to answer. The coroutine holds a share of the cell as
  // well.
  boost::asio::awaitable<ProbeOutcome> probe_native() override {
    auto cell = std::make_shared<core::SetOnce<ProbeOutcome>>();
    probes.push_back(cell);
    co_return co_await cell->wait();
  }
  std::vector<std::shared_ptr<core::SetOnce<ProbeOutcome>>> probes;
};

// Drives the manager's coroutines on an `io_context` that runs only inside `pump()`, so a test can
// stop between a probe's start and its answer and look at the state there.
class TerminalAgentCache : public ::testing::Test {
 protected:
  TerminalAgentCache() { manager_.set_agent_discovery(discovery_); }

  // Starts a discovery and returns where its answer will land.
  std::shared_ptr<std::optional<Found>> discover() {
    // The outer optional stays empty while the discovery is running; once filled, it holds either
    // a report or an error.
    auto result = std::make_shared<std::optional<Found>>();
    // The manager and the result are passed as parameters, not captured: parameters are copied
    // into the coroutine frame, whereas captures would die with the temporary lambda at the end of
    // this statement. The manager is a copy, so these tests also rely on copies sharing one cache.
    tasks_.push_back(core::spawn(io_.get_executor(),
                                 [](terminals::TerminalManager manager, auto result) -> boost::asio::awaitable<void> {
                                   auto discovering = manager.discover_native_agents();
                                   *result = co_await std::move(discovering);
                                 }(manager_, result)));
    pump();
    return result;
  }
  void invalidate() {
    tasks_.push_back(core::spawn(io_.get_executor(), manager_.invalidate_native_agents()));
    pump();
  }
  void answer(std::size_t probe, ProbeOutcome outcome) {
    // `at` throws if that probe was never started, instead of reading past the end.
    discovery_->probes.at(probe)->set(std::move(outcome));
    pump();
  }
  void pump() {
    do {
      // A context that ran out of work is stopped, and `poll` would then return without running
      // anything until `restart` is called. The loop ends after a pass that ran no handler.
      io_.restart();
    } while (io_.poll() > 0);
  }

  boost::asio::io_context io_;
  core::ManualClock clock_;
  core::BlockingPool pool_{1};
  std::shared_ptr<HeldProbes> discovery_ = std::make_shared<HeldProbes>();
  terminals::TerminalManager manager_{terminals::TerminalManagerContext{.executor = io_.get_executor(),
                                                                        .clock = clock_,
                                                                        .blocking = pool_,
                                                                        .native_backend = nullptr,
                                                                        .shells = nullptr,
                                                                        .wsl = nullptr,
                                                                        .background = nullptr}};
  // Declared last, so the task handles are destroyed before the manager and the `io_context` they
  // run on.
  std::vector<core::TaskHandle> tasks_;
};

// The second call arrives while the first probe is still held, so one answer has to complete both.
TEST_F(TerminalAgentCache, ConcurrentFirstCallsProbeOnceAndShareTheReport) {
  auto first = discover();
  auto second = discover();
  ASSERT_EQ(discovery_->probes.size(), 1u);
  answer(0, NativeAgentDiscoveryReport{});
  ASSERT_TRUE(*first && **first);
  ASSERT_TRUE(*second && **second);
  // Three dereferences reach the shared pointer, and comparing those checks identity: equal
  // contents in two separate reports would not pass.
  EXPECT_EQ(***first, ***second) << "one report, two handles";
  auto later = discover();
  EXPECT_EQ(discovery_->probes.size(), 1u) << "the cache answers";
  ASSERT_TRUE(*later && **later);
  EXPECT_EQ(***later, ***first);
}

TEST_F(TerminalAgentCache, AFailedProbeIsNotKeptAndInvalidatingProbesAgain) {
  auto failed = discover();
  answer(0, std::unexpected(NativeProbeError::TimedOut));
  ASSERT_TRUE(failed->has_value());
  // The probe's own error, `TimedOut`, reaches the caller as `Unavailable`.
  EXPECT_EQ(**failed, Found(std::unexpected(core::PlatformError::Unavailable)));

  auto found = discover();
  ASSERT_EQ(discovery_->probes.size(), 2u) << "nothing was cached";
  answer(1, NativeAgentDiscoveryReport{});
  ASSERT_TRUE(*found && **found);

  invalidate();
  auto again = discover();
  EXPECT_EQ(discovery_->probes.size(), 3u) << "the cached report was dropped";
  answer(2, NativeAgentDiscoveryReport{});
  ASSERT_TRUE(*again && **again);
  // `found` still owns the old report, so its address cannot be reused and a different pointer
  // does prove a new one.
  EXPECT_NE(***again, ***found) << "a new report";
}

TEST_F(TerminalAgentCache, WithoutADiscoveryThereAreNoAgents) {
  manager_.set_agent_discovery(nullptr);
  auto found = discover();
  // The result is there after `discover()` alone, with no probe answered.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, Found(std::unexpected(core::PlatformError::Unavailable)));
}

}  // namespace
}  // namespace vz::agents
