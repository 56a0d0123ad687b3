/*
 * Drives the availability service with scripted discovery and WSL sources, a manual clock and a
 * single-threaded io_context, so each test decides when a probe answers and when time passes.
 * Simple cases run one operation to completion. Cases about sharing and time limits spawn the
 * callers, poll until they are all suspended, look at the snapshot, then release the probe or
 * advance the clock and run the context again. Call counters on the fakes show whether the cache
 * was used or a new probe began.
 */
#include "agents/discovery/agent_availability.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/discovery/agent_discovery.hpp"
#include "domain/agent/engine_catalog.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

using domain::AgentEngine;
using vz::testing::run_to_completion;

// A discovery whose answers the test sets; with `held` set, every probe
// waits until the test releases it.
class ScriptedDiscovery final : public AgentDiscovery {
 public:
  // The two entry points count separately but share one answer, so a test can tell a first probe
  // from a forced one by the counters alone.
  boost::asio::awaitable<ProbeOutcome> probe_native() override {
    ++probes;
    co_return co_await answer();
  }
  boost::asio::awaitable<ProbeOutcome> refresh_native() override {
    ++refreshes;
    co_return co_await answer();
  }
  // Raises the value by one so that each release is a change, whatever the gate held before.
  void release() { gate.set(gate.get() + 1); }

  ProbeOutcome outcome = NativeAgentDiscoveryReport{};
  bool held = false;
  // Unlike `held`, this goes back to waiting after every change of the gate, so only cancelling
  // the probe can end it.
  bool forever = false;
  int probes = 0;
  int refreshes = 0;
  core::Watch<int> gate{0};

 private:
  boost::asio::awaitable<ProbeOutcome> answer() {
    if (held || forever) {
      // The gate is read when the probe starts, so an earlier release doesn't let a later probe
      // through. Each held probe needs its own release.
      const int seen = gate.get();
      do {
        auto waiting = gate.changed(seen);
        co_await std::move(waiting);
      } while (forever);
    }
    // The outcome is read after the wait, so it may still be changed while a probe is held.
    co_return outcome;
  }
};

// The base fixture's service has no WSL source, so its tests see native results only.
class AgentAvailability : public ::testing::Test {
 protected:
  // Creates two small program files with execute permission and builds a report that names them:
  // Codex and OpenCode are found, and Claude Code is not.
  void SetUp() override {
    for (const char* name : {"codex", "opencode"}) {
      const std::filesystem::path program = dir_.write(std::string("bin/") + name, "#!/bin/sh\n");
      ::chmod(program.c_str(), 0755);
    }
    auto codex = ResolvedAgentExecutable::create(AgentEngine::Codex, dir_ / "bin/codex", std::nullopt, std::nullopt);
    auto open_code =
        ResolvedAgentExecutable::create(AgentEngine::OpenCode, dir_ / "bin/opencode", std::nullopt, std::nullopt);
    ASSERT_TRUE(codex && open_code);
    found_.executables = {*codex, *open_code};
  }
  // Runs the shared context until the operation finishes. The service's probe task uses the same
  // context, so it makes progress here too.
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return run_to_completion(io_, std::move(operation));
  }
  static std::vector<AgentEngine> engines_of(const AgentAvailabilityView& view) {
    std::vector<AgentEngine> engines;
    for (const TeammateAvailabilityView& teammate : view.teammates) engines.push_back(teammate.engine);
    return engines;
  }

  vz::testing::TempDir dir_;
  NativeAgentDiscoveryReport found_;
  boost::asio::io_context io_;
  // Time stands still until a test advances it, so no limit can expire by accident on a slow
  // machine.
  core::ManualClock clock_;
  std::shared_ptr<ScriptedDiscovery> discovery_ = std::make_shared<ScriptedDiscovery>();
  // Declared last because it uses the members above when it is initialized. It is also destroyed
  // first, before the clock and the context that must outlive it.
  std::shared_ptr<AgentAvailabilityService> service_ =
      AgentAvailabilityService::create(discovery_, io_.get_executor(), clock_);
};

TEST_F(AgentAvailability, BeforeAProbeEveryTeammateIsAnUnverifiedDefault) {
  const AgentAvailabilityView view = service_->snapshot();
  EXPECT_EQ(view.phase, "pending");
  EXPECT_FALSE(view.has_probed);
  EXPECT_FALSE(view.is_loading);
  EXPECT_EQ(view.issue, std::nullopt);
  EXPECT_EQ(engines_of(view), teammate_engines());
  // The literal count makes a change to the engine catalog show up here. Comparing with
  // teammate_engines() alone would not, since the view is built from that same list.
  ASSERT_EQ(view.teammates.size(), 14u);
  for (const TeammateAvailabilityView& teammate : view.teammates) {
    EXPECT_TRUE(teammate.installed);
    EXPECT_FALSE(teammate.verified);
    EXPECT_EQ(teammate.diagnostic, std::nullopt);
    EXPECT_EQ(teammate.wsl_distributions, std::nullopt);
  }
  EXPECT_EQ(discovery_->probes, 0);
}

