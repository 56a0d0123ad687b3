#pragma once

// The stop state of a native terminal session: one atomic byte shared by the
// session, its writer and the reaper that contains and reaps its process,
// with an eventfd that becomes readable at the first move away from Running.
// Whoever waits for a stop request (a write blocked on a full terminal, the
// reaper's containment of an idle session) polls that descriptor, so nobody
// has to wake up and look.

#include <atomic>
#include <cstdint>
#include <memory>

#include "libs/core/files/unique_fd.hpp"

namespace vz::pty {

enum class StopLevel : std::uint8_t {
  Running = 0,
  Stopping = 1,  // a graceful end was requested, or the process has exited
  Forced = 2,
};

// Any thread. Lock-free reads; the move to Stopping never weakens Forced.
class StopState {
 public:
  // nullptr when no eventfd can be made (the descriptor table is full).
  static std::shared_ptr<StopState> create();

  StopLevel load() const { return static_cast<StopLevel>(value_.load(std::memory_order_acquire)); }
  bool running() const { return load() == StopLevel::Running; }

  // Running -> Stopping; Stopping and Forced stay as they are.
  void request_stop();
  void force();

  // Readable (POLLIN) from the first change on, for good: the state never
  // goes back to Running. Owned by this object.
  int change_descriptor() const { return changed_.get(); }

 private:
  explicit StopState(core::UniqueFd changed) : changed_(std::move(changed)) {}
  void announce() const;

  std::atomic<std::uint8_t> value_{0};
  core::UniqueFd changed_;
};

}  // namespace vz::pty
