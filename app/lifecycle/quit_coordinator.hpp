#pragma once

// Every way the desktop program ends goes through one `QuitCoordinator`:
// closing the main window, an exit request from the platform, and an exit
// that happens without asking. At most one quit runs; the user is asked
// first where the caller wants it (quit_confirmation.hpp); then a fixed
// sequence of stages runs, each under its own deadline, so the whole ending
// is bounded even when a stage hangs:
//
//   refuse new terminal sessions; announce the quit to the front end and
//   wait up to 1.5 s for its acknowledgement (`app_quit_ready`); let the
//   front end's command calls still running finish (1 s; the rest are
//   cancelled and answered with a failure, see command_dispatcher.hpp);
//   flush the registered continuity state (500 ms); record how the run ended
//   (500 ms); detach or end the terminals (1.5 s); tear the services down
//   (what is left of 5 s, at least 250 ms).
//
// A watchdog ends the process outright 6 s after a quit claimed the
// coordinator if it has not ended by then. Unlike every other timer of the
// program it waits on a thread of its own ("vl-quit-watch", which exists
// only from the quit's claim until the process ends or the watchdog is
// disarmed): each stage above already has its deadline on the runtime, so
// the one case left for the watchdog is a runtime that no longer runs
// anything (its workers stuck in a call that never returns), where a timer
// of that runtime would never fire.
//
// The coordinator drives a `QuitStages` object (shell_quit_stages.hpp for
// the running program). Its phase only moves forward: idle, quitting,
// exiting. The phase is atomic; the flush list and the pending
// acknowledgement each have a mutex held only to change or copy them.
// `request_quit` and `bounded_native_flush` are called on the event loop's
// thread; the quit itself runs as a task of the runtime, owned by the
// coordinator. The destructor cancels that task and stops (joins) its
// watchdogs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_exit_intent.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "updates/handoff_outcome.hpp"

namespace vz::app {

class AppState;
namespace shell {
class AppHandle;
}

using domain::AppExitIntent;

// "detach", "endSessions", "update", "restart", "external".
std::string_view name(AppExitIntent intent);
// "Detach", "EndSessions", ...: the form the log shows.
std::string_view variant_name(AppExitIntent intent);

enum class QuitPhase : std::uint8_t { Idle = 0, Quitting = 1, Exiting = 2 };

struct QuitDeadlines {
  std::chrono::milliseconds acknowledgement{1500};
  std::chrono::milliseconds commands{1000};
  std::chrono::milliseconds continuity{500};
  std::chrono::milliseconds lifecycle{500};
  std::chrono::milliseconds terminals{1500};
  std::chrono::milliseconds total{5000};
  std::chrono::milliseconds watchdog{6000};
};

inline constexpr std::chrono::milliseconds kMinimumTeardown{250};
inline constexpr std::chrono::milliseconds kBareExitWait{750};

// The five stages of a quit, called by `run` in this order. The last three
// are abandoned at their deadline, so each must be safe to abandon at any
// wait. Stages report nothing back: their failures are theirs to log.
class QuitStages {
 public:
  virtual ~QuitStages() = default;
  virtual void refuse_new_sessions() = 0;
  // True when the front end was told (the coordinator then waits for its
  // acknowledgement).
  virtual bool announce(const core::Uuid& token, AppExitIntent intent) = 0;
  virtual boost::asio::awaitable<void> record_lifecycle(AppExitIntent intent) = 0;
  virtual boost::asio::awaitable<void> prepare_terminals(AppExitIntent intent) = 0;
  virtual boost::asio::awaitable<void> teardown() = 0;
};

// A flush of state that must survive the quit; completes when it is saved.
using ContinuityFlush = std::function<boost::asio::awaitable<void>()>;
// The stop of the command calls in flight: they may finish until the
// deadline on the clock, then they are cancelled; true when all finished.
using CallDrain = std::function<boost::asio::awaitable<bool>(const core::Clock& clock, core::SteadyTime deadline)>;

class QuitCoordinator {
 public:
  struct Options {
    QuitDeadlines deadlines;
    // Ends the process at once with the code (the watchdog's last word).
    std::function<void(int)> exit;
  };

  QuitCoordinator(std::shared_ptr<const core::Clock> clock, Options options);
  ~QuitCoordinator();
  QuitCoordinator(const QuitCoordinator&) = delete;
  QuitCoordinator& operator=(const QuitCoordinator&) = delete;

  QuitPhase phase() const { return phase_.load(std::memory_order_acquire); }
  // Idle to quitting; false when another quit or flush came first.
  bool claim();
  void mark_exiting() { phase_.store(QuitPhase::Exiting, std::memory_order_release); }
  const QuitDeadlines& deadlines() const { return deadlines_; }
  const core::Clock& clock() const { return *clock_; }

