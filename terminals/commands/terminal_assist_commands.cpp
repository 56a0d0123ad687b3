#include "terminals/commands/terminal_assist_commands.hpp"

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "domain/shell/auth_command_error.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::terminals {

namespace {

namespace codec = core::codec;

constexpr auto kSetAssistEnabled = codec::record<SetTerminalAssistEnabledRequest>(
    "struct SetTerminalAssistEnabledRequest", codec::field("enabled", &SetTerminalAssistEnabledRequest::enabled));

constexpr auto kClearAssistHistory = codec::record<ClearTerminalAssistHistoryRequest>(
    "struct ClearTerminalAssistHistoryRequest",
    codec::field("confirmedByBuilder", &ClearTerminalAssistHistoryRequest::confirmed_by_builder));

constexpr auto kClearedAssistHistory = codec::record<ClearedTerminalHistory>(
    "struct ClearedTerminalHistory", codec::field("deletedRows", &ClearedTerminalHistory::deleted_rows));

}  // namespace

VZ_DESCRIBE(kSetAssistEnabled)

VZ_DESCRIBE(kClearAssistHistory)

VZ_DESCRIBE(kClearedAssistHistory)

AssistAnswer<persistence::HistorySettings> terminal_assist_settings(
    std::shared_ptr<persistence::HistoryService> history) {
  auto reading = history->settings();
  co_return co_await std::move(reading);
}

AssistAnswer<persistence::HistorySettings> set_terminal_assist_enabled(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::HistoryService> history, SetTerminalAssistEnabledRequest request) {
  // Held until the reply is ready: a sign-out waits for the change.
  auto entitled = account::EntitledCommand::issue(std::move(sign_in));
  auto beginning = entitled.begin_effect(*resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  auto setting = history->set_enabled(request.enabled);
  if (!co_await std::move(setting)) {
    co_return std::unexpected(domain::AppError::database("the terminal history setting was not stored"));
  }
  auto reading = history->settings();
  co_return co_await std::move(reading);
}

AssistAnswer<ClearedTerminalHistory> clear_terminal_assist_history(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::HistoryService> history, ClearTerminalAssistHistoryRequest request) {
  if (!request.confirmed_by_builder) {
    co_return std::unexpected(
        domain::AppError::invalid_request("Clearing terminal history requires explicit confirmation."));
  }
  auto entitled = account::EntitledCommand::issue(std::move(sign_in));
  auto beginning = entitled.begin_effect(*resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  auto deleting = history->delete_all();
  const std::optional<std::int64_t> deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(domain::AppError::database("the terminal history was not cleared"));
  co_return ClearedTerminalHistory{.deleted_rows = *deleted};
}

}  // namespace vz::terminals
