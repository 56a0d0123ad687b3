/*
 * Checks how a turn's program start fails and how its input is delivered, using small scripts run
 * as real child processes. The fixture writes a script to a temporary folder, spawns it through
 * the native backend and captures log lines, so a test can compare the returned chat error with
 * what was logged. Resolver refusals are injected, so those cases need no missing or broken
 * installation. Deadline failures are built by hand, so no test waits for one.
 */
#include "chat/runs/launch/provider_start.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/process/provider_spawn.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/log.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::ChatApplicationErrorKind;
using domain::ProviderDiagnostic;
using StartSpawn = std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>;
using Stage = agents::ProgramStartFailure::Stage;
using agents::ProviderProcessError;

// Prints what it was given as one JSON line.
constexpr std::string_view kEchoEngine = R"(#!/usr/bin/python3
import json, sys
data = sys.stdin.read()
print(json.dumps({"input": data, "args": sys.argv[1:]}))
)";
// Closes its input before anyone writes, says so, then waits to be ended.
constexpr std::string_view kDeafEngine = "#!/bin/sh\nexec 0<&-\necho ready\nexec sleep 600\n";

// Members are destroyed in reverse order of declaration, so their order here matters: the runtime
// goes first, then the reaper, then the io_context and the clock.
class ProviderStart : public ::testing::Test {
 protected:
  ProviderStart() {
    // The filter and the sink are process-wide, so the old filter is kept for the destructor to
    // put back. Info level is set so that the lines the tests look for are not filtered out by an
    // earlier setting.
    saved_filter_ = core::log_filter();
    core::set_log_filter(core::LogFilter::Info);
    core::set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
    fs::create_directories(dir_ / "work");
  }
  ~ProviderStart() override {
    // The sink captures this fixture and appends to log_, so it must be removed before the members
    // are destroyed.
    core::set_log_sink({});
    core::set_log_filter(saved_filter_);
  }