  void register_continuity_flush(ContinuityFlush flush);
  // Runs every registered flush side by side; true when all finished before
  // `within` passed (the unfinished are cancelled).
  boost::asio::awaitable<bool> flush_continuity_within(std::chrono::milliseconds within);

  // The command calls a quit drains (the dispatcher's); the last one set
  // holds.
  void set_call_drain(CallDrain drain);
  // Drains the calls set above, if any: true when all finished before
  // `within` passed.
  boost::asio::awaitable<bool> drain_calls_within(std::chrono::milliseconds within);

  // The front end's `app_quit_ready`: true when `token` is the one the
  // running quit waits for (it then stops waiting).
  bool acknowledge(const core::Uuid& token);

  // Starts a watchdog that ends the process with `exit_code` once the
  // watchdog deadline has passed, unless disarmed meanwhile.
  void arm_watchdog(int exit_code);
  // Voids every watchdog armed so far and ends their threads.
  void disarm_watchdogs();

  // One staged run (the caller has claimed the coordinator): the names of
  // the steps that did not finish in time, in order ("renderer",
  // "commands", "continuity", "lifecycle", "terminals", "teardown"). Ends in the
  // exiting phase.
  boost::asio::awaitable<std::vector<std::string>> run(QuitStages& stages, AppExitIntent intent);

  // An update's hand-off: claims the coordinator (Busy when a quit came
  // first, and then nothing runs), arms the watchdog with code 0, runs the
  // stages with the intent `update`, voids the watchdog while `install`
  // runs, then arms it again with code 0: unless the process has ended 6 s
  // later, it is ended. Installed with the step's action, or Recovered when
  // the step failed. `claimed`, when set, hears the claim's result before
  // anything else happens.
  boost::asio::awaitable<updates::HandoffOutcome> run_handoff(QuitStages& stages, updates::InstallStep install,
                                                              std::function<void(bool claimed)> claimed = {});

  // Keeps a quit task; it is cancelled when the coordinator goes.
  void own(core::TaskHandle task);
  // Runs the bare exit flush on a thread of the coordinator's own, joined
  // when the coordinator goes. Throws std::system_error when the thread
  // cannot be started.
  void start_exit_flush(std::function<void()> body);

 private:
  struct PendingAck;
  class Watchdog;

  std::shared_ptr<const core::Clock> clock_;
  QuitDeadlines deadlines_;
  std::function<void(int)> exit_;
  std::atomic<QuitPhase> phase_{QuitPhase::Idle};
  std::shared_ptr<std::atomic<std::uint64_t>> watchdog_generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::mutex flushes_mutex_;
  std::vector<std::shared_ptr<ContinuityFlush>> flushes_;  // guarded by flushes_mutex_
  std::shared_ptr<CallDrain> call_drain_;                  // guarded by flushes_mutex_
  std::mutex ack_mutex_;
  std::shared_ptr<PendingAck> pending_ack_;  // guarded by ack_mutex_
  std::mutex owned_mutex_;
  std::vector<std::unique_ptr<Watchdog>> watchdogs_;  // guarded by owned_mutex_
  std::vector<core::TaskHandle> tasks_;               // guarded by owned_mutex_
  std::thread exit_flush_;                            // guarded by owned_mutex_
};

// The entry point of a quit (window close, platform exit request). Without
// a registered coordinator it asks the shell to exit with `exit_code` at
// once; during a quit it does nothing; otherwise it starts the quit task and
// returns: resolve an external intent from the stored quit behaviour, ask
// for confirmation when `confirm`, claim, arm the watchdog, run the shell's
// stages, then ask the shell to exit with `exit_code`. Event loop thread.
void request_quit(AppState& state, shell::AppHandle& app, AppExitIntent intent, int exit_code, bool confirm);

// An update's hand-off to the quit coordinator: without one the install
// step runs at once (no stages, no watchdog), otherwise `run_handoff` over
// `stages`. Logs "app_update.handoff" with the outcome either way.
boost::asio::awaitable<updates::HandoffOutcome> update_handoff(std::shared_ptr<QuitCoordinator> coordinator,
                                                               std::shared_ptr<QuitStages> stages,
                                                               updates::InstallStep install,
                                                               std::function<void(bool claimed)> claimed = {});

// The last-resort flush of an exit that was not staged: only the first call
// of the process acts (idle to quitting, at once exiting); it flushes the
// continuity state and tears down on a thread of its own ("vl-exit-flush")
// and waits for it at most 750 ms. Event loop thread.
void bounded_native_flush(AppState& state, shell::AppHandle& app, QuitCoordinator& coordinator, AppExitIntent intent);

}  // namespace vz::app
