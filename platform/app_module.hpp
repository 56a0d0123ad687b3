#pragma once

// What each feature module of the desktop program is to the composition
// root (app/app_modules.cpp), which builds the modules from one ordered
// table and walks them in that order:
//   register_states  the services its command bodies take, each as a state
//                    of its own type (a body takes only what it uses);
//   account_stage    its part of sign-out: first every module's
//                    InterruptRequests, then every module's CancelWork;
//   quit_stage       the joins of what it started (threads, tasks), after
//                    the quit teardown's ordered steps, which the
//                    composition root calls on the modules' services;
//   stop_before_runtime  what must end while the runtime still stands.
// A module owns its services; the states it registers share them.
//
// Main thread for register_states and stop_before_runtime; the stages run
// on the task runtime, may run side by side and are safe to repeat.

#include <memory>
#include <type_traits>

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
enum class QuitStage : std::uint8_t { Last };

class AppModule {
 public:
  virtual ~AppModule() = default;
  virtual void register_states(ModuleStates& states) const = 0;
  virtual boost::asio::awaitable<void> account_stage(AccountStage stage) const;
  virtual boost::asio::awaitable<void> quit_stage(QuitStage stage, core::BlockingPool& blocking) const;
  virtual void stop_before_runtime() const {}
};

}  // namespace vz::platform
