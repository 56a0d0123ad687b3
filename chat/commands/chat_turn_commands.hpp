#pragma once

// The window's commands that start a general chat's turn and follow it:
//
//   start_chat_turn         checks the request, takes the workspace's launch
//                           admission, claims the staged attachments and
//                           starts the turn as one effect of the signed-in
//                           session, then counts the run as the account's
//                           work; answers {"schemaVersion","runId","thread"}
//   start_agent_chat_turn   the same for a standing Agent's chat: re-arms
//                           the Agent's memory reflection, claims the
//                           attachments and starts the Agent's turn (the
//                           chat service checks the Agent and the chat)
//   read_chat_turn_updates  long-polls the run's update log (at most one
//                           second) and answers the newer events or a
//                           snapshot
//   read_agent_chat_turn_updates
//                           the same for a run of a standing Agent's chat
//
// Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "chat/commands/chat_view_shapes.hpp"
#include "chat/service/chat_turn_follow_ups.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_plan.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {
class AgentReflectionWorker;
}
namespace vz::chat {
class ChatService;
}
namespace vz::core {
class BlockingPool;
}
namespace vz::persistence {
class PersistenceService;
}
namespace vz::terminals {
class WorkspaceAdmission;
}  // namespace vz::terminals

namespace vz::chat_commands {

struct StartChatTurnRequest {
  std::optional<domain::ChatPlanAction> plan_action;
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
  std::string expected_revision;
  std::string prompt;
  bool confirmed_by_builder = false;
  std::vector<core::Uuid> attachment_ids;
};

struct StartAgentChatTurnRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid thread_id;
  std::string expected_revision;
  std::string prompt;
  bool confirmed_by_builder = false;
  std::optional<domain::ChatPlanAction> plan_action;
  std::vector<core::Uuid> attachment_ids;
};

struct ReadChatTurnUpdatesRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid thread_id;
  core::Uuid run_id;
  std::uint64_t after_sequence = 0;
  std::uint64_t wait_ms = 0;
};

struct ReadAgentChatTurnUpdatesRequest {
  std::uint16_t supported_schema_version = 1;
  core::Uuid agent_id;
  core::Uuid thread_id;
  core::Uuid run_id;
  std::uint64_t after_sequence = 0;
  std::uint64_t wait_ms = 0;
};

VZ_DESCRIBED(StartChatTurnRequest);
VZ_DESCRIBED(StartAgentChatTurnRequest);
VZ_DESCRIBED(ReadChatTurnUpdatesRequest);
VZ_DESCRIBED(ReadAgentChatTurnUpdatesRequest);

using ChatTurnReply = std::expected<core::Json, domain::CommandFailure>;
// The turn's start and its updates, as their writers make them
// (chat_view_shapes.hpp gives their shapes).
using ChatTurnStartReply = std::expected<core::codec::WrittenAs<ChatTurnStartShape>, domain::CommandFailure>;
using ChatTurnUpdatesReply = std::expected<core::codec::WrittenAs<ChatTurnUpdatesShape>, domain::CommandFailure>;

boost::asio::awaitable<ChatTurnStartReply> start_chat_turn_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<terminals::WorkspaceAdmission> admission, std::shared_ptr<core::BlockingPool> pool,
    StartChatTurnRequest request);
boost::asio::awaitable<ChatTurnStartReply> start_agent_chat_turn_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<agents::AgentReflectionWorker> reflection, std::shared_ptr<core::BlockingPool> pool,
    StartAgentChatTurnRequest request);
boost::asio::awaitable<ChatTurnUpdatesReply> read_chat_turn_updates_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ReadChatTurnUpdatesRequest request);
boost::asio::awaitable<ChatTurnUpdatesReply> read_agent_chat_turn_updates_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ReadAgentChatTurnUpdatesRequest request);

// Every finished turn stops counting as the account's work, however it
// ended and whoever saw its end (a reader may only ever see a snapshot).
class FinishedRunAccounting final : public chat::ChatTurnFollowUps {
 public:
  // The account's resources as they are when a turn ends (none: nothing
  // to forget).
  using Resources = std::function<std::shared_ptr<account::AuthenticatedResources>()>;
  explicit FinishedRunAccounting(Resources resources) : resources_(std::move(resources)) {}
  boost::asio::awaitable<void> turn_finished(chat::FinishedChatTurn turn) override;
  void pause_changed(chat::ChatPauseTransition) override {}

 private:
  Resources resources_;
};

}  // namespace vz::chat_commands
