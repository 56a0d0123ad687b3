#pragma once

// The window's commands over the command history behind terminal
// suggestions: its settings view, switching it on or off, and clearing it.
// They serve the main window only (the catalog's caller check) and act for
// the signed-in session.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"
#include "persistence/command_history_service.hpp"

namespace vz::app {

struct AppServices;

struct SetTerminalAssistEnabledRequest {
  bool enabled = false;
};
std::expected<SetTerminalAssistEnabledRequest, core::JsonError> read_set_terminal_assist_enabled_request(
    const core::Json& value, const std::string& path);

struct ClearTerminalAssistHistoryRequest {
  bool confirmed_by_builder = false;
};
std::expected<ClearTerminalAssistHistoryRequest, core::JsonError> read_clear_terminal_assist_history_request(
    const core::Json& value, const std::string& path);

struct ClearedTerminalHistory {
  std::int64_t deleted_rows = 0;
};
// {"deletedRows"}
core::Json to_json(const ClearedTerminalHistory& cleared);

template <typename T>
using AssistAnswer = boost::asio::awaitable<std::expected<T, domain::CommandFailure>>;

AssistAnswer<persistence::HistorySettings> terminal_assist_settings_body(commands::CommandScope& scope,
                                                                         std::shared_ptr<AppServices> services);
// A setting that could not be stored answers an error (it holds for this
// run only).
AssistAnswer<persistence::HistorySettings> set_terminal_assist_enabled_body(commands::CommandScope& scope,
                                                                            std::shared_ptr<AppServices> services,
                                                                            SetTerminalAssistEnabledRequest request);
// A deletion that failed answers an error, never "0 rows deleted".
AssistAnswer<ClearedTerminalHistory> clear_terminal_assist_history_body(commands::CommandScope& scope,
                                                                        std::shared_ptr<AppServices> services,
                                                                        ClearTerminalAssistHistoryRequest request);

}  // namespace vz::app

namespace vz::app::commands {

template <>
struct ArgumentReader<SetTerminalAssistEnabledRequest>
    : ReadWith<SetTerminalAssistEnabledRequest, read_set_terminal_assist_enabled_request> {};

template <>
struct ArgumentReader<ClearTerminalAssistHistoryRequest>
    : ReadWith<ClearTerminalAssistHistoryRequest, read_clear_terminal_assist_history_request> {};

}  // namespace vz::app::commands
