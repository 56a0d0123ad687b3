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
//   5. on the blocking pool: the modules' last job (keep-alive shuts down,
//      the staged update's installer file goes), then the crash reports
//      still queued are sent (the flush bounds itself at 2 s).
//
// Each step but the last is one or more of the modules' quit stages
// (platform/app_module.hpp), in QuitStage's order; a stage is every
// module's part of it, in the order of the composition root's table. Steps
// 2 to 4 need the services the setup step builds: a quit before they exist
// runs only steps 1 and 5. After step 5 the modules' Last stage, the joins
// of what they started (their threads and tasks), ends the teardown.
//
// Safe to abandon at any wait: the quit's deadline cuts it short.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/app_module.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::app {

inline constexpr std::chrono::seconds kTeardownTasksBound{5};
inline constexpr std::chrono::seconds kTeardownServicesBound{10};

// Every module's part of `stage`, in the list's order, each finished before
// the next starts.
boost::asio::awaitable<void> walk_quit_stage(platform::ModuleList modules, platform::QuitStage stage,
                                             core::BlockingPool& blocking);

struct QuitTeardownSteps {
  // One quit stage over the modules; none before they exist.
  std::function<boost::asio::awaitable<void>(platform::QuitStage stage)> stage;
  // Whether the setup step's services exist (steps 2 to 4 and the joins).
  bool services_built = false;
  // Step 5, on the blocking pool; a failure there is ignored.
  std::function<void()> last_job;
  std::function<void()> flush_crash_reports;
};

// The steps over `modules` (none: a quit before the setup step built them),
// which they keep alive until the teardown ends. The crash reports are the
// caller's.
QuitTeardownSteps quit_teardown_steps(platform::ModuleList modules, core::BlockingPool& blocking);

boost::asio::awaitable<void> run_quit_teardown(QuitTeardownSteps steps, const core::Clock& clock,
                                               core::BlockingPool& blocking);

}  // namespace vz::app
