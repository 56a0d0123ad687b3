#pragma once

// The window's "Create with AI" commands, each a call of one operation of
// the drafting service (agent_drafting_service.hpp):
//
//   `draft_agent_with_ai`        drafts an Agent from the builder's seed;
//                                answers the draft's view. Losing the
//                                sign-in while it runs cancels it.
//   `accept_agent_draft`         turns the ready draft into a stored Agent;
//                                answers its rail summary. A retry with the
//                                same key answers the same Agent.
//   `cancel_agent_draft`         stops the running draft; null.
//   `abandon_agent_draft`        gives the ready draft up; null.
//   `retry_agent_draft_cleanup`  tries again to delete the hosted rows that
//                                wait for deletion; null.
//
// Each takes one `request`, read strictly (the draft's is
// `CreateAgentDraftRequest`, agent_request_checks.hpp), answers only the main window
// (the catalog's check), checks its schema version and then its request,
// and holds the session's command lease until it answers; the acceptance
// also holds an effect of the session, so sign-out waits for its store.
// The commands keep no state of their own. Bodies run as tasks of the
// shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "agents/commands/agent_request_checks.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agent_commands {

class AgentDraftingService;

inline constexpr domain::CommandError kDraftRequestInvalid{"invalid_request",
                                                           "The Create-with-AI request is invalid."};
inline constexpr domain::CommandError kDraftAcceptanceInvalid{"invalid_request",
                                                              "The Create-with-AI acceptance is invalid."};
inline constexpr domain::CommandError kDraftAccessChanged{
    "cancelled", "Create with AI was cancelled because account access changed."};
inline constexpr domain::CommandError kDraftNoLongerActive{"stale_request",
                                                           "That Create-with-AI request is no longer active."};

// How often the draft command looks whether the session is still signed in.
inline constexpr std::chrono::milliseconds kDraftSignInPoll{50};

struct AcceptAgentDraftRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid request_id;
  core::Uuid idempotency_key;
  bool confirmed_by_builder = false;
};

// Cancel and abandon.
struct AgentDraftRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid request_id;
};

struct RetryAgentDraftCleanupRequest {
  std::uint16_t supported_schema_version = 0;
};

struct AgentDraftText {
  std::string name;
  std::string brief;

  friend bool operator==(const AgentDraftText&, const AgentDraftText&) = default;
};

// {"schemaVersion": 1, "requestId", "draft": {"name", "brief"}}.
struct AgentDraftView {
  std::uint16_t schema_version = 1;
  std::string request_id;
  AgentDraftText draft;
};

VZ_DESCRIBED(AcceptAgentDraftRequest);
VZ_DESCRIBED(AgentDraftRequest);
VZ_DESCRIBED(RetryAgentDraftCleanupRequest);
VZ_DESCRIBED(AgentDraftText);
VZ_DESCRIBED(AgentDraftView);

template <typename T>
using DraftReply = std::expected<T, domain::CommandFailure>;

boost::asio::awaitable<DraftReply<AgentDraftView>> draft_agent_with_ai_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentDraftingService> drafting,
    CreateAgentDraftRequest request);
boost::asio::awaitable<DraftReply<domain::AgentSummary>> accept_agent_draft_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentDraftingService> drafting,
    std::shared_ptr<persistence::PersistenceService> persistence, AcceptAgentDraftRequest request);
boost::asio::awaitable<DraftReply<void>> cancel_agent_draft_body(std::shared_ptr<account::SignedInSession> session,
                                                                 std::shared_ptr<AgentDraftingService> drafting,
                                                                 AgentDraftRequest request);
boost::asio::awaitable<DraftReply<void>> abandon_agent_draft_body(std::shared_ptr<account::SignedInSession> session,
                                                                  std::shared_ptr<AgentDraftingService> drafting,
                                                                  AgentDraftRequest request);
boost::asio::awaitable<DraftReply<void>> retry_agent_draft_cleanup_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentDraftingService> drafting,
    RetryAgentDraftCleanupRequest request);

}  // namespace vz::agent_commands
