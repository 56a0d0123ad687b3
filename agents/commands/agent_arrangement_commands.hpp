#pragma once

// The rail's Agent order: `list_agent_arrangement` reads it, `move_agent`
// moves an Agent within its group (pinned or not), `set_agent_pinned` moves
// it into the other group. Each answers the whole arrangement as it stands
// afterwards, pinned Agents first, so the window never patches its copy.
//
// The command surface has already refused callers other than the main
// window and read the request. Then, in order: the schema version, the
// request's own check (no database), one effect of the signed-in session
// around the store's work (persistence/agents/agent_order.hpp). Bodies run as
// tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/agents/agent_order.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agent_commands {

// The largest `toIndex` looked at: a rail holds at most 2,000 Agents.
inline constexpr std::uint64_t kMaxAgentIndex = 1'999;

struct ListAgentArrangementRequest {
  std::uint16_t supported_schema_version = 0;
};

struct MoveAgentRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  std::uint64_t to_index = 0;  // 0-based, in the Agent's group without it
};

struct SetAgentPinnedRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  bool pinned = false;
};

VZ_DESCRIBED(ListAgentArrangementRequest);
VZ_DESCRIBED(MoveAgentRequest);
VZ_DESCRIBED(SetAgentPinnedRequest);

std::expected<ListAgentArrangementRequest, core::JsonError> read_list_agent_arrangement_request(
    const core::Json& value, const std::string& path);
std::expected<MoveAgentRequest, core::JsonError> read_move_agent_request(const core::Json& value,
                                                                         const std::string& path);
std::expected<SetAgentPinnedRequest, core::JsonError> read_set_agent_pinned_request(const core::Json& value,
                                                                                    const std::string& path);

// The whole arrangement, pinned Agents first.
using ArrangementReply = std::expected<std::vector<persistence::ArrangedAgentSummary>, domain::CommandFailure>;

boost::asio::awaitable<ArrangementReply> list_agent_arrangement_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    ListAgentArrangementRequest request);
boost::asio::awaitable<ArrangementReply> move_agent_body(std::shared_ptr<account::SignedInSession> session,
                                                         std::shared_ptr<persistence::PersistenceService> persistence,
                                                         MoveAgentRequest request);
boost::asio::awaitable<ArrangementReply> set_agent_pinned_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    SetAgentPinnedRequest request);

}  // namespace vz::agent_commands
