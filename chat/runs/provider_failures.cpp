/*
 * Turns engine failures into kinds, user sentences and short log reasons, and writes the warnings
 * that carry those reasons. A kind indexes the reason table directly, while a message that is only
 * text is matched back to its diagnostic through the sentences. The kind choosers all go through
 * one switch over the engine, so they agree on which engines have kinds of their own. Each log
 * function checks the warning level first and builds its fields only after that.
 */
#include "chat/runs/provider_failures.hpp"

#include <array>
#include <string>

#include "agents/process/provider_output.hpp"
#include "agents/process/provider_process_error.hpp"
#include "libs/core/log.hpp"

namespace vz::chat {
namespace {

using domain::ProviderDiagnostic;

// Reasons by diagnostic, in the diagnostics' declaration order.
constexpr std::array<std::string_view, domain::kProviderDiagnosticCount> kReasons = {
    "cli-permission-mismatch",
    "cli-permission-denied",
    "cli-unresponsive",
    "cli-stream-unreadable",
    "cli-launch-failed",
    "cli-not-installed",
    "acp-agent-chat-unsupported",
    "model-unavailable",
    "acp-mode-unavailable",
    "workspace-missing",
    "cli-not-signed-in",
    "cli-not-signed-in",
    "cli-not-signed-in",
    "cli-outdated",
    "cli-not-signed-in",
    "cli-provider-key-rejected",
    "cli-usage-limited",
    "cli-network-unreachable",
    "cli-turn-limit",
    "cli-batch-shim-unsupported",
    "cli-not-installed",
    "cli-launch-failed",
    "cli-exited-before-prompt",
    "cli-stream-unreadable",
    "cli-unresponsive",
    "cli-background-worker-abandoned",
    "cli-outdated",
    "cli-not-signed-in",
    "cli-batch-shim-unsupported",
    "cli-not-installed",
    "cli-launch-failed",
    "cli-exited-before-prompt",
    "cli-stream-unreadable",
    "cli-unresponsive",
    "cli-line-too-long",
};

// Used both for a failure without a diagnostic and for a message that matches no known sentence.
constexpr std::string_view kUnclassifiedReason = "unclassified";
// Kept outside the table because a provider exit sentence has no diagnostic of its own; only
// failure_message_reason gives this reason.
constexpr std::string_view kExitedWithoutResult = "cli-exited-without-result";

// Any surface other than Chat is written as "agent_draft", so a further enumerator needs its own
// branch here.
std::string_view surface_name(FailureSurface surface) {
  return surface == FailureSurface::Chat ? "chat" : "agent_draft";
}

// The switch has no default, which lets a compiler warn when an enumerator is added without a
// name. The return after it covers values outside the enumerators.
std::string_view process_error_name(agents::ProviderProcessError error) {
  switch (error) {
    case agents::ProviderProcessError::InvalidLaunch:
      return "invalid-launch";
    case agents::ProviderProcessError::ExecutableUnavailable:
      return "unavailable";
    case agents::ProviderProcessError::UnsupportedExecutableType:
      return "unsupported-executable";
    case agents::ProviderProcessError::UnresolvableBatchShim:
      return "unsupported-batch-shim";
    case agents::ProviderProcessError::InvalidFrame:
      return "invalid-frame";
    case agents::ProviderProcessError::InvalidInputMode:
      return "invalid-input-mode";
    case agents::ProviderProcessError::OperationFailed:
      return "operation-failed";
  }
  return "operation-failed";
}

// Names how the stream broke, which is finer than the failure kind: NotUtf8 and NotJson end a turn
// with the same kind but are logged as "non-utf8" and "invalid-json".
std::string_view violation_name(agents::ProviderStreamFailure violation) {
  switch (violation) {
    case agents::ProviderStreamFailure::TooLong:
      return "frame-too-large";
    case agents::ProviderStreamFailure::NotUtf8:
      return "non-utf8";
    case agents::ProviderStreamFailure::NotJson:
      return "invalid-json";
    case agents::ProviderStreamFailure::Unreadable:
      return "stream-read-failed";
  }
  return "stream-read-failed";
}

std::string engine_field(domain::AgentEngine engine) { return std::string(domain::agent_engine_debug_name(engine)); }

// Asked by every log function before ids and names are turned into strings, so a filtered warning
// costs only this test.
bool warnings_written() { return core::log_enabled(core::LogLevel::Warn); }

}  // namespace

std::string_view provider_failure_sentence(ProviderFailureKind kind) {
  return kind ? domain::provider_diagnostic_sentence(*kind) : kGenericFailureSentence;
}

// The enumerator's value is the table index, so a diagnostic inserted, removed or moved needs the
// same change in kReasons. The array's fixed size does not catch a forgotten entry: a short list
// compiles and leaves empty reasons at its end, with the entries after the gap shifted by one.
std::string_view provider_failure_reason(ProviderFailureKind kind) {
  return kind ? kReasons[static_cast<std::size_t>(*kind)] : kUnclassifiedReason;
}

std::string_view failure_message_reason(std::string_view message) {
  // Failed events carry a sentence and no diagnostic, so the kind is recovered by comparing the
  // message with every sentence in turn. The comparison is exact: a message with anything added or
  // changed matches nothing here. If two diagnostics had the same sentence, the lower index would
  // decide.
  for (std::size_t i = 0; i < domain::kProviderDiagnosticCount; ++i) {
    if (domain::provider_diagnostic_sentence(static_cast<ProviderDiagnostic>(i)) == message) return kReasons[i];
  }
  // An exit sentence is built from an engine and an exit code, so it has to be parsed and cannot
  // be compared with one fixed text.
  if (domain::parse_provider_exit_message(message)) return kExitedWithoutResult;
  return kUnclassifiedReason;
}

namespace {

// Claude Code and Codex have sentences of their own; the protocol agents
// share one.
ProviderFailureKind engine_failure_kind(domain::AgentEngine engine, ProviderDiagnostic claude, ProviderDiagnostic codex,
                                        ProviderDiagnostic agent) {
  // An engine not listed falls to the default and stays unclassified without any compiler warning.
  // Gemini takes that path.
  switch (engine) {
    case domain::AgentEngine::ClaudeCode:
      return claude;
    case domain::AgentEngine::Codex:
      return codex;
    case domain::AgentEngine::OpenCode:
    case domain::AgentEngine::Cursor:
    case domain::AgentEngine::Grok:
      return agent;
    default:
      return kUnclassifiedFailure;
  }
}

}  // namespace

// For example, Codex gives CodexLaunchFailed and Cursor gives AgentLaunchFailed.
ProviderFailureKind launch_failed_kind(domain::AgentEngine engine) {
  return engine_failure_kind(engine, ProviderDiagnostic::ClaudeLaunchFailed, ProviderDiagnostic::CodexLaunchFailed,
                             ProviderDiagnostic::AgentLaunchFailed);
}

ProviderFailureKind stalled_kind(domain::AgentEngine engine) {
  return engine_failure_kind(engine, ProviderDiagnostic::ClaudeStalled, ProviderDiagnostic::CodexStalled,
                             ProviderDiagnostic::AgentStalled);
}

ProviderFailureKind unreadable_output_kind(domain::AgentEngine engine) {
  return engine_failure_kind(engine, ProviderDiagnostic::ClaudeStreamUnreadable,
                             ProviderDiagnostic::CodexStreamUnreadable, ProviderDiagnostic::AgentStreamUnreadable);
}

ProviderFailureKind unreadable_output_kind(domain::AgentEngine engine, agents::ProviderStreamFailure failure) {
  // An over-long line is no sign of an old program, whatever the engine.
  if (failure == agents::ProviderStreamFailure::TooLong) return ProviderDiagnostic::LineTooLong;
  // The other framing failures are not told apart in the kind; the difference is kept only in the
  // log, through log_protocol_violation.
  return unreadable_output_kind(engine);
}

// The surface is fixed to "chat", as this function takes none. The kind is supplied by the caller
// and logged beside the process error, since one process error alone does not determine it.
void log_spawn_failure(std::optional<core::Uuid> run_id, domain::AgentEngine engine, agents::ProviderProcessError error,
                       ProviderFailureKind kind) {
  if (!warnings_written()) return;
  // Written as "Some(<id>)" or "None", unlike the other events, which write the bare id. A search
  // for the id itself still finds both forms, but an exact match on the field does not.
  const std::string run = run_id ? "Some(" + run_id->to_string() + ")" : std::string("None");
  core::log_warn("provider.spawn_failed", {{"surface", "chat"},
                                           {"run_id", run},
                                           {"engine", engine_field(engine)},
                                           {"process_error", process_error_name(error)},
                                           {"reason", provider_failure_reason(kind)}});
}

// Takes a plain run id, so it serves failures after the run has one. The surface is again fixed to
// "chat".
void log_startup_failure(const core::Uuid& run_id, domain::AgentEngine engine, ProviderFailureKind kind) {
  if (!warnings_written()) return;
  core::log_warn("provider.startup_failed", {{"surface", "chat"},
                                             {"run_id", run_id.to_string()},
                                             {"engine", engine_field(engine)},
                                             {"reason", provider_failure_reason(kind)}});
}

void log_protocol_violation(FailureSurface surface, const core::Uuid& run_id, domain::AgentEngine engine,
                            agents::ProviderStreamFailure violation) {
  if (!warnings_written()) return;
  core::log_warn("provider.stream_unreadable", {{"surface", surface_name(surface)},
                                                {"run_id", run_id.to_string()},
                                                {"engine", engine_field(engine)},
                                                {"violation", violation_name(violation)}});
}

// Has no reason field: the event name is the whole classification.
void log_output_closed(FailureSurface surface, const core::Uuid& run_id, domain::AgentEngine engine) {
  if (!warnings_written()) return;
  core::log_warn(
      "provider.output_closed_before_exit",
      {{"surface", surface_name(surface)}, {"run_id", run_id.to_string()}, {"engine", engine_field(engine)}});
}

// The kind of stall comes only from had_output; quiet_for_secs is logged as given and compared
// with no limit here.
void log_turn_stalled(FailureSurface surface, const core::Uuid& run_id, domain::AgentEngine engine, bool had_output,
                      std::uint64_t quiet_for_secs) {
  if (!warnings_written()) return;
  core::log_warn("provider.turn_stalled", {{"surface", surface_name(surface)},
                                           {"run_id", run_id.to_string()},
                                           {"engine", engine_field(engine)},
                                           {"stall", had_output ? "went-silent" : "never-answered"},
                                           {"quiet_for_secs", quiet_for_secs}});
}

// The exit code and stderr size are logged as context and do not affect the reason, which comes
// from the message alone. Only the number of stderr bytes is passed in, never their text.
void log_failed_turn(FailureSurface surface, const core::Uuid& run_id, domain::AgentEngine engine,
                     std::int32_t exit_code, std::uint64_t stderr_bytes, const domain::ChatEngineEvents& events) {
  if (!warnings_written()) return;
  for (const domain::ChatEngineEvent& event : events) {
    const auto* failed = event.get_if<domain::ChatEngineEvent::Failed>();
    // Items and completions may come before the failure, so they are skipped and do not end the
    // search.
    if (failed == nullptr) continue;
    core::log_warn("provider.turn_failed", {{"surface", surface_name(surface)},
                                            {"run_id", run_id.to_string()},
                                            {"engine", engine_field(engine)},
                                            {"exit_code", exit_code},
                                            {"reason", failure_message_reason(failed->failure_message)},
                                            {"stderr_bytes", stderr_bytes}});
    // Stops at the first failure, so a turn with several still gives one warning.
    return;
  }
}

}  // namespace vz::chat
