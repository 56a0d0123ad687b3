#pragma once

// The window's commands over the command history behind terminal
// suggestions: its settings view, switching it on or off, and clearing it.
// They serve the main window only (the catalog's caller check) and act for
// the signed-in session.

#include <cstdint>
#include <expected>
#include <memory>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "persistence/history/command_history_service.hpp"

namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account

namespace vz::terminals {

struct SetTerminalAssistEnabledRequest {
  bool enabled = false;
};
VZ_DESCRIBED(SetTerminalAssistEnabledRequest);

struct ClearTerminalAssistHistoryRequest {
  bool confirmed_by_builder = false;
};
VZ_DESCRIBED(ClearTerminalAssistHistoryRequest);

// {"deletedRows"}
struct ClearedTerminalHistory {
  std::int64_t deleted_rows = 0;
};
VZ_DESCRIBED(ClearedTerminalHistory);

template <typename T>
using AssistAnswer = boost::asio::awaitable<std::expected<T, domain::CommandFailure>>;

// `terminal_assist_settings`: the history's settings view.
AssistAnswer<persistence::HistorySettings> terminal_assist_settings(
    std::shared_ptr<persistence::HistoryService> history);
// `set_terminal_assist_enabled`: a setting that could not be stored answers
// an error (it holds for this run only).
AssistAnswer<persistence::HistorySettings> set_terminal_assist_enabled(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::HistoryService> history, SetTerminalAssistEnabledRequest request);
// `clear_terminal_assist_history`: a deletion that failed answers an error,
// never "0 rows deleted".
AssistAnswer<ClearedTerminalHistory> clear_terminal_assist_history(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::HistoryService> history, ClearTerminalAssistHistoryRequest request);

}  // namespace vz::terminals
