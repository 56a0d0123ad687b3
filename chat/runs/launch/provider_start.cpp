/*
 * Turns the ways an engine program can fail to start into one failure kind, logs it and returns
 * the matching chat error. Spawn and prompt-write failures are first classified by engine, and the
 * kind then decides both the log line and the error. The prompt writer runs after a successful
 * spawn and reports its own failures along the same path.
 */
#include "chat/runs/launch/provider_start.hpp"

#include <utility>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/due_time.hpp"

namespace vz::chat {

namespace {

using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ProviderDiagnostic;

// An empty kind means unclassified, which has no diagnostic to carry.
ChatApplicationError start_error_of(ProviderFailureKind kind) {
  if (!kind) return ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable);
  return ChatApplicationError::provider_failed(*kind);
}

boost::asio::awaitable<agents::ProviderResult> write_then_close(std::shared_ptr<agents::ProviderProcess> process,
                                                                std::string text) {
  // A failed write returns at once and leaves the input unclosed. The program sees end of input
  // only after the whole text was accepted.
  auto written = co_await process->write_stdin_chunk(std::move(text));
  if (!written) co_return written;
  co_return co_await process->close_stdin();
}

}  // namespace

ProviderFailureKind spawn_failure_kind(AgentEngine engine, agents::ProviderProcessError error) {
  // These three engines share one not-installed diagnostic. They have none for a batch shim, so
  // that case is unclassified for them.
  const bool protocol_engine =
      engine == AgentEngine::OpenCode || engine == AgentEngine::Cursor || engine == AgentEngine::Grok;
  if (error == agents::ProviderProcessError::ExecutableUnavailable) {
    if (engine == AgentEngine::ClaudeCode) return ProviderDiagnostic::ClaudeNotInstalled;
    if (engine == AgentEngine::Codex) return ProviderDiagnostic::CodexNotInstalled;
    if (protocol_engine) return ProviderDiagnostic::AgentNotInstalled;
    return kUnclassifiedFailure;
  }
  if (error == agents::ProviderProcessError::UnresolvableBatchShim) {
    if (engine == AgentEngine::ClaudeCode) return ProviderDiagnostic::ClaudeShimUnresolved;
    if (engine == AgentEngine::Codex) return ProviderDiagnostic::CodexBatchShimUnsupported;
    return kUnclassifiedFailure;
  }
  return launch_failed_kind(engine);
}

ProviderFailureKind prompt_write_failure_kind(AgentEngine engine) {
  if (engine == AgentEngine::ClaudeCode) return ProviderDiagnostic::ClaudeExitedBeforePrompt;
  if (engine == AgentEngine::Codex) return ProviderDiagnostic::CodexExitedBeforePrompt;
  return kUnclassifiedFailure;
}

ChatApplicationError provider_startup_error(const core::Uuid& run_id, AgentEngine engine, ProviderFailureKind kind) {
  log_startup_failure(run_id, engine, kind);
  return start_error_of(kind);
}

ChatApplicationError program_start_error(const core::Uuid& run_id, AgentEngine engine,
                                         agents::ProgramStartFailure failure) {
  using Stage = agents::ProgramStartFailure::Stage;
  switch (failure.stage) {
    case Stage::Attach:
      return provider_startup_error(run_id, engine, spawn_failure_kind(engine, failure.error));
    case Stage::Deadline:
      return provider_startup_error(run_id, engine, stalled_kind(engine));
    case Stage::Output:
      return provider_startup_error(run_id, engine, launch_failed_kind(engine));
    // A failed spawn leaves the switch because it is logged differently: its log call also takes
    // the process error, which the startup log does not.
    case Stage::Spawn:
      break;
  }
  const ProviderFailureKind kind = spawn_failure_kind(engine, failure.error);
  log_spawn_failure(run_id, engine, failure.error, kind);
  return start_error_of(kind);
}

boost::asio::awaitable<std::expected<void, ChatApplicationError>> write_provider_prompt_before_deadline(
    std::shared_ptr<agents::ProviderProcess> process, std::string text, core::Uuid run_id, AgentEngine engine,
    std::chrono::steady_clock::duration deadline, const core::Clock& clock) {
  // A fixed point in time, so the write and the close share one budget: with 180 seconds, a write
  // that takes 170 leaves 10 for the close. The clock is held by reference and must outlive this
  // coroutine.
  const core::SteadyTime due = core::due_after(clock, deadline);
  std::optional<agents::ProviderResult> outcome = co_await core::with_deadline<agents::ProviderResult>(
      clock, due, write_then_close(std::move(process), std::move(text)));
  // Two layers of result: an empty outcome means the deadline passed first, while a present one
  // holds the process's own success or error.
  if (!outcome) co_return std::unexpected(provider_startup_error(run_id, engine, stalled_kind(engine)));
  if (!*outcome) co_return std::unexpected(provider_startup_error(run_id, engine, prompt_write_failure_kind(engine)));
  co_return std::expected<void, ChatApplicationError>{};
}

}  // namespace vz::chat
