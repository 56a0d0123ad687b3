#pragma once

// The sentences a chat shows when an engine program fails, and the
// recognition of well-known failure texts of Claude Code and Codex.
//
// A failed turn shows one curated sentence that says what to do next, never
// raw engine output. The fold of engine events accepts a failure text only
// when `is_curated_provider_diagnostic` does; anything else is replaced there
// by a generic sentence, so producers build their messages here.
//
// Pure functions; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/agent/agent_engine.hpp"

namespace vz::domain {

// The 35 curated diagnostics, in their fixed order; each has one sentence.
enum class ProviderDiagnostic : std::uint8_t {
  PermissionMismatch,
  PermissionDenied,
  AgentStalled,
  AgentStreamUnreadable,
  AgentLaunchFailed,
  AgentNotInstalled,
  AcpAgentChatUnsupported,
  ModelUnavailable,
  AcpModeUnavailable,
  WorkspaceMissing,
  OpenCodeNotSignedIn,
  GrokNotSignedIn,
  CursorNotSignedIn,
  ClaudeOutdated,
  ClaudeNotSignedIn,
  ClaudeProviderKeyRejected,
  ClaudeUsageLimited,
  ClaudeNetworkUnreachable,
  ClaudeTurnLimit,
  ClaudeShimUnresolved,
  ClaudeNotInstalled,
  ClaudeLaunchFailed,
  ClaudeExitedBeforePrompt,
  ClaudeStreamUnreadable,
  ClaudeStalled,
  ClaudeBackgroundWorkerAbandoned,
  CodexOutdated,
  CodexNotSignedIn,
  CodexBatchShimUnsupported,
  CodexNotInstalled,
  CodexLaunchFailed,
  CodexExitedBeforePrompt,
  CodexStreamUnreadable,
  CodexStalled,
  LineTooLong,  // an output line past the 16 MiB that engine lines may have
};

inline constexpr std::size_t kProviderDiagnosticCount = 35;

// The diagnostic's fixed sentence.
std::string_view provider_diagnostic_sentence(ProviderDiagnostic diagnostic);
// The same sentence as a new string.
std::string provider_diagnostic_message(ProviderDiagnostic diagnostic);

// The engine's own failure recognised in its output: Claude Code and Codex
// only, never for exit code 0. Looks at the last 16 KiB of `text`,
// lower-cased; the first matching needle of the engine's table decides.
std::optional<ProviderDiagnostic> classify_provider_failure(AgentEngine engine, std::int32_t exit_code,
                                                            std::string_view text);

// The message for an engine that exited with `exit_code`: a diagnostic's
// sentence when the standard error tail names one, otherwise the exit
// sentence of that engine ("Codex exited with code 2 before answering. ...").
std::string exit_failure_message(AgentEngine engine, std::int32_t exit_code, std::string_view stderr_tail);

// The message for an error the engine reported in its own stream: a
// diagnostic's sentence, or the sanitized text.
std::string provider_error_message(AgentEngine engine, std::string_view text);

// The exit sentence of `engine` for `exit_code`.
std::string provider_exit_message(AgentEngine engine, std::int32_t exit_code);

// The engine and exit code of an exit sentence produced above; nothing for
// any other text (also a code that is not the canonical form of an i32).
std::optional<std::pair<AgentEngine, std::int32_t>> parse_provider_exit_message(std::string_view text);

// One of the 35 sentences byte for byte, or an exit sentence.
bool is_curated_provider_diagnostic(std::string_view text);

}  // namespace vz::domain
