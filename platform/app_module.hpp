#pragma once

// What each feature module of the desktop program is to the composition
// root (app/app_modules.cpp), which builds the modules from one ordered
// table and walks them in that order:
//   register_states  the services its command bodies take, each as a state
//                    of its own type (a body takes only what it uses);
//   account_stage    its part of sign-out: first every module's
//                    InterruptRequests, then every module's CancelWork;
//   quit_stage       its part of each stage of the quit's teardown
//                    (app/lifecycle/quit_teardown.hpp), which goes stage by
//                    stage in QuitStage's order and, inside a stage, module
//                    by module in the table's order: the stops and cancels
//                    of its services, and at Last the joins of what it
//                    started (threads, tasks);
//   quit_last_job    its part of the quit's last job, on the blocking pool:
//                    what the process must not leave behind as it ends;
//   stop_before_runtime  what must end while the runtime still stands.
// A module owns its services; the states it registers share them. Adding a
// module takes its folder, its row in the table and its CMake lines.
//
// Main thread for register_states and stop_before_runtime; the stages run
// on the task runtime, may run side by side and are safe to repeat.

#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/blocking_pool.hpp"

namespace vz::platform {

// One key per type, without needing the type complete: how a state is
// found again by the type its user names.
template <typename S>
const void* state_key() {
  static const char key = 0;
  return &key;
}

// Where a module registers its states (the application state).
class ModuleStates {
 public:
  // Registers `state` (skipped when null) as the state of type S; a const S
  // is a state of its own. False when one of that type was registered.
  template <typename S>
  bool add(std::shared_ptr<S> state) {
    return state != nullptr &&
           add_state(state_key<S>(), std::shared_ptr<void>(std::const_pointer_cast<std::remove_const_t<S>>(state)));
  }

 protected:
  ~ModuleStates() = default;
  virtual bool add_state(const void* key, std::shared_ptr<void> state) = 0;
};

enum class AccountStage : std::uint8_t { InterruptRequests, CancelWork };
// The stages of the quit's teardown, in the order it walks them: the order
// of its steps, each stop finished before the next starts (the bounds are
// the teardown's).
enum class QuitStage : std::uint8_t {
  // 1. No execution starts and the running ones are stopped.
  StopTasks,
  // 2. The companion link goes first, then the persona's call review.
  StopLink,
  EndCallReview,
  // 3. The services, one after another.
  CancelDictation,
  ForgetVocalynPreview,
  EndCallReviewAgain,
  StopPlugins,
  ClearPresence,
  CancelVoiceCreation,
  CancelAutopilot,
  StopRoutineScheduler,
  StopMessageWakes,
  CancelChatReflections,
  DisposeProtocolSessions,
  DiscardUnsentAttachments,
  // 4. The staged files of terminals that end with the program go.
  SweepTerminalAttachments,
  // After the last job: the joins of what each module started.
  Last,
};

class AppModule {
 public:
  virtual ~AppModule() = default;
  virtual void register_states(ModuleStates& states) const = 0;
  virtual boost::asio::awaitable<void> account_stage(AccountStage stage) const;
  virtual boost::asio::awaitable<void> quit_stage(QuitStage stage, core::BlockingPool& blocking) const;
  // On a thread of the blocking pool; it runs on when the quit stops
  // waiting for it.
  virtual void quit_last_job() const {}
  virtual void stop_before_runtime() const {}
};

// A program's modules in the order of the table they were built from.
using ModuleList = std::vector<std::shared_ptr<const AppModule>>;

}  // namespace vz::platform
