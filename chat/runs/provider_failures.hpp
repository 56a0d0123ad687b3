#pragma once

// Failures of engine programs run for chats: the kinds a chat settles a
// failed start or run with, and the warning events that classify every such
// failure for support.
//
// A failure kind is one of the 35 curated diagnostics (each with its
// sentence, domain/provider_failure.hpp) or none, the unclassified kind,
// whose sentence is the generic "The provider could not complete this
// turn.". Every kind has one log reason ("cli-unresponsive", ...); several
// kinds share one.
//
// The log operations write one WARN event each (target
// "app::provider_failures"), keep no state, return nothing and never fail.
// No event carries program output, prompt text, paths or account data: only
// the classification, ids, the engine, counts and codes. Nothing is
// computed when WARN records are filtered out.

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/agent/agent_engine.hpp"
#include "domain/chat_engine_event.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {
enum class ProviderProcessError : std::uint8_t;
enum class ProviderStreamFailure : std::uint8_t;
}  // namespace vz::agents

namespace vz::chat {

using ProviderFailureKind = std::optional<domain::ProviderDiagnostic>;
inline constexpr ProviderFailureKind kUnclassifiedFailure = std::nullopt;

inline constexpr std::string_view kGenericFailureSentence = "The provider could not complete this turn.";

// The kind's sentence: the diagnostic's, or the generic one.
std::string_view provider_failure_sentence(ProviderFailureKind kind);
// "cli-unresponsive", ...; "unclassified" for the unclassified kind.
std::string_view provider_failure_reason(ProviderFailureKind kind);
// The reason of a failure message: a curated sentence's, byte for byte;
// "cli-exited-without-result" for a provider exit sentence; else
// "unclassified".
std::string_view failure_message_reason(std::string_view message);

// The kinds a launch, a stall and unreadable output end a turn with:
// Claude Code's and Codex's own, the agent-wide ones for OpenCode, Cursor
// and Grok, unclassified for every other engine.
ProviderFailureKind launch_failed_kind(domain::AgentEngine engine);
ProviderFailureKind stalled_kind(domain::AgentEngine engine);
ProviderFailureKind unreadable_output_kind(domain::AgentEngine engine);
// The kind of output that broke the stream's framing: an over-long line
// says so; any other failure is unreadable output as above.
ProviderFailureKind unreadable_output_kind(domain::AgentEngine engine, agents::ProviderStreamFailure failure);

// Which kind of run failed.
enum class FailureSurface : std::uint8_t { Chat, AgentDraft };

// "provider.spawn_failed": the program did not start. `run_id` is none for
// a failure before the run had an id.
void log_spawn_failure(std::optional<core::Uuid> run_id, domain::AgentEngine engine, agents::ProviderProcessError error,
                       ProviderFailureKind kind);
// "provider.startup_failed": the start failed after the spawn.
void log_startup_failure(const core::Uuid& run_id, domain::AgentEngine engine, ProviderFailureKind kind);
// "provider.stream_unreadable".
void log_protocol_violation(FailureSurface surface, const core::Uuid& run_id, domain::AgentEngine engine,
                            agents::ProviderStreamFailure violation);
// "provider.output_closed_before_exit".
void log_output_closed(FailureSurface surface, const core::Uuid& run_id, domain::AgentEngine engine);
// "provider.turn_stalled": "went-silent" after output, else "never-answered".
void log_turn_stalled(FailureSurface surface, const core::Uuid& run_id, domain::AgentEngine engine, bool had_output,
                      std::uint64_t quiet_for_secs);
// "provider.turn_failed", classified by the first failure event of the
// turn's final events; nothing when they hold none.
void log_failed_turn(FailureSurface surface, const core::Uuid& run_id, domain::AgentEngine engine,
                     std::int32_t exit_code, std::uint64_t stderr_bytes, const domain::ChatEngineEvents& events);

}  // namespace vz::chat
