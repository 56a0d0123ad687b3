#pragma once

// The quit stages of the running desktop program, and its teardown.
//
// `announce` tells the front end in the main window that the program is
// about to quit ("app://prepare-quit" with the quit's token and intent); it
// answers with `app_quit_ready`. The other stages act on the feature
// modules, each step skipped while its module is absent: refusing new
// terminals, the lifecycle record, and preparing the terminals: for every
// intent but `endSessions` the terminal host keeps its sessions running
// (detached), for `endSessions` the host ends its sessions while every
// managed terminal is ended beside it. When agents keep running after a
// detach, a desktop notice says how many (bounded by 300 ms). The teardown
// runs the ordered steps of lifecycle/quit_teardown.hpp over the modules and
// always sends the crash reports still queued, waiting at most 2 seconds.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "app/lifecycle/quit_coordinator.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::platform {
class PersistentTerminalBackend;
}

namespace vz::app {

inline constexpr std::string_view kPrepareQuitEvent = "app://prepare-quit";

// The desktop notice of the terminals stage: true when a desktop
// notification was scheduled.
struct QuitNotices {
  std::function<boost::asio::awaitable<bool>(std::string title, std::string body)> post_notice;
};

// The notices a state registered as such, else the notification centre's;
// none without either, and then no notice is posted.
std::shared_ptr<const QuitNotices> quit_notices(AppState& state);

// The kept-running notice's title and body for `kept` agents (at least 1).
std::pair<std::string, std::string> kept_running_notice(std::uint64_t kept);
// Posts that notice, giving it 300 ms on `clock`; whether it was posted
// (never without `notices`).
boost::asio::awaitable<bool> post_kept_running_notice(const QuitNotices* notices, const core::Clock& clock,
                                                      std::uint64_t kept);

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
  // The agent sessions this quit leaves running in the terminal host,
  // counted by the lifecycle stage for the terminals stage after it.
  std::atomic<std::uint64_t> kept_agents_{0};
};

// The ordered stop of the program's work at the end of a quit. Never fails;
// safe to abandon at any wait (the coordinator's deadline cuts it short).
boost::asio::awaitable<void> quit_teardown(AppState& state, shell::AppHandle& app);

// The terminal host's `kill_all` ("terminal_host.kill_all_failed" when it
// fails), as the quit's end of the sessions and sign-out run it; true
// without a host. Whether every host session ended.
boost::asio::awaitable<bool> kill_host_sessions(std::shared_ptr<platform::PersistentTerminalBackend> backend);

// The unclean lifecycle record of an exit that skipped the quit stages,
// written on the calling thread (which must not hold the database's
// writer); a failure is logged. Nothing without the database.
void write_unclean_lifecycle(AppState& state, shell::AppHandle& app, AppExitIntent intent);

// `app_quit_ready`'s argument `request`: {"schemaVersion", "token"} or the
// two in that order as an array; the token in any of the four UUID forms.
struct AppQuitReadyRequest {
  std::uint16_t schema_version = 0;
  core::Uuid token;
};

VZ_DESCRIBED(AppQuitReadyRequest);
std::expected<AppQuitReadyRequest, core::JsonError> read_app_quit_ready_request(const core::Json& value,
                                                                                const std::string& path = "$");

// `app_quit_ready`: the front end is ready for the quit it was told about,
// and the running quit stops waiting for it. A stale or foreign token is no
// error. "unsupported_schema" for a version other than 1, "invalid_request"
// for the nil token.
std::expected<void, domain::CommandError> app_quit_ready(std::shared_ptr<QuitCoordinator> coordinator,
                                                         AppQuitReadyRequest request);

// `set_keep_alive`'s argument `request`: {"schemaVersion", "enabled"}.
struct SetKeepAliveRequest {
  std::uint16_t schema_version = 0;
  bool enabled = false;
};

VZ_DESCRIBED(SetKeepAliveRequest);

// `set_keep_alive`: keeping the program running after its window closes is
// not offered here. "unsupported_schema" for a version other than 1, and
// otherwise always "invalid_request"; nothing changes either way.
std::expected<void, domain::CommandError> set_keep_alive(SetKeepAliveRequest request);

}  // namespace vz::app
