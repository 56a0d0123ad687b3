#include "chat/commands/run_control_commands.hpp"

#include <utility>

#include "chat/chat_service.hpp"
#include "chat/runs/run_control.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/json_codec.hpp"
#include "libs/core/log.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

constexpr auto kCancelTurnRequest = codec::record<CancelChatTurnRequest>(
    "CancelChatTurnRequest", {},
    codec::field("supportedSchemaVersion", &CancelChatTurnRequest::supported_schema_version),
    codec::field("threadId", &CancelChatTurnRequest::thread_id), codec::field("runId", &CancelChatTurnRequest::run_id));

constexpr auto kListLiveRunsRequest = codec::record<ListLiveChatRunsRequest>(
    "ListLiveChatRunsRequest", {},
    codec::field("supportedSchemaVersion", &ListLiveChatRunsRequest::supported_schema_version));

constexpr domain::CommandError kRunControlNewerSchema{"unsupported_schema",
                                                      "This state was written by a newer Velmora build."};
constexpr domain::CommandError kRunControlRunInvalid{"invalid_request", "The chat run request is invalid."};

}  // namespace

const core::codec::Described<CancelChatTurnRequest>& describe(std::type_identity<CancelChatTurnRequest>) {
  return codec::described<kCancelTurnRequest>();
}
const core::codec::Described<ListLiveChatRunsRequest>& describe(std::type_identity<ListLiveChatRunsRequest>) {
  return codec::described<kListLiveRunsRequest>();
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> cancel_chat_turn_body(
    std::shared_ptr<chat::ChatService> chat, CancelChatTurnRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kRunControlNewerSchema));
  if (request.thread_id.is_nil() || request.run_id.is_nil()) {
    co_return std::unexpected(domain::CommandFailure(kRunControlRunInvalid));
  }
  // The run stays the account's work until it has ended (its end forgets
  // it): a stop that does not take effect leaves it for sign-out to end.
  auto stopping = chat::cancel_turn_for_owner(chat, std::nullopt, request.thread_id, request.run_id);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(domain::chat_command_error(stopped.error()));
  core::log_info("chat.turn_cancel_requested",
                 {{"thread_id", request.thread_id.to_string()}, {"run_id", request.run_id.to_string()}});
  co_return std::expected<void, domain::CommandFailure>{};
}

boost::asio::awaitable<std::expected<std::vector<domain::LiveChatRun>, domain::CommandFailure>>
list_live_chat_runs_body(std::shared_ptr<chat::ChatService> chat, ListLiveChatRunsRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kRunControlNewerSchema));
  auto listing = chat->live_chat_runs();
  co_return co_await std::move(listing);
}

}  // namespace vz::chat_commands
