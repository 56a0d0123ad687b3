/*
 * An atomic exchange lets one cancel through to the watched flag, so waiters are woken a single
 * time.
 */
#include "plugins/gateway/control.hpp"

namespace vz::plugins::gateway {

void Control::cancel() {
  if (cancelling_.exchange(true)) return;
  flag_.set(true);
}

boost::asio::awaitable<void> Control::cancelled() const {
  auto seen = flag_.snapshot();
  while (!seen.value) seen = co_await flag_.changed(seen.version);
}

}  // namespace vz::plugins::gateway