TEST_F(AgentAvailability, AProbeListsTheInstalledEnginesFirstAndIsNotRepeated) {
  discovery_->outcome = found_;
  const AgentAvailabilityView view = run(service_->probe());
  EXPECT_EQ(view.phase, "ready");
  EXPECT_TRUE(view.has_probed);
  ASSERT_EQ(view.teammates.size(), 14u);
  // The two found engines move to the front in catalog order, and Claude Code, the first of the
  // missing ones, follows in third place.
  EXPECT_EQ(view.teammates[0].engine, AgentEngine::Codex);
  EXPECT_TRUE(view.teammates[0].installed && view.teammates[0].verified);
  EXPECT_EQ(view.teammates[0].diagnostic, std::nullopt);
  EXPECT_EQ(view.teammates[1].engine, AgentEngine::OpenCode);
  EXPECT_EQ(view.teammates[2].engine, AgentEngine::ClaudeCode);
  EXPECT_FALSE(view.teammates[2].installed);
  EXPECT_TRUE(view.teammates[2].verified);
  EXPECT_EQ(view.teammates[2].diagnostic, found_.absence_diagnostic(AgentEngine::ClaudeCode));

  // Equal views alone could also come from a second probe with the same answer. The counter below
  // shows that the cache was used.
  EXPECT_EQ(run(service_->probe()), view);
  EXPECT_EQ(service_->snapshot(), view);
  EXPECT_EQ(discovery_->probes, 1);

  // A forced probe asks the discovery for a fresh report.
  discovery_->outcome = NativeAgentDiscoveryReport{};
  const AgentAvailabilityView fresh = run(service_->reprobe());
  EXPECT_EQ(discovery_->refreshes, 1);
  EXPECT_EQ(fresh.phase, "ready");
  // An empty report is still a successful one: the phase is "ready", and with nothing found the
  // list falls back to plain catalog order.
  EXPECT_FALSE(fresh.teammates[0].installed);
}

TEST_F(AgentAvailability, AFailedProbeStaysFailedUntilForced) {
  discovery_->outcome = std::unexpected(NativeProbeError::Unavailable);
  const AgentAvailabilityView failed = run(service_->probe());
  EXPECT_EQ(failed.phase, "unavailable");
  EXPECT_EQ(failed.issue, "unavailable");
  EXPECT_TRUE(failed.has_probed);
  for (const TeammateAvailabilityView& teammate : failed.teammates) EXPECT_FALSE(teammate.installed);
  // Failed is a settled state, so this second call returns at once and the counter stays at 1.
  EXPECT_EQ(run(service_->probe()), failed);
  EXPECT_EQ(discovery_->probes, 1);

  discovery_->outcome = found_;
  EXPECT_EQ(run(service_->reprobe()).phase, "ready");
  EXPECT_EQ(discovery_->refreshes, 1);
}

TEST_F(AgentAvailability, CallersDuringAProbeShareItAndSeeItLoading) {
  discovery_->outcome = found_;
  discovery_->held = true;
  std::vector<AgentAvailabilityView> settled;
  auto keep = [&settled](std::exception_ptr, AgentAvailabilityView view) { settled.push_back(std::move(view)); };
  boost::asio::co_spawn(io_, service_->probe(), keep);
  // The forced call finds the state already at Loading and joins the running probe, so it starts
  // no refresh of its own.
  boost::asio::co_spawn(io_, service_->reprobe(), keep);
  // poll() runs what is ready and returns without blocking, which leaves both callers suspended on
  // the held probe.
  io_.poll();
  const AgentAvailabilityView loading = service_->snapshot();
  EXPECT_EQ(loading.phase, "loading");
  EXPECT_TRUE(loading.is_loading);
  EXPECT_FALSE(loading.has_probed);
  EXPECT_TRUE(settled.empty());

  discovery_->release();
  // An io_context that has run out of ready work may be stopped, and it must be restarted before
  // it will run handlers again.
  io_.restart();
  io_.run();
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0].phase, "ready");
  EXPECT_EQ(settled[0], settled[1]);
  // The sum is checked because the point is that one probe served both callers, whichever of them
  // started it.
  EXPECT_EQ(discovery_->probes + discovery_->refreshes, 1);

  // A re-probe keeps the last result visible while it runs.
  boost::asio::co_spawn(io_, service_->reprobe(), keep);
  io_.restart();
  io_.poll();
  const AgentAvailabilityView refreshing = service_->snapshot();
  EXPECT_EQ(refreshing.phase, "loading");
  EXPECT_TRUE(refreshing.has_probed);
  // `verified` is set only when the view is built from a report, so this shows that the earlier
  // result is still in use during the refresh.
  EXPECT_TRUE(refreshing.teammates[0].verified);
  // `held` is still set, so the re-probe needs a second release.
  discovery_->release();
  io_.restart();
  io_.run();
  EXPECT_EQ(settled.size(), 3u);
}

