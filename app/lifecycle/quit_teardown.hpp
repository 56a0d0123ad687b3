#pragma once

// The ordered stop of the program's work at the end of a quit, in five
// steps, each finished before the next starts:
//
//   1. tasks: task execution stops, within 5 s of the teardown's start;
//   2. the companion link stops, then the persona's call review ends;
//   3. services: `shutdown_routine_scheduler`, every service's cancel in
//      its fixed order, all within 10 s ("app.exit_teardown_timed_out"
//      when they are not, and the cancels not yet reached are skipped);
//   4. the attachment folders of terminals that end with the program go;
//   5. on the blocking pool: keep-alive shuts down, the staged update's
//      installer file goes, then the crash reports still queued are sent
//      (the flush bounds itself at 2 s).
//
// Steps 2 to 4 need the services the setup step builds: a quit before they
// exist runs only steps 1 and 5. After step 5 the joins of what the
// services started (their threads and tasks) end the teardown.
//
// Safe to abandon at any wait: the quit's deadline cuts it short.

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::app {

inline constexpr std::chrono::seconds kTeardownTasksBound{5};
inline constexpr std::chrono::seconds kTeardownServicesBound{10};

using TeardownWork = std::function<boost::asio::awaitable<void>()>;

// One cancel of step 3; without `cancel` its service is not in this build
// and the step goes on to the next.
struct ServiceCancel {
  std::string_view name;
  TeardownWork cancel;
};

struct QuitTeardownSteps {
  TeardownWork stop_tasks;  // none without task execution
  // Whether the setup step's services exist (steps 2 to 4).
  bool services_built = false;
  TeardownWork stop_remote;
  TeardownWork cancel_reflection;
  std::vector<ServiceCancel> service_cancels;
  TeardownWork sweep_terminal_attachments;
  // Step 5, on the blocking pool; a failure there is ignored.
  std::function<void()> shut_down_keep_alive;
  std::function<void()> drop_staged_update;
  std::function<void()> flush_crash_reports;
  TeardownWork join;
};

// Step 3: each cancel awaited before the next starts, all within 10 s on
// `clock`; when the time runs out the cancel under way and those after it
// are abandoned and "app.exit_teardown_timed_out" is logged.
boost::asio::awaitable<void> shutdown_routine_scheduler(std::vector<ServiceCancel> cancels, const core::Clock& clock);

boost::asio::awaitable<void> run_quit_teardown(QuitTeardownSteps steps, const core::Clock& clock,
                                               core::BlockingPool& blocking);

}  // namespace vz::app
