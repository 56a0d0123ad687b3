/*
 * Checks the failure kinds and the exact text of the warnings written for them. The log tests
 * share a fixture that captures each written line in memory, then look for field fragments such as
 * "exit_code=3", so the order of fields within a line is left open. The kind tests need no log and
 * run without the fixture.
 */
#include "chat/runs/provider_failures.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/process/provider_output.hpp"
#include "agents/process/provider_process_error.hpp"
#include "libs/core/log.hpp"

namespace vz::chat {
namespace {

using domain::AgentEngine;
using domain::ChatEngineEvent;
using domain::ProviderDiagnostic;

// Redirects the log for one test at a time. The filter and sink are set through free functions and
// outlive the fixture object, so both must be put back after each test.
class FailureLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the change below, as it could not be read back afterwards.
    saved_ = core::log_filter();
    core::set_log_filter(core::LogFilter::Info);
    // The sink captures this fixture, so it must not stay installed once the test object is gone;
    // TearDown replaces it. The line arrives as a view and is copied into a string to be kept.
    core::set_log_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    core::set_log_sink({});
    core::set_log_filter(saved_);
  }

  core::LogFilter saved_ = core::LogFilter::Info;
  std::vector<std::string> lines_;
  const core::Uuid run_ = *core::Uuid::parse("0f000000-0000-4000-8000-000000000001");
};

