#pragma once

// Keeping the computer from idle sleep while agents run: a lease taken and
// given back by the keep-alive lane, a thread of its own, so a system call
// that blocks never holds the runtime or the event loop.

#include <memory>

namespace vz::platform {

class IdleSleepPrevention {
 public:
  virtual ~IdleSleepPrevention() = default;
  // Takes the lease; false when it could not be taken.
  virtual bool acquire() = 0;
  // Gives back a lease that `acquire` took.
  virtual void release() = 0;
};

// This desktop offers the program no idle-sleep prevention: every `acquire`
// fails at once, without asking the system, and `release` has nothing to
// give back.
std::shared_ptr<IdleSleepPrevention> native_idle_sleep_prevention();

}  // namespace vz::platform
