/*
 * Tests the shared and the native discovery with probes whose end the test decides. The fixture
 * runs the coroutines on an io_context driven by the test thread, with a manual clock and an inner
 * discovery that waits for answer(), so the order of events is fixed. A mark in each report shows
 * which probe an outcome came from, and the number of inner probes shows whether a call joined,
 * reused or started one. The currency check does run on a real pool thread, so tests that need it
 * wait with settle() instead of pump(). The last test uses real threads throughout and holds its
 * probes at a semaphore.
 */
#include "agents/discovery/agent_discovery.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <semaphore>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

using namespace std::chrono_literals;
using domain::AgentEngine;
namespace fs = std::filesystem;

// A report told apart from others by a mark in its first diagnostic slot.
NativeAgentDiscoveryReport marked(std::uint8_t mark, std::vector<ResolvedAgentExecutable> executables = {}) {
  NativeAgentDiscoveryReport report;
  report.executables = std::move(executables);
  report.script_diagnostics.emplace();
  (*report.script_diagnostics)[0] = EngineScriptDiagnostic{ScriptDiagnosticKind::InterpreterMissing, {}, mark};
  return report;
}

// Gives nullopt both for a call still waiting and for a failed probe, so comparing with a mark
// fails in either case. A successful report must come from marked(), since the diagnostics are
// read unchecked.
std::optional<std::uint8_t> mark_of(const std::optional<ProbeOutcome>& outcome) {
  if (!outcome || !*outcome) return std::nullopt;
  return (*(*outcome)->script_diagnostics)[0]->name_index;
}

// An inner discovery whose probes wait until the test answers them.
class GatedDiscovery final : public AgentDiscovery {
 public:
  boost::asio::awaitable<ProbeOutcome> probe_native() override {
    auto cell = std::make_shared<core::SetOnce<ProbeOutcome>>();
    // The index of a probe is its start order, counted from 0. The vector has no lock, as only the
    // test thread runs these coroutines.
    probes.push_back(cell);
    co_return co_await cell->wait();
  }
  void answer(std::size_t probe, ProbeOutcome outcome) { probes.at(probe)->set(std::move(outcome)); }
  std::vector<std::shared_ptr<core::SetOnce<ProbeOutcome>>> probes;
};

class SharedDiscovery : public ::testing::Test {
 protected:
  using Call = boost::asio::awaitable<ProbeOutcome> (SharedAgentDiscovery::*)();

  // Starts a call and returns where its outcome will land.
  std::shared_ptr<std::optional<ProbeOutcome>> call(std::function<boost::asio::awaitable<ProbeOutcome>()> operation) {
    // Shared because the coroutine may write it long after call() has returned. An empty optional
    // means the call is still waiting.
    auto result = std::make_shared<std::optional<ProbeOutcome>>();
    // The operation and the result are parameters and not captures: a coroutine keeps its
    // parameters in its own frame, while captures would die with the temporary lambda.
    tasks_.push_back(core::spawn(io_.get_executor(), [](auto operation, auto result) -> boost::asio::awaitable<void> {
      *result = co_await operation();
    }(std::move(operation), result)));
    // Brings the call to its first real wait, so a test can check the number of inner probes right
    // after it.
    pump();
    return result;
  }
  auto native() {
    return call([this] { return shared_->probe_native(); });
  }
  auto cached() {
    return call([this] { return shared_->probe_cached(); });
  }
  auto refresh() {
    return call([this] { return shared_->refresh_native(); });
  }
  auto for_launch(AgentEngine engine) {
    return call([this, engine] { return shared_->probe_for_launch(engine); });
  }
  // Runs every handler that is ready, again and again until none is.
  void pump() {
    do {
      // An io_context that ran out of work is stopped, and poll() would run nothing until it is
      // restarted.
      io_.restart();
    } while (io_.poll() > 0);
  }
  // Runs the loop until `done` holds: the currency check of a cached
  // program comes back from the blocking pool.
  void settle(const std::function<bool()>& done) {
    // Gives up after 1000 rounds of at most 10 ms, about 10 s, so a lost completion fails the test
    // instead of hanging it.
    for (int i = 0; i < 1000 && !done(); ++i) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(done());
  }

