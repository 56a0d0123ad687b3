/*
 * Turns the JSON arguments of the terminal history commands into requests and runs the command
 * bodies against the command history service. The bodies are coroutines that share `services` by
 * owning pointer, so it stays alive across each suspension. Both changing bodies must obtain an
 * effect from the sign-in state before they touch the history, while the settings view goes
 * straight to the service. Failures come back as error values.
 */
#include "app/terminal_assist_commands.hpp"

#include "account/authenticated_resources.hpp"
#include "account/entitled_command.hpp"
#include "app/app_services.hpp"
#include "app/commands/command_error_mapping.hpp"
#include "libs/core/json_codec.hpp"

namespace vz::app {

namespace {

namespace codec = core::codec;

constexpr auto kSetEnabled = codec::record<SetTerminalAssistEnabledRequest>(
    "struct SetTerminalAssistEnabledRequest", codec::field("enabled", &SetTerminalAssistEnabledRequest::enabled));

constexpr auto kClear = codec::record<ClearTerminalAssistHistoryRequest>(
    "struct ClearTerminalAssistHistoryRequest",
    codec::field("confirmedByBuilder", &ClearTerminalAssistHistoryRequest::confirmed_by_builder));

constexpr auto kCleared = codec::record<ClearedTerminalHistory>(
    "struct ClearedTerminalHistory", codec::field("deletedRows", &ClearedTerminalHistory::deleted_rows));

}  // namespace

std::expected<SetTerminalAssistEnabledRequest, core::JsonError> read_set_terminal_assist_enabled_request(
    const core::Json& value, const std::string& path) {
  return kSetEnabled.read(value, path);
}

std::expected<ClearTerminalAssistHistoryRequest, core::JsonError> read_clear_terminal_assist_history_request(
    const core::Json& value, const std::string& path) {
  return kClear.read(value, path);
}

core::Json to_json(const ClearedTerminalHistory& cleared) { return kCleared.write(cleared); }

AssistAnswer<persistence::HistorySettings> terminal_assist_settings_body(commands::CommandScope&,
                                                                         std::shared_ptr<AppServices> services) {
  auto reading = services->command_history->settings();
  co_return co_await std::move(reading);
}

AssistAnswer<persistence::HistorySettings> set_terminal_assist_enabled_body(commands::CommandScope&,
                                                                            std::shared_ptr<AppServices> services,
                                                                            SetTerminalAssistEnabledRequest request) {
  // Held until the reply is ready: a sign-out waits for the change.
  auto entitled = account::EntitledCommand::issue(services->sign_in);
  auto beginning = entitled.begin_effect(*services->authenticated_resources);
  auto effect = co_await std::move(beginning);
  // Returning here leaves the stored setting untouched. On success `effect` stays in the coroutine
  // frame, so it spans both the change and the read that follows.
  if (!effect) co_return std::unexpected(commands::auth_command_error(effect.error()));
  auto setting = services->command_history->set_enabled(request.enabled);
  if (!co_await std::move(setting)) {
    co_return std::unexpected(domain::AppError::database("the terminal history setting was not stored"));
  }
  // The reply is read back from the service after the change instead of being built from
  // `request.enabled`, so the page gets the service's own view.
  auto reading = services->command_history->settings();
  co_return co_await std::move(reading);
}

AssistAnswer<ClearedTerminalHistory> clear_terminal_assist_history_body(commands::CommandScope&,
                                                                        std::shared_ptr<AppServices> services,
                                                                        ClearTerminalAssistHistoryRequest request) {
  // Checked before any effect is begun, so an unconfirmed request neither involves the sign-in
  // state nor deletes anything. The field defaults to false, which makes refusal the starting
  // point.
  if (!request.confirmed_by_builder) {
    co_return std::unexpected(
        domain::AppError::invalid_request("Clearing terminal history requires explicit confirmation."));
  }
  auto entitled = account::EntitledCommand::issue(services->sign_in);
  auto beginning = entitled.begin_effect(*services->authenticated_resources);
  // `effect` must stay a named local: it then lives past the deletion below, until the coroutine
  // finishes.
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(commands::auth_command_error(effect.error()));
  auto deleting = services->command_history->delete_all();
  const std::optional<std::int64_t> deleted = co_await std::move(deleting);
  // Tests whether a count is present, not its value: a count of 0 passes and is answered as
  // {"deletedRows":0}, while nullopt becomes the database error.
  if (!deleted) co_return std::unexpected(domain::AppError::database("the terminal history was not cleared"));
  co_return ClearedTerminalHistory{.deleted_rows = *deleted};
}

}  // namespace vz::app
