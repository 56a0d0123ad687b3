#pragma once

// The wake-up of a live run's followers: every change of the run's update
// log (a push, an invalidation) notifies all waiters at once. A follower
// reads `version` before it looks at the log and waits for a version other
// than the one it read, so a change between the two is never missed.
//
// Thread-safe; `changed_since` may be awaited from any executor. A task
// cancelled while it waits leaves the wait with `operation_aborted`.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/watch.hpp"

namespace vz::chat {

class RunUpdateSignal {
 public:
  void notify_all() { watch_.set(true); }
  std::uint64_t version() const { return watch_.snapshot().version; }
  // Completes once the version differs from `seen`; gives the new version.
  boost::asio::awaitable<std::uint64_t> changed_since(std::uint64_t seen) {
    auto snapshot = co_await watch_.changed(seen);
    co_return snapshot.version;
  }

 private:
  core::Watch<bool> watch_;
};

}  // namespace vz::chat