  // Members are destroyed in reverse order, so shared_ cancels its flights while the loop, the
  // clock and the pool still exist.
  boost::asio::io_context io_;
  core::ManualClock clock_;
  core::BlockingPool pool_{2};
  std::shared_ptr<GatedDiscovery> inner_ = std::make_shared<GatedDiscovery>();
  std::shared_ptr<SharedAgentDiscovery> shared_ =
      SharedAgentDiscovery::create(inner_, io_.get_executor(), pool_, clock_);
  std::vector<core::TaskHandle> tasks_;
};

TEST_F(SharedDiscovery, ConcurrentCallersShareOneProbe) {
  std::vector<std::shared_ptr<std::optional<ProbeOutcome>>> results;
  // The first call starts the flight and the other nine find it current and join it.
  for (int i = 0; i < 10; ++i) results.push_back(native());
  ASSERT_EQ(inner_->probes.size(), 1u);
  inner_->answer(0, marked(7));
  pump();
  for (const auto& result : results) EXPECT_EQ(mark_of(*result), 7);
  // A native probe never answers from the cache.
  auto again = native();
  EXPECT_EQ(inner_->probes.size(), 2u);
  inner_->answer(1, marked(8));
  pump();
  EXPECT_EQ(mark_of(*again), 8);
}

TEST_F(SharedDiscovery, TheCacheIsFreshForThirtySeconds) {
  auto first = native();
  inner_->answer(0, marked(1));
  pump();
  clock_.advance(29'900ms);
  EXPECT_EQ(mark_of(*cached()), 1);
  EXPECT_EQ(inner_->probes.size(), 1u);
  // The age is now 29.9 s + 0.1 s = 30 s, which no longer passes the strict comparison.
  clock_.advance(100ms);
  auto stale = cached();
  EXPECT_EQ(inner_->probes.size(), 2u);
  inner_->answer(1, marked(2));
  pump();
  EXPECT_EQ(mark_of(*stale), 2);

  // While a flight runs, a fresh cache is not used.
  auto running = native();
  // The report marked 2 has age zero here, yet the running flight takes precedence and this call
  // joins it.
  auto waiting = cached();
  EXPECT_FALSE(waiting->has_value());
  inner_->answer(2, marked(3));
  pump();
  EXPECT_EQ(mark_of(*waiting), 3);
}

TEST_F(SharedDiscovery, ALaunchUsesTheCacheOnlyWhileItsProgramIsStillThere) {
  vz::testing::TempDir dir;
  const fs::path claude = dir.write("claude", "#!/bin/sh\n");
  // The currency check requires an execute bit, which the written file may lack.
  fs::permissions(claude, fs::perms::owner_all);
  auto executable = ResolvedAgentExecutable::create(AgentEngine::ClaudeCode, claude, std::nullopt, std::nullopt);
  auto first = native();
  inner_->answer(0, marked(1, {*executable}));
  pump();

  clock_.advance(10s);
  auto launch = for_launch(AgentEngine::ClaudeCode);
  settle([&] { return launch->has_value(); });
  EXPECT_EQ(mark_of(*launch), 1);
  EXPECT_EQ(inner_->probes.size(), 1u);
  // An engine the cache does not know probes.
  auto codex = for_launch(AgentEngine::Codex);
  EXPECT_EQ(inner_->probes.size(), 2u);
  // This report replaces the first one in the cache and must list the Claude program too, or the
  // launch below would probe without any check.
  inner_->answer(1, marked(2, {*executable}));
  pump();

  // Resolving the path now fails, so the launch drops the cached report and starts probe 2, the
  // third one.
  fs::remove(claude);
  auto gone = for_launch(AgentEngine::ClaudeCode);
  settle([&] { return inner_->probes.size() == 3; });
  ASSERT_EQ(inner_->probes.size(), 3u);
  inner_->answer(2, marked(3));
  pump();
  EXPECT_EQ(mark_of(*gone), 3);
}

TEST_F(SharedDiscovery, ARefreshSupersedesTheRunningProbeAndItsWaitersFollowIt) {
  auto ordinary = native();
  auto refreshed = refresh();
  ASSERT_EQ(inner_->probes.size(), 2u);
  // The superseded probe ends first: its waiter still waits for the refresh.
  inner_->answer(0, marked(1));
  pump();
  // The answer did reach this waiter's cell, but its generation is old, so it went on to wait for
  // probe 1.
  EXPECT_FALSE(ordinary->has_value());
  inner_->answer(1, marked(2));
  pump();
  EXPECT_EQ(mark_of(*ordinary), 2);
  EXPECT_EQ(mark_of(*refreshed), 2);
  // The cache holds the refresh's report, as the superseded probe did not write to it.
  EXPECT_EQ(mark_of(*cached()), 2);
  EXPECT_EQ(inner_->probes.size(), 2u);
}

TEST_F(SharedDiscovery, RefreshesJoinARefreshOrAProbeThatFollowsASupersededOne) {
  auto first = refresh();
  auto second = refresh();
  EXPECT_EQ(inner_->probes.size(), 1u);
  inner_->answer(0, marked(1));
  pump();
  EXPECT_EQ(mark_of(*first), 1);
  EXPECT_EQ(mark_of(*second), 1);

  auto ordinary = native();      // probe 1
  auto superseding = refresh();  // probe 2 supersedes probe 1
  // The failure ends the current flight but leaves probe 1 marked as superseded, the state in
  // which a refresh joins an ordinary probe.
  inner_->answer(2, std::unexpected(NativeProbeError::Unavailable));
  pump();
  auto after = native();    // probe 3, while probe 1 still runs
  auto joined = refresh();  // joins probe 3
  EXPECT_EQ(inner_->probes.size(), 4u);
  inner_->answer(3, marked(4));
  // Probe 1 answers last and belongs to an old generation, so its mark 9 must not show up in the
  // cache below.
  inner_->answer(1, marked(9));
  pump();
  EXPECT_EQ(mark_of(*after), 4);
  EXPECT_EQ(mark_of(*joined), 4);
  EXPECT_EQ(mark_of(*cached()), 4);
}

TEST_F(SharedDiscovery, AFailedProbeLeavesNoCacheAndATimeoutIsNeverNotInstalled) {
  auto first = native();
  inner_->answer(0, std::unexpected(NativeProbeError::InvalidReport));
  pump();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->error(), NativeProbeError::InvalidReport);
  // The failure stored no report, so even a cached request has to start probe 1.
  auto next = cached();
  EXPECT_EQ(inner_->probes.size(), 2u);

  // Equals the default flight_timeout. Probe 1 is never answered, so only the clock can end this
  // flight.
  clock_.advance(5s);
  pump();
  ASSERT_TRUE(next->has_value());
  ASSERT_FALSE(next->value().has_value());
  EXPECT_EQ(next->value().error(), NativeProbeError::TimedOut);
}

