#pragma once

// What the command framework needs of the application that runs it: its
// runtime, its clock, its failure reporter and the states command bodies
// take (registered by type). The composition root's AppState is the
// program's one host; the framework sees it only through this.

#include <memory>

#include "platform/app_module.hpp"

namespace vz::core {
class Clock;
class Runtime;
}  // namespace vz::core
namespace vz::domain {
class FailureReporter;
}

namespace vz::app::commands {

class CommandHost {
 public:
  // The task runtime, started on the first call.
  virtual core::Runtime& runtime() = 0;
  virtual std::shared_ptr<const core::Clock> shared_clock() const = 0;
  virtual std::shared_ptr<domain::FailureReporter> shared_failure_reporter() const = 0;

  // The state registered for S, or null while there is none.
  template <typename S>
  std::shared_ptr<S> registered() const {
    return std::static_pointer_cast<S>(find_state(state_key<S>()));
  }

 protected:
  ~CommandHost() = default;

  // One key per type (platform::state_key), the modules' registrations'.
  template <typename S>
  static const void* state_key() {
    return platform::state_key<S>();
  }
  virtual std::shared_ptr<void> find_state(const void* key) const = 0;
};

}  // namespace vz::app::commands