// Each row gives a turn's events and the reason expected in the one warning, or nullptr where
// silence is expected.
TEST_F(FailureLog, FailedTurnIsClassifiedByItsFirstFailure) {
  const std::string curated(domain::provider_diagnostic_sentence(ProviderDiagnostic::CodexStalled));
  std::string almost = curated;
  // Same length and same text up to the last character, so a match by prefix or by length would
  // wrongly pass as the curated sentence.
  almost.back() = '!';
  struct Row {
    const char* name;
    std::vector<ChatEngineEvent> events;
    const char* reason;  // nullptr: nothing written
  };
  const Row rows[] = {
      {"curated sentence", {ChatEngineEvent::Failed{curated}}, "reason=cli-unresponsive"},
      {"first of two failures decides",
       {ChatEngineEvent::Item{}, ChatEngineEvent::Failed{"odd"}, ChatEngineEvent::Failed{curated}},
       "reason=unclassified"},
      {"one character off", {ChatEngineEvent::Failed{almost}}, "reason=unclassified"},
      {"codex exit sentence",
       {ChatEngineEvent::Failed{domain::provider_exit_message(AgentEngine::Codex, 3)}},
       "reason=cli-exited-without-result"},
      {"no failure event", {ChatEngineEvent::Completed{true}}, nullptr},
  };
  for (const Row& row : rows) {
    // Lines pile up across rows, and the count below is meant per row.
    lines_.clear();
    log_failed_turn(FailureSurface::Chat, run_, AgentEngine::Codex, 3, 120, row.events);
    if (row.reason == nullptr) {
      EXPECT_TRUE(lines_.empty()) << row.name;
      continue;
    }
    // An assertion that stops the test, because the checks after it read lines_[0].
    ASSERT_EQ(lines_.size(), 1u) << row.name;
    EXPECT_NE(lines_[0].find("event=provider.turn_failed"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find(row.reason), std::string::npos) << row.name << ": " << lines_[0];
    EXPECT_NE(lines_[0].find("exit_code=3"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find("stderr_bytes=120"), std::string::npos) << lines_[0];
    EXPECT_NE(lines_[0].find("engine=Codex"), std::string::npos) << lines_[0];
  }
}

// Calls the log functions once each, or twice where an argument changes the wording, and compares
// line i with row i of the table. Calls and rows must therefore stay in the same order.
TEST_F(FailureLog, EventsCarryTheirClassification) {
  log_spawn_failure(std::nullopt, AgentEngine::ClaudeCode, agents::ProviderProcessError::ExecutableUnavailable,
                    kUnclassifiedFailure);
  log_spawn_failure(run_, AgentEngine::ClaudeCode, agents::ProviderProcessError::UnresolvableBatchShim,
                    ProviderDiagnostic::ClaudeShimUnresolved);
  log_turn_stalled(FailureSurface::Chat, run_, AgentEngine::Codex, true, 1'800);
  log_turn_stalled(FailureSurface::AgentDraft, run_, AgentEngine::Codex, false, 180);
  log_protocol_violation(FailureSurface::Chat, run_, AgentEngine::Codex, agents::ProviderStreamFailure::NotUtf8);
  log_output_closed(FailureSurface::Chat, run_, AgentEngine::Cursor);
  log_startup_failure(run_, AgentEngine::Codex, ProviderDiagnostic::CodexExitedBeforePrompt);
  // Seven calls, seven lines, seven rows. It must stop the test on a mismatch, since the loop
  // below indexes the table by the number of lines and would run past its end if there were more.
  ASSERT_EQ(lines_.size(), 7u);
  const char* expected[][3] = {
      {"event=provider.spawn_failed", "run_id=None", "reason=unclassified"},
      {"process_error=unsupported-batch-shim", "Some(0f000000-0000-4000-8000-000000000001)",
       "reason=cli-batch-shim-unsupported"},
      {"event=provider.turn_stalled", "stall=went-silent", "quiet_for_secs=1800"},
      {"surface=agent_draft", "stall=never-answered", "quiet_for_secs=180"},
      {"event=provider.stream_unreadable", "violation=non-utf8", "surface=chat"},
      {"event=provider.output_closed_before_exit", "engine=Cursor", "run_id=0f000000"},
      {"event=provider.startup_failed", "reason=cli-exited-before-prompt", "engine=Codex"},
  };
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    EXPECT_TRUE(lines_[i].starts_with("WARN")) << lines_[i];
    // Three fragments per row, found anywhere in the line; "run_id=0f000000" needs only the start
    // of the id.
    for (const char* part : expected[i])
      EXPECT_NE(lines_[i].find(part), std::string::npos) << part << " in " << lines_[i];
  }
}

TEST_F(FailureLog, NothingIsWrittenWhenWarningsAreFilteredOut) {
  // Overrides the Info filter from SetUp; TearDown still restores the one saved before it.
  core::set_log_filter(core::LogFilter::Error);
  // The events do hold a failure, so the filter is the only reason left for writing nothing.
  log_failed_turn(FailureSurface::Chat, run_, AgentEngine::Codex, 1, 0, {ChatEngineEvent::Failed{"x"}});
  log_turn_stalled(FailureSurface::Chat, run_, AgentEngine::Codex, true, 5);
  log_spawn_failure(run_, AgentEngine::Codex, agents::ProviderProcessError::OperationFailed, kUnclassifiedFailure);
  EXPECT_TRUE(lines_.empty());
}

TEST(ProviderFailureKinds, EnginesChooseTheirOwnKinds) {
  struct Row {
    AgentEngine engine;
    ProviderFailureKind launch, stall, unreadable;
  };
  // Grok stands for the engines that share the agent-wide kinds, and Gemini for those that reach
  // the default and have none.
  const Row rows[] = {
      {AgentEngine::ClaudeCode, ProviderDiagnostic::ClaudeLaunchFailed, ProviderDiagnostic::ClaudeStalled,
       ProviderDiagnostic::ClaudeStreamUnreadable},
      {AgentEngine::Codex, ProviderDiagnostic::CodexLaunchFailed, ProviderDiagnostic::CodexStalled,
       ProviderDiagnostic::CodexStreamUnreadable},
      {AgentEngine::Grok, ProviderDiagnostic::AgentLaunchFailed, ProviderDiagnostic::AgentStalled,
       ProviderDiagnostic::AgentStreamUnreadable},
      {AgentEngine::Gemini, kUnclassifiedFailure, kUnclassifiedFailure, kUnclassifiedFailure},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(launch_failed_kind(row.engine), row.launch);
    EXPECT_EQ(stalled_kind(row.engine), row.stall);
    EXPECT_EQ(unreadable_output_kind(row.engine), row.unreadable);
    // Any failure but an over-long line must give the same kind as the overload without a failure.
    EXPECT_EQ(unreadable_output_kind(row.engine, agents::ProviderStreamFailure::NotJson), row.unreadable);
    // An over-long line is not an old program: it says what it is.
    EXPECT_EQ(unreadable_output_kind(row.engine, agents::ProviderStreamFailure::TooLong),
              ProviderDiagnostic::LineTooLong);
  }
  // This reason is the last entry of the table, so a missing entry anywhere before it would shift
  // the table and fail here.
  EXPECT_EQ(provider_failure_reason(ProviderDiagnostic::LineTooLong), "cli-line-too-long");
  EXPECT_EQ(provider_failure_sentence(kUnclassifiedFailure), "The provider could not complete this turn.");
  // A reason shared by several diagnostics, looked up through one of them. Together with the next
  // check it tests entries inside the table as well as its end.
  EXPECT_EQ(provider_failure_reason(ProviderDiagnostic::GrokNotSignedIn), "cli-not-signed-in");
  EXPECT_EQ(provider_failure_reason(ProviderDiagnostic::ClaudeBackgroundWorkerAbandoned),
            "cli-background-worker-abandoned");
}

}  // namespace
}  // namespace vz::chat
