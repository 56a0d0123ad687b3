#pragma once

// The pane menu's conversation commands of one agent pane:
// `agent_pane_history` lists the pane's archived conversations (newest
// first, without their ids) and `agent_pane_resume_choice` records the
// user's choice (resume the current conversation, start fresh, or bring
// back an archived one), which the pane's next start follows.
//
// The command surface has already refused callers other than the main
// window and read the request (unknown keys refused); the bodies check the
// schema version, then the pane, then the signed-in session. Bodies run as
// tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/manager/terminal_start_result.hpp"

namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account

namespace vz::terminals {

class ContinuitySink;

struct AgentPaneHistoryRequest {
  std::uint16_t schema_version = 0;
  core::Uuid workspace_id;
  core::Uuid pane_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
};

// What the user chose for the pane, tagged by "kind".
struct PaneChoiceRequest {
  struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  struct StartFresh {
    friend bool operator==(const StartFresh&, const StartFresh&) = default;
  };
  struct Previous {
    core::Uuid key;  // an archived conversation's key, as the history lists it
    friend bool operator==(const Previous&, const Previous&) = default;
  };
  std::variant<Resume, StartFresh, Previous> value;

  friend bool operator==(const PaneChoiceRequest&, const PaneChoiceRequest&) = default;
};

struct AgentPaneResumeChoiceRequest {
  std::uint16_t schema_version = 0;
  core::Uuid workspace_id;
  core::Uuid pane_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  PaneChoiceRequest choice;
};

VZ_DESCRIBED(AgentPaneHistoryRequest);
VZ_DESCRIBED(AgentPaneResumeChoiceRequest);

struct ArchivedConversationView {
  core::Uuid key;
  std::optional<std::int64_t> started_at_unix_ms;  // when it was confirmed; left out when never
  std::int64_t archived_at_unix_ms = 0;

  friend bool operator==(const ArchivedConversationView&, const ArchivedConversationView&) = default;
};

struct AgentPaneHistoryView {
  std::uint16_t schema_version = 1;
  std::vector<ArchivedConversationView> conversations;  // the record's history order

  friend bool operator==(const AgentPaneHistoryView&, const AgentPaneHistoryView&) = default;
};

struct AgentPaneResumeChoiceView {
  std::uint16_t schema_version = 1;
  bool changed = false;

  friend bool operator==(const AgentPaneResumeChoiceView&, const AgentPaneResumeChoiceView&) = default;
};

VZ_DESCRIBED(AgentPaneHistoryView);
VZ_DESCRIBED(AgentPaneResumeChoiceView);

std::expected<AgentPaneHistoryRequest, core::JsonError> read_agent_pane_history_request(const core::Json& value,
                                                                                        const std::string& path);
std::expected<AgentPaneResumeChoiceRequest, core::JsonError> read_agent_pane_resume_choice_request(
    const core::Json& value, const std::string& path);

boost::asio::awaitable<std::expected<AgentPaneHistoryView, domain::CommandFailure>> agent_pane_history_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<const account::SessionLeases> session,
    AgentPaneHistoryRequest request);
boost::asio::awaitable<std::expected<AgentPaneResumeChoiceView, domain::CommandFailure>> agent_pane_resume_choice_body(
    std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<ContinuitySink> sink, AgentPaneResumeChoiceRequest request);

// After the terminal of a named Agent's pane started: the Agent's first
// start in this run of the program, when it neither joined a running
// session nor restored anything, is reported as a fresh start of a named
// agent. Later starts of the same Agent keep no restore outcome.
void mark_named_agent_start(ContinuitySink& sink, core::Uuid agent, TerminalStartResult& outcome);

}  // namespace vz::terminals