  // The real backend over a program written from `script`, or the failure
  // the resolver reports.
  std::shared_ptr<agents::ProviderProcessBackend> backend(std::string_view script,
                                                          std::optional<ProviderProcessError> refusal = std::nullopt) {
    const fs::path program = dir_.write("bin/engine", script);
    // The file is run directly through its "#!" line, so it needs the execute permission.
    fs::permissions(program, fs::perms::owner_all);
    agents::ProviderExecutable executable{.engine = AgentEngine::ClaudeCode,
                                          .canonical_path = fs::canonical(program),
                                          .launch_path = std::nullopt,
                                          .search_path = std::nullopt};
    return std::make_shared<agents::NativeProviderProcessBackend>(
        [executable, refusal](
            AgentEngine engine) -> asio::awaitable<std::expected<agents::ProviderExecutable, ProviderProcessError>> {
          // With a refusal set, the resolver fails before any program is chosen. The script is
          // still written but does not run.
          if (refusal) co_return std::unexpected(*refusal);
          auto found = executable;
          // The resolved program takes on whichever engine was asked for, so one script can stand
          // in for each of them.
          found.engine = engine;
          co_return found;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
  }

  agents::ProviderProcessLaunch launch(AgentEngine engine) {
    // Both results are dereferenced unchecked: the arguments are fixed and the constructor has
    // already created the work folder.
    return *agents::ProviderProcessLaunch::try_new_with_additional_directories(
        engine, {"-p", "x"}, *agents::ProviderWorkingDirectory::try_from_backend_path(dir_ / "work"),
        agents::ProviderInputMode::StdinChunk);
  }

  StartSpawn spawn(std::shared_ptr<agents::ProviderProcessBackend> with, AgentEngine engine) {
    return vz::testing::run_to_completion(io_, with->spawn(launch(engine)));
  }

  bool logged(std::string_view event, std::string_view field) const {
    for (const auto& line : log_) {
      // Both texts must be in the same line, so a reason logged for another event does not count.
      if (line.find(event) != std::string::npos && line.find(field) != std::string::npos) return true;
    }
    return false;
  }

  vz::testing::TempDir dir_;
  core::SystemClock clock_;
  // Outlives the reaper, whose thread ends child waits holding its strands.
  asio::io_context io_;
  // Built from clock_, which therefore has to be declared above it.
  pty::ChildReaper reaper_{clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  core::Uuid run_ = core::Uuid::v4();
  core::LogFilter saved_filter_ = core::LogFilter::Info;
  std::vector<std::string> log_;
};

// Reads until the output channel reports its end, so it returns only once the program's output is
// over.
asio::awaitable<std::vector<agents::ProviderOutputEvent>> drain_all(std::shared_ptr<agents::ProviderProcess> process) {
  auto output = co_await process->take_output();
  std::vector<agents::ProviderOutputEvent> events;
  while (auto event = co_await output->recv()) events.push_back(std::move(*event));
  co_return events;
}

// The script prints only after its read reaches end of input, so getting a line at all shows that
// the input was closed after the write.
TEST_F(ProviderStart, TheProgramGetsExactlyTheTextThenEndOfInput) {
  auto process = spawn(backend(kEchoEngine), AgentEngine::Codex);
  ASSERT_TRUE(process);
  // Blank lines inside and no line end at the close would show up any trimming, splitting or added
  // newline on the way.
  const std::string text = "BRIEF\n\n---\n\nno line end";
  auto written = vz::testing::run_to_completion(
      io_, write_provider_prompt_before_deadline(*process, text, run_, AgentEngine::Codex, std::chrono::seconds(180),
                                                 clock_));
  ASSERT_TRUE(written);
  auto events = vz::testing::run_to_completion(io_, drain_all(*process));
  ASSERT_FALSE(events.empty());
  const auto* line = std::get_if<agents::ProviderOutputEvent::Output>(&events.front().value);
  ASSERT_NE(line, nullptr);
  // The text comes back as a JSON string, so its line breaks survive the trip as part of a single
  // output line.
  EXPECT_EQ((*core::parse_json(line->text))["input"], text);
}

// Each row sends a resolver error through the real spawn and then through program_start_error,
// checking the chat error and both log fields. For example, Codex with UnresolvableBatchShim must
// give CodexBatchShimUnsupported, while OpenCode with the same error has no diagnostic and must
// give ProviderUnavailable.
TEST_F(ProviderStart, SpawnFailuresAreClassifiedByEngine) {
  struct Row {
    AgentEngine engine;
    ProviderProcessError error;
    std::optional<ProviderDiagnostic> kind;  // none: provider unavailable
    const char* reason;
    const char* process_error;
  };
  const Row rows[] = {
      {AgentEngine::ClaudeCode, ProviderProcessError::ExecutableUnavailable, ProviderDiagnostic::ClaudeNotInstalled,
       "reason=cli-not-installed", "process_error=unavailable"},
      {AgentEngine::Codex, ProviderProcessError::ExecutableUnavailable, ProviderDiagnostic::CodexNotInstalled,
       "reason=cli-not-installed", "process_error=unavailable"},
      {AgentEngine::Codex, ProviderProcessError::UnresolvableBatchShim, ProviderDiagnostic::CodexBatchShimUnsupported,
       "reason=cli-batch-shim-unsupported", "process_error=unsupported-batch-shim"},
      {AgentEngine::ClaudeCode, ProviderProcessError::UnresolvableBatchShim, ProviderDiagnostic::ClaudeShimUnresolved,
       "reason=cli-batch-shim-unsupported", "process_error=unsupported-batch-shim"},
      {AgentEngine::ClaudeCode, ProviderProcessError::OperationFailed, ProviderDiagnostic::ClaudeLaunchFailed,
       "reason=cli-launch-failed", "process_error=operation-failed"},
      {AgentEngine::Codex, ProviderProcessError::InvalidLaunch, ProviderDiagnostic::CodexLaunchFailed,
       "reason=cli-launch-failed", "process_error=invalid-launch"},
      {AgentEngine::OpenCode, ProviderProcessError::ExecutableUnavailable, ProviderDiagnostic::AgentNotInstalled,
       "reason=cli-not-installed", "process_error=unavailable"},
      {AgentEngine::OpenCode, ProviderProcessError::UnresolvableBatchShim, std::nullopt, "reason=unclassified",
       "process_error=unsupported-batch-shim"},
      {AgentEngine::Grok, ProviderProcessError::OperationFailed, ProviderDiagnostic::AgentLaunchFailed,
       "reason=cli-launch-failed", "process_error=operation-failed"},
  };
  for (const Row& row : rows) {
    // Several rows expect the same reason text, so lines from an earlier row must not satisfy a
    // later one.
    log_.clear();
    auto spawned = spawn(backend(kEchoEngine, row.error), row.engine);
    ASSERT_FALSE(spawned);
    // The error is taken from the spawn result, not from the row, so the row also checks that the
    // backend passes the resolver's error on unchanged.
    const domain::ChatApplicationError started = program_start_error(run_, row.engine, {Stage::Spawn, spawned.error()});
    if (row.kind) {
      ASSERT_EQ(started.kind(), ChatApplicationErrorKind::ProviderFailed);
      EXPECT_EQ(started.diagnostic(), *row.kind);
    } else {
      EXPECT_EQ(started.kind(), ChatApplicationErrorKind::ProviderUnavailable);
    }
    EXPECT_TRUE(logged("provider.spawn_failed", row.reason)) << static_cast<int>(row.engine);
    EXPECT_TRUE(logged("provider.spawn_failed", row.process_error)) << static_cast<int>(row.engine);
  }
  // An engine outside every named group falls through to the unclassified kind, even for a missing
  // executable.
  EXPECT_EQ(spawn_failure_kind(AgentEngine::Gemini, ProviderProcessError::ExecutableUnavailable), kUnclassifiedFailure);
}

TEST_F(ProviderStart, InputThatCannotBeDeliveredEndsTheStart) {
  // A program that closed its input before the write.
  auto deaf = spawn(backend(kDeafEngine), AgentEngine::ClaudeCode);
  ASSERT_TRUE(deaf);
  auto output = vz::testing::run_to_completion(io_, (*deaf)->take_output());
  ASSERT_TRUE(output);
  // Waiting for the "ready" line fixes the order: the script prints it after closing its input.
  // Without the wait, the write could land in the pipe before the close and succeed.
  auto ready = vz::testing::run_to_completion(io_, output->recv());
  ASSERT_TRUE(ready);
  // The deadline is far longer than the write should need, so the failure comes from the write and
  // not from a stall.
  auto refused = vz::testing::run_to_completion(
      io_, write_provider_prompt_before_deadline(*deaf, "hello", run_, AgentEngine::ClaudeCode,
                                                 std::chrono::seconds(180), clock_));
  ASSERT_FALSE(refused);
  // The script is still sleeping at this point. Input that cannot be written is enough for this
  // kind, whether or not the process has ended.
  EXPECT_EQ(refused.error().diagnostic(), ProviderDiagnostic::ClaudeExitedBeforePrompt);
  EXPECT_TRUE(logged("provider.startup_failed", "reason=cli-exited-before-prompt"));

  // An empty text is refused by the process layer.
  auto listening = spawn(backend(kEchoEngine), AgentEngine::Codex);
  ASSERT_TRUE(listening);
  auto empty = vz::testing::run_to_completion(
      io_, write_provider_prompt_before_deadline(*listening, "", run_, AgentEngine::Codex, std::chrono::seconds(180),
                                                 clock_));
  ASSERT_FALSE(empty);
  // The program is running and reading, yet the refused write gets the same kind as a closed
  // input, because every write or close error is classified by engine alone.
  EXPECT_EQ(empty.error().diagnostic(), ProviderDiagnostic::CodexExitedBeforePrompt);
  EXPECT_EQ(provider_startup_error(run_, AgentEngine::Gemini, kUnclassifiedFailure).kind(),
            ChatApplicationErrorKind::ProviderUnavailable);
}

TEST_F(ProviderStart, AStartPastItsDeadlineIsTheEnginesStall) {
  for (AgentEngine engine : {AgentEngine::ClaudeCode, AgentEngine::Codex}) {
    // No process error is given, since the deadline stage is classified from the engine and does
    // not read it.
    const domain::ChatApplicationError stalled = program_start_error(run_, engine, {Stage::Deadline});
    EXPECT_EQ(stalled.diagnostic(),
              engine == AgentEngine::ClaudeCode ? ProviderDiagnostic::ClaudeStalled : ProviderDiagnostic::CodexStalled);
  }
  EXPECT_TRUE(logged("provider.startup_failed", "reason=cli-unresponsive"));
}

}  // namespace
}  // namespace vz::chat
