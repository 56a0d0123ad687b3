/*
 * One mutex guards the event list, the flush count and the closed flag, so a send racing a close
 * either stores its event or drops it.
 */
#include "app/telemetry/transport/memory_transport.hpp"

namespace vz::app::telemetry {

void MemoryTransport::send(Event event) {
  std::lock_guard lock(mutex_);
  if (!closed_) events_.push_back(std::move(event));
}

bool MemoryTransport::flush(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  ++flushes_;
  return true;
}

// Leaves the flush count alone and keeps the stored events readable.
void MemoryTransport::close(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::vector<Event> MemoryTransport::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int MemoryTransport::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

bool MemoryTransport::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vz::app::telemetry
