#pragma once

// The quit stages of the running desktop program, and its teardown.
//
// `announce` tells the front end in the main window that the program is
// about to quit ("app://prepare-quit" with the quit's token and intent); it
// answers with `app_quit_ready`. The other stages act on services, each of
// which is skipped while it is a seam: refusing new terminals and preparing
// them (terminal manager and host), the lifecycle record (feature
// documents), and, in the teardown, task execution, the companion link and
// every service's account work. The teardown's last step always runs: the
// crash reports still queued are sent, waiting at most 2 seconds.

#include <boost/asio/awaitable.hpp>

#include "app/quit_coordinator.hpp"

namespace vz::app {

inline constexpr std::string_view kPrepareQuitEvent = "app://prepare-quit";

class ShellQuitStages final : public QuitStages {
 public:
  ShellQuitStages(AppState& state, shell::AppHandle& app) : state_(state), app_(app) {}

  void refuse_new_sessions() override;
  bool announce(const core::Uuid& token, AppExitIntent intent) override;
  boost::asio::awaitable<void> record_lifecycle(AppExitIntent intent) override;
  boost::asio::awaitable<void> prepare_terminals(AppExitIntent intent) override;
  boost::asio::awaitable<void> teardown() override;

 private:
  AppState& state_;
  shell::AppHandle& app_;
};

// The ordered stop of the program's work at the end of a quit. Never fails;
// safe to abandon at any wait (the coordinator's deadline cuts it short).
boost::asio::awaitable<void> quit_teardown(AppState& state, shell::AppHandle& app);

}  // namespace vz::app
