#pragma once

// The routine scheduler: the background task that turns stored schedules
// into runs while the user is signed in. It runs a pass at once when it
// starts and again 30 seconds after the end of each pass (on the clock, so
// tests drive it with a manual one); a pass hands every due occurrence to
// the routine service (`RoutineService::run_due_at`), at most one per Agent.
// Each occurrence has a request id derived from the Agent, the routine and
// the scheduled time, so it is launched at most once however often it is
// found due, across passes and restarts.
//
// One scheduler per process, built stopped by the routines module. `start`
// is idempotent and cheap (every granted effect of the session calls it);
// a start during a stop does nothing, so a sign-in that races the sign-out
// teardown leaves no task behind, and a stopped scheduler starts again.
// `stop` is bounded: at most 2 seconds for the task (then it is aborted at
// its next wait), for cancelling the routine turns, for draining them and
// for reconciling their receipts; two stops at once run once.
//
// Dropping the last handle ends the task at its next wait. Any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/routine/routine_application_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/channel.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "platform/routines/routine_scheduler_start.hpp"

namespace vz::domain {
class RoutineClock;
}

namespace vz::routines {

class RoutineService;

inline constexpr std::chrono::seconds kSchedulerPassInterval{30};
// Each step of a stop waits at most this long.
inline constexpr std::chrono::seconds kSchedulerStopStep{2};
inline constexpr std::chrono::milliseconds kRoutineDrainPoll{10};

// SHA-256 over "velmora-zenth:routine-occurrence:v1", a zero byte, the
// Agent's and the routine's 16 bytes and the scheduled time as 8 big-endian
// bytes; the first 16 bytes of the digest marked as a version-5 RFC 4122
// UUID. Pure: the same occurrence always has the same id.
core::Uuid scheduled_occurrence_request_id(const core::Uuid& agent, const core::Uuid& routine,
                                           std::int64_t scheduled_for_unix_ms);

// How a failure reads in the scheduler's events, and whether it ends the
// pass (RuntimeUnavailable and the persistence failures that are not about
// one occurrence) or only skips its occurrence.
std::string_view scheduler_tick_error_code(const domain::RoutineApplicationError& error);
std::string_view scheduler_skip_error_code(const domain::RoutineApplicationError& error);
bool scheduler_failure_ends_pass(const domain::RoutineApplicationError& error);

class RoutineScheduler final : public platform::RoutineSchedulerStart {
 public:
  struct Parts {
    std::shared_ptr<const RoutineService> service;
    // Where the pass reads "now", once per pass.
    std::shared_ptr<const domain::RoutineClock> routine_clock;
    // What the waits between passes and the stop's bounds run on.
    std::shared_ptr<const core::Clock> clock;
    boost::asio::any_io_executor executor;
  };

  explicit RoutineScheduler(Parts parts);
  ~RoutineScheduler();
  RoutineScheduler(const RoutineScheduler&) = delete;
  RoutineScheduler& operator=(const RoutineScheduler&) = delete;

  // Spawns the task unless it runs or a stop is in progress.
  void start() override;
  // Ends the task, cancels and drains the routine turns and reconciles
  // their receipts, each step bounded; what a step answers is ignored.
  boost::asio::awaitable<void> stop();

  // Whether a task is alive; and how many passes have ended (tests).
  bool running() const;
  std::uint64_t passes() const;

 private:
  struct Inner;
  static boost::asio::awaitable<void> run_loop(std::weak_ptr<Inner> weak);
  static boost::asio::awaitable<void> settle_routine_turns(const Inner& inner);

  std::shared_ptr<Inner> inner_;
};

}  // namespace vz::routines
