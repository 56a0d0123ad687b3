#pragma once

// The failure of "Create with AI" agent drafting: a plain kind, or a local
// provider failure with its diagnostic. Commands convert it with
// agent_drafting_command_error.

#include <cstdint>

#include "domain/provider_failure.hpp"

namespace vz::domain {

enum class AgentDraftingErrorKind : std::uint8_t {
  InvalidRequest,
  NoChatEngine,  // neither Claude Code nor Codex is installed
  Busy,          // a draft is already being made
  Cancelled,
  DeadlineExceeded,
  StaleRequest,     // the request is no longer the active one
  CleanupRequired,  // an abandoned hosted draft must be cleaned up first
  NotSignedIn,
  RateLimited,
  Unavailable,  // the hosted drafting service
  InvalidResponse,
  PersistenceUnavailable,  // the generated Agent could not be stored
  ProviderFailed,
};

inline constexpr std::size_t kAgentDraftingErrorKindCount = 13;

class AgentDraftingServiceError {
 public:
  // Any kind but ProviderFailed.
  static constexpr AgentDraftingServiceError plain(AgentDraftingErrorKind kind) {
    return AgentDraftingServiceError(kind);
  }
  static constexpr AgentDraftingServiceError provider_failed(ProviderDiagnostic diagnostic) {
    AgentDraftingServiceError error(AgentDraftingErrorKind::ProviderFailed);
    error.diagnostic_ = diagnostic;
    return error;
  }

  constexpr AgentDraftingErrorKind kind() const { return kind_; }
  // ProviderFailed only.
  constexpr ProviderDiagnostic diagnostic() const { return diagnostic_; }

 private:
  constexpr explicit AgentDraftingServiceError(AgentDraftingErrorKind kind) : kind_(kind) {}

  AgentDraftingErrorKind kind_;
  ProviderDiagnostic diagnostic_ = ProviderDiagnostic::AgentLaunchFailed;
};

}  // namespace vz::domain