TEST_F(AgentAvailability, AProbeThatOutrunsItsLimitHasTimedOut) {
  discovery_->forever = true;
  std::optional<AgentAvailabilityView> settled;
  boost::asio::co_spawn(io_, service_->probe(),
                        [&settled](std::exception_ptr, AgentAvailabilityView view) { settled = std::move(view); });
  io_.poll();
  EXPECT_FALSE(settled);
  // Exactly the native limit. The poll above must come first, so that the probe and its timer have
  // started before time moves.
  clock_.advance(std::chrono::seconds(6));
  io_.restart();
  // Stops as soon as the caller has its view. run_one() returns 0 when no work is left, so a
  // missing result ends the loop and fails the assertion below.
  while (!settled && io_.run_one() > 0) {
  }
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->phase, "unavailable");
  EXPECT_EQ(settled->issue, "timedOut");
}


// WSL distributions as the test lists them, each with the engines found in
// it; with `hang` set, every report waits for ever.
class ScriptedWsl final : public WslAgentSource {
 public:
  boost::asio::awaitable<std::optional<std::vector<std::string>>> distributions() override {
    ++listings;
    co_return names;
  }
  boost::asio::awaitable<std::optional<std::vector<AgentEngine>>> agents_in(std::string distribution) override {
    // Recorded before any wait, so a distribution that hangs still appears in the list.
    scanned.push_back(distribution);
    if (hang) {
      // Nothing ever sets this watch, so the wait ends only when the scan is cancelled.
      auto waiting = never.changed(0);
      co_await std::move(waiting);
    }
    auto found = agents.find(distribution);
    // A distribution without an entry in `agents` counts as a failed report, which differs from an
    // entry with an empty list.
    if (found == agents.end()) co_return std::nullopt;
    co_return found->second;
  }
  boost::asio::awaitable<void> invalidate() override {
    ++invalidations;
    co_return;
  }

  // Without a value the listing itself fails; an empty vector would mean that there are no
  // distributions.
  std::optional<std::vector<std::string>> names;
  std::map<std::string, std::vector<AgentEngine>> agents;
  bool hang = false;
  int listings = 0;
  int invalidations = 0;
  std::vector<std::string> scanned;
  core::Watch<int> never{0};
};

// Adds a second service with a WSL source on the same discovery, context and clock. The tests
// below probe only through this one.
class AgentAvailabilityInWsl : public AgentAvailability {
 protected:
  std::shared_ptr<ScriptedWsl> wsl_ = std::make_shared<ScriptedWsl>();
  std::shared_ptr<AgentAvailabilityService> wsl_service_ =
      AgentAvailabilityService::create(discovery_, io_.get_executor(), clock_, wsl_);
};

TEST_F(AgentAvailabilityInWsl, AnEngineFoundOnlyInWslIsInstalledThere) {
  discovery_->outcome = found_;  // codex and opencode here, no claude
  wsl_->names = std::vector<std::string>{"Ubuntu", "Debian"};
  wsl_->agents = {{"Ubuntu", {AgentEngine::ClaudeCode, AgentEngine::Codex}}, {"Debian", {AgentEngine::ClaudeCode}}};
  const AgentAvailabilityView view = run(wsl_service_->probe());
  ASSERT_EQ(view.teammates.size(), 14u);
  // Claude Code is missing from the native report but found in WSL, so it counts as installed and
  // takes its catalog place ahead of Codex.
  EXPECT_EQ(engines_of(view)[0], AgentEngine::ClaudeCode);
  EXPECT_TRUE(view.teammates[0].installed);
  EXPECT_EQ(view.teammates[0].diagnostic, std::nullopt);
  EXPECT_EQ(view.teammates[0].wsl_distributions, (std::vector<std::string>{"Ubuntu", "Debian"}));
  EXPECT_EQ(view.teammates[1].engine, AgentEngine::Codex);
  // Codex was found natively as well. Its WSL distributions are listed all the same, because the
  // scan reports every engine it sees.
  EXPECT_EQ(view.teammates[1].wsl_distributions, std::vector<std::string>{"Ubuntu"});
  // The first probe leaves the source's memory alone; only the forced one below clears it.
  EXPECT_EQ(wsl_->invalidations, 0);
  run(wsl_service_->reprobe());
  EXPECT_EQ(wsl_->invalidations, 1) << "a re-probe forgets what WSL said";
}

