/*
 * Hands the stored choices to the supervisor and the gate, then brings up the host connection,
 * each step awaited before the next. The results of these steps are discarded, so one that reports
 * a failure does not keep the later ones from running.
 */
#include "terminals/terminal_host/host_startup.hpp"

namespace vz::terminals {

boost::asio::awaitable<void> apply_stored_preferences(HostSupervisor& supervisor, HostGate& gate,
                                                      std::optional<TerminalHostPreferences> preferences,
                                                      std::optional<RemoteSwitchFlags> cached_remote_switch) {
  if (preferences) {
    auto storing = supervisor.apply_stored_persistence(preferences->save_scrollback);
    (void)co_await std::move(storing);
  }
  // Reached without preferences too, because `ensure` asks the gate before it may start a host;
  // the keep-agents choice is then passed as none.
  gate.complete_startup(preferences ? preferences->keep_agents_running : std::nullopt, cached_remote_switch);
}

boost::asio::awaitable<void> start_terminal_host(HostSupervisor& supervisor, HostGate& gate,
                                                 std::optional<TerminalHostPreferences> preferences,
                                                 std::optional<RemoteSwitchFlags> cached_remote_switch) {
  auto applying = apply_stored_preferences(supervisor, gate, preferences, cached_remote_switch);
  co_await std::move(applying);
  auto ensuring = supervisor.ensure();
  (void)co_await std::move(ensuring);
  auto listing = supervisor.list();
  (void)co_await std::move(listing);
  auto draining = supervisor.drain_if_idle();
  (void)co_await std::move(draining);
}

}  // namespace vz::terminals
