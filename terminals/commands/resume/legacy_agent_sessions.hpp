#pragma once

// The workspace's resume list: the agent panes whose conversation can be
// reopened, this application's own (continuity records the user kept when
// the pane left its layout) beside those carried over from the older Mac
// application. `merged_sessions_view` merges the two lists of one
// workspace; the command `legacy_agent_sessions` reads them and answers
// the list to the window.
//
// The command surface has already refused callers other than the main
// window and read the request (exactly "schemaVersion" and "workspaceId",
// unknown keys refused); the body checks the schema version and the
// workspace, reads the stores on the blocking pool and changes nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::terminals {

inline constexpr std::size_t kMaxResumeListEntries = 200;

struct ResumeListEntry {
  core::Uuid pane_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::optional<std::string> title;
  std::int64_t updated_at_unix_ms = 0;
  friend bool operator==(const ResumeListEntry&, const ResumeListEntry&) = default;
};

// {"schemaVersion": 1, "sessions": [{"paneId", "engine", "title" (text or
// null), "updatedAtUnixMs"}]}.
struct LegacyAgentSessionsView {
  std::uint16_t schema_version = 1;
  std::vector<ResumeListEntry> sessions;
  friend bool operator==(const LegacyAgentSessionsView&, const LegacyAgentSessionsView&) = default;
};

struct LegacyAgentSessionsRequest {
  std::uint16_t schema_version = 0;
  core::Uuid workspace_id;
};

VZ_DESCRIBED(LegacyAgentSessionsRequest);
VZ_DESCRIBED(LegacyAgentSessionsView);

using ContinuityRecords = std::vector<std::pair<core::Uuid, persistence::AgentPaneContinuity>>;
using CarriedPanes = std::vector<std::pair<core::Uuid, persistence::LegacyAgentPane>>;

// Both lists already of one workspace. A pane with a continuity record is
// shown from that record only, and only when the record is kept (`saved`);
// the rest come newest first, equal times by pane id, at most 200.
LegacyAgentSessionsView merged_sessions_view(const ContinuityRecords& continuity, const CarriedPanes& carried);

boost::asio::awaitable<std::expected<LegacyAgentSessionsView, domain::CommandFailure>> legacy_agent_sessions_body(
    std::shared_ptr<persistence::PersistenceService> persistence, LegacyAgentSessionsRequest request);

}  // namespace vz::terminals