TEST_F(AgentAvailabilityInWsl, BothMainEnginesHereLeaveWslUnasked) {
  // Reuses the path of the codex program, since the test needs a Claude Code entry in the report
  // and not a third file.
  auto claude = ResolvedAgentExecutable::create(AgentEngine::ClaudeCode, dir_ / "bin/codex", std::nullopt, std::nullopt);
  ASSERT_TRUE(claude);
  found_.executables.push_back(*claude);
  discovery_->outcome = found_;
  wsl_->names = std::vector<std::string>{"Ubuntu"};
  const AgentAvailabilityView view = run(wsl_service_->probe());
  // The listing count is the real check here: the scan was skipped altogether, and not merely
  // found empty.
  EXPECT_EQ(wsl_->listings, 0);
  for (const TeammateAvailabilityView& teammate : view.teammates) EXPECT_EQ(teammate.wsl_distributions, std::nullopt);
}

TEST_F(AgentAvailabilityInWsl, DockerDistributionsAreSkippedAndAtMostSixScanned) {
  discovery_->outcome = found_;
  wsl_->names = std::vector<std::string>{"docker-desktop", "Docker-Desktop-Data", "a", "b", "c", "d", "e", "f", "g", "h"};
  run(wsl_service_->probe());
  // Of ten names two are Docker's, six are scanned and "g" and "h" are left out. None of the six
  // has an entry, so this also shows that failed reports count towards the cap.
  EXPECT_EQ(wsl_->scanned, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(AgentAvailabilityInWsl, AScanThatOutrunsItsLimitLeavesTheNativeResult) {
  discovery_->outcome = found_;
  wsl_->names = std::vector<std::string>{"Ubuntu"};
  wsl_->agents = {{"Ubuntu", {AgentEngine::ClaudeCode}}};
  wsl_->hang = true;
  std::optional<AgentAvailabilityView> settled;
  boost::asio::co_spawn(io_, wsl_service_->probe(),
                        [&settled](std::exception_ptr, AgentAvailabilityView view) { settled = std::move(view); });
  io_.poll();
  EXPECT_FALSE(settled);
  // The native answer came without any clock time passing, so the scan's 30 seconds began at zero
  // and end exactly here.
  clock_.advance(std::chrono::seconds(30));
  io_.restart();
  while (!settled && io_.run_one() > 0) {
  }
  ASSERT_TRUE(settled);
  // A late scan is not a failed probe. The phase stays "ready", and Codex leads again because
  // nothing from WSL was added.
  EXPECT_EQ(settled->phase, "ready");
  EXPECT_EQ(engines_of(*settled)[0], AgentEngine::Codex);
  for (const TeammateAvailabilityView& teammate : settled->teammates) EXPECT_EQ(teammate.wsl_distributions, std::nullopt);
}

TEST(TeammateEngines, AreTheCatalogsEnginesInItsOrderWithoutTheTerminal) {
  std::vector<AgentEngine> from_catalog;
  for (const domain::EngineCatalogRecord& record : domain::engine_catalog().engines) {
    // The service selects by the record's `teammate` flag, while this list leaves out the Terminal
    // by name. The two rules must give the same engines.
    if (record.wire_id != AgentEngine::Terminal) from_catalog.push_back(record.wire_id);
  }
  EXPECT_EQ(teammate_engines(), from_catalog);
}

TEST(AgentAvailabilityCommands, RefuseANewerSchemaAndReadTheCache) {
  boost::asio::io_context io;
  core::ManualClock clock;
  auto discovery = std::make_shared<ScriptedDiscovery>();
  auto service = AgentAvailabilityService::create(discovery, io.get_executor(), clock);
  // One version below the supported one and one above it, since the check is for equality and not
  // for a minimum.
  for (std::uint16_t version : {0, 2}) {
    auto refused = run_to_completion(io, get_agent_availability_body(service, {.supported_schema_version = version}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error.code, "unsupported_schema");
  }
  // Reading, even with `force`, never starts a probe.
  auto read = run_to_completion(io, get_agent_availability_body(service, {.supported_schema_version = 1, .force = true}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->phase, "pending");
  EXPECT_EQ(discovery->probes + discovery->refreshes, 0);
  auto probed = run_to_completion(io, probe_agent_availability_body(service, {.supported_schema_version = 1}));
  ASSERT_TRUE(probed.has_value());
  EXPECT_EQ(probed->phase, "ready");
  // Without `force` the command takes the plain probe path, so the count rises on `probes`. The
  // fake's default outcome is an empty report, which is enough for "ready".
  EXPECT_EQ(discovery->probes, 1);
}

}  // namespace
}  // namespace vz::agents
