#pragma once

// Before the application quits on the user's behalf it says what is still
// running and asks whether to go on. The question is asked only when
// something runs (agent chats, terminals the quit would end, task
// executions); with nothing running the answer is yes without a dialog. At
// most one confirmation is open at a time (the quit guard).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/lifecycle/quit_coordinator.hpp"
#include "app/shell/dialogs.hpp"

namespace vz::app {

struct RunningWork {
  std::uint64_t agents = 0;
  std::uint64_t terminals = 0;
  std::uint64_t tasks = 0;

  // "1 agent, 3 terminals and 2 tasks are still running. Quitting Velmora
  // stops them."; none when nothing runs. `update` words it for an update.
  std::optional<std::string> confirmation_message(bool update) const;
};

// The work the quit would stop: the chat service's live runs, the terminal
// manager's terminals (for `endSessions` every live terminal, otherwise those
// that end even when the host keeps its sessions) and the task executions
// in progress (read under the coordinator's state lock), each zero while
// its module is not built. Runs on the runtime.
boost::asio::awaitable<RunningWork> count_running_work(const AppState& state, AppExitIntent intent);

// Shows the confirmation dialog: true only when its confirm button was
// chosen; dismissed, or gone without an answer (a dialog that could not be
// shown), it answers false.
boost::asio::awaitable<bool> ask_to_confirm(shell::Dialogs& dialogs, shell::ConfirmRequest request);

// True when the quit (`update` false) or the update's restart may go on: no
// work running, or the user chose the confirm button ("Quit" or "Update").
// A confirmation already open answers false at once, as does a dialog that
// is dismissed or cannot be shown (the platform's dialogs then answer no).
boost::asio::awaitable<bool> confirm_stopping(AppState& state, shell::AppHandle& app, AppExitIntent intent,
                                              bool update);

// `confirm_stopping` for a quit.
// A confirmation already open answers false at once. Logs
// "quit_guard.quit" with the intent and the answer. Runs on the runtime;
// the dialog itself runs on the event loop.
boost::asio::awaitable<bool> confirm_quit(AppState& state, shell::AppHandle& app, AppExitIntent intent);

// `confirm_stopping` for an update's restart ("Update and restart?"), which
// counts the terminals as a detach does. Logs "quit_guard.update_restart"
// with the answer.
boost::asio::awaitable<bool> confirm_update_restart(AppState& state, shell::AppHandle& app);

}  // namespace vz::app
