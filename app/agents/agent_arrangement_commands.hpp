#pragma once

// The rail's Agent order: `list_agent_arrangement` reads it, `move_agent`
// moves an Agent within its group (pinned or not), `set_agent_pinned` moves
// it into the other group. Each answers the whole arrangement as it stands
// afterwards, pinned Agents first, so the window never patches its copy.
//
// The command surface has already refused callers other than the main
// window and read the request. Then, in order: the schema version, the
// request's own check (no database), one effect of the signed-in session
// around the store's work (persistence/agent_order.hpp). Bodies run as
// tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::app {
struct AppServices;
}

namespace vz::app::agent_commands {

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

std::expected<ListAgentArrangementRequest, core::JsonError> read_list_agent_arrangement_request(
    const core::Json& value, const std::string& path);
std::expected<MoveAgentRequest, core::JsonError> read_move_agent_request(const core::Json& value,
                                                                         const std::string& path);
std::expected<SetAgentPinnedRequest, core::JsonError> read_set_agent_pinned_request(const core::Json& value,
                                                                                    const std::string& path);

using ArrangementReply = std::expected<core::Json, domain::CommandFailure>;

boost::asio::awaitable<ArrangementReply> list_agent_arrangement_body(commands::CommandScope& scope,
                                                                     std::shared_ptr<AppServices> services,
                                                                     ListAgentArrangementRequest request);
boost::asio::awaitable<ArrangementReply> move_agent_body(commands::CommandScope& scope,
                                                         std::shared_ptr<AppServices> services,
                                                         MoveAgentRequest request);
boost::asio::awaitable<ArrangementReply> set_agent_pinned_body(commands::CommandScope& scope,
                                                               std::shared_ptr<AppServices> services,
                                                               SetAgentPinnedRequest request);

}  // namespace vz::app::agent_commands

namespace vz::app::commands {

template <>
struct ArgumentReader<agent_commands::ListAgentArrangementRequest>
    : ReadWith<agent_commands::ListAgentArrangementRequest, agent_commands::read_list_agent_arrangement_request> {};
template <>
struct ArgumentReader<agent_commands::MoveAgentRequest>
    : ReadWith<agent_commands::MoveAgentRequest, agent_commands::read_move_agent_request> {};
template <>
struct ArgumentReader<agent_commands::SetAgentPinnedRequest>
    : ReadWith<agent_commands::SetAgentPinnedRequest, agent_commands::read_set_agent_pinned_request> {};

}  // namespace vz::app::commands