TEST(NativeDiscovery, AtMostTwoProbesRunAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::counting_semaphore<8> finish(0);
  auto probe = [&]() -> ProbeOutcome {
    {
      std::lock_guard lock(mutex);
      ++started;
    }
    changed.notify_all();
    finish.acquire();
    return marked(0);
  };
  // More threads than slots, so it is the slots and not the pool that hold back the third probe.
  core::BlockingPool pool(4);
  NativeAgentDiscovery native(pool, NativeAgentDiscovery::make_slots(), probe);
  core::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::vector<core::TaskHandle> tasks;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 3; ++i) {
    // The coroutines take the discovery and the counter by reference, so the loop at the end of
    // the test must see them all finished before these locals go.
    tasks.push_back(
        runtime.spawn([](NativeAgentDiscovery& native, std::atomic<int>& finished) -> boost::asio::awaitable<void> {
          auto outcome = co_await native.probe_native();
          if (outcome) ++finished;
        }(native, finished)));
  }
  auto reach = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return started >= count; });
  };
  ASSERT_TRUE(reach(2));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(started, 2);
  }
  // One permit ends one probe, whose slot then lets the third start. The two permits released
  // later end the remaining two, 1 + 2 = 3.
  finish.release();
  ASSERT_TRUE(reach(3));
  finish.release(2);
  for (auto& task : tasks) {
    while (!task.finished()) std::this_thread::yield();
  }
  EXPECT_EQ(finished.load(), 3);
}

}  // namespace
}  // namespace vz::agents
