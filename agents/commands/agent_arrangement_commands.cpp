#include "agents/commands/agent_arrangement_commands.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "agents/commands/agent_command_frame.hpp"
#include "agents/commands/agent_request_checks.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/agents/agent_order.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;

constexpr auto kListArrangementRequest = codec::record<ListAgentArrangementRequest>(
    "ListAgentArrangementRequest",
    codec::field("supportedSchemaVersion", &ListAgentArrangementRequest::supported_schema_version));
constexpr auto kMoveAgentRequest = codec::record<MoveAgentRequest>(
    "MoveAgentRequest", codec::field("supportedSchemaVersion", &MoveAgentRequest::supported_schema_version),
    codec::field("agentId", &MoveAgentRequest::agent_id), codec::field("toIndex", &MoveAgentRequest::to_index));
constexpr auto kPinAgentRequest = codec::record<SetAgentPinnedRequest>(
    "SetAgentPinnedRequest", codec::field("supportedSchemaVersion", &SetAgentPinnedRequest::supported_schema_version),
    codec::field("agentId", &SetAgentPinnedRequest::agent_id), codec::field("pinned", &SetAgentPinnedRequest::pinned));

constexpr domain::CommandError kPositionInvalid{"invalid_request", "The agent position is invalid."};
constexpr domain::CommandError kAgentIdInvalid{"invalid_request", "The agent identifier is invalid."};

using Arrangement = persistence::DbResult<std::vector<persistence::ArrangedAgentSummary>>;
using ArrangementWork = std::function<boost::asio::awaitable<Arrangement>(persistence::PersistenceService)>;

// The frame of all three: the checks already made, one effect around the
// store's work, the arrangement as JSON.
boost::asio::awaitable<ArrangementReply> arrange_within_effect(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    ArrangementWork work) {
  auto entitled = session->entitle();
  auto beginning = begin_agent_effect(*session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  auto working = work(*persistence);
  auto arranged = co_await std::move(working);
  effect->release();
  if (!arranged) co_return std::unexpected(domain::CommandFailure(arranged.error()));
  co_return std::move(*arranged);
}

}  // namespace

VZ_DESCRIBE(kListArrangementRequest)
VZ_DESCRIBE(kMoveAgentRequest)
VZ_DESCRIBE(kPinAgentRequest)

std::expected<ListAgentArrangementRequest, core::JsonError> read_list_agent_arrangement_request(
    const core::Json& value, const std::string& path) {
  return kListArrangementRequest.read(value, path);
}
std::expected<MoveAgentRequest, core::JsonError> read_move_agent_request(const core::Json& value,
                                                                         const std::string& path) {
  return kMoveAgentRequest.read(value, path);
}
std::expected<SetAgentPinnedRequest, core::JsonError> read_set_agent_pinned_request(const core::Json& value,
                                                                                    const std::string& path) {
  return kPinAgentRequest.read(value, path);
}

boost::asio::awaitable<ArrangementReply> list_agent_arrangement_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    ListAgentArrangementRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  auto arranging = arrange_within_effect(
      std::move(session), std::move(persistence),
      [](persistence::PersistenceService service) { return persistence::list_agent_arrangement(service); });
  co_return co_await std::move(arranging);
}

boost::asio::awaitable<ArrangementReply> move_agent_body(std::shared_ptr<account::SignedInSession> session,
                                                         std::shared_ptr<persistence::PersistenceService> persistence,
                                                         MoveAgentRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  // One answer for both: a move of no Agent is no valid position either.
  if (request.agent_id.is_nil() || request.to_index > kMaxAgentIndex) {
    co_return std::unexpected(domain::CommandFailure(kPositionInvalid));
  }
  const auto index = static_cast<std::uint32_t>(request.to_index);
  auto arranging = arrange_within_effect(std::move(session), std::move(persistence),
                                         [id = request.agent_id, index](persistence::PersistenceService service) {
                                           return persistence::move_agent(service, id, index);
                                         });
  co_return co_await std::move(arranging);
}

boost::asio::awaitable<ArrangementReply> set_agent_pinned_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    SetAgentPinnedRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  if (request.agent_id.is_nil()) co_return std::unexpected(domain::CommandFailure(kAgentIdInvalid));
  auto arranging =
      arrange_within_effect(std::move(session), std::move(persistence),
                            [id = request.agent_id, pinned = request.pinned](persistence::PersistenceService service) {
                              return persistence::set_agent_pinned(service, id, pinned);
                            });
  co_return co_await std::move(arranging);
}

}  // namespace vz::agent_commands
