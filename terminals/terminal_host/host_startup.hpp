#pragma once

// The terminal host's part of the application's start-up, run once after
// the services are built: the stored preferences go to the supervisor (the
// saved-scrollback switch) and to the gate (the keep-agents-running choice),
// a remote switch cached by an earlier run is applied unless a live one came
// first, the gate is marked ready (also when the preferences could not be
// loaded), then a host is ensured, its sessions listed, and an idle host is
// let go.
//
// Runs on the task runtime; never fails.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "terminals/terminal_host/host_gate.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"

namespace vz::terminals {

// The stored "terminal-host-preferences" document.
struct TerminalHostPreferences {
  bool save_scrollback = true;              // true when nothing is stored
  std::optional<bool> keep_agents_running;  // none: the user never chose
};

// The stored preferences, read by start-up earlier, to the supervisor (the
// saved-scrollback switch) and the gate (the keep-agents-running choice and
// a cached remote switch); a choice the user made since, and a live remote
// switch, are kept. The gate is ready afterwards. `preferences` is none when
// the document could not be loaded.
boost::asio::awaitable<void> apply_stored_preferences(HostSupervisor& supervisor, HostGate& gate,
                                                      std::optional<TerminalHostPreferences> preferences,
                                                      std::optional<RemoteSwitchFlags> cached_remote_switch);

// `preferences` is none when the document could not be loaded.
boost::asio::awaitable<void> start_terminal_host(HostSupervisor& supervisor, HostGate& gate,
                                                 std::optional<TerminalHostPreferences> preferences,
                                                 std::optional<RemoteSwitchFlags> cached_remote_switch);

}  // namespace vz::terminals
