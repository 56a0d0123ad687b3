#pragma once

// A shared cancel signal: a watched boolean that starts false, turns true
// once and never turns back. A gateway session has one (its owner, an
// interrupted agent program, the revocation of all sessions and the end of
// the session's server task cancel it); every running tool call has one of
// its own for `notifications/cancelled`.
//
// Thread-safe; `cancelled` may be awaited from coroutines on any executor,
// and a task cancelled while it waits leaves the wait with an
// `operation_aborted` exception. The control must outlive its waiters.

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/watch.hpp"

namespace vz::plugins::gateway {

class Control {
 public:
  Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Sets the flag and wakes every waiter; a second call changes nothing and
  // wakes nobody.
  void cancel();
  bool is_cancelled() const { return flag_.get(); }
  // Completes at once when the flag is set, else when it is set.
  boost::asio::awaitable<void> cancelled() const;

 private:
  std::atomic<bool> cancelling_{false};
  mutable core::Watch<bool> flag_{false};
};

}  // namespace vz::plugins::gateway
