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

#include "app/quit_coordinator.hpp"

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
// that end even when the host keeps its sessions) and task execution, each
// zero while its subsystem is not built. Runs on the runtime.
boost::asio::awaitable<RunningWork> count_running_work(const AppState& state, AppExitIntent intent);

// True when the quit may go on: no work running, or the user chose "Quit".
// A confirmation already open answers false at once. Logs
// "quit_guard.quit" with the intent and the answer. Runs on the runtime;
// the dialog itself runs on the event loop.
boost::asio::awaitable<bool> confirm_quit(AppState& state, shell::AppHandle& app, AppExitIntent intent);

}  // namespace vz::app
