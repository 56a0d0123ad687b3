#pragma once

#include <mutex>
#include <vector>

#include "app/telemetry/transport/transport.hpp"

namespace vz::app::telemetry {

// Keeps what it is given, for tests and for checking what would be sent.
// Thread-safe.
class MemoryTransport final : public Transport {
 public:
  void send(Event event) override;
  bool flush(std::chrono::milliseconds timeout) override;
  void close(std::chrono::milliseconds timeout) override;

  std::vector<Event> events() const;
  int flushes() const;
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  int flushes_ = 0;
  bool closed_ = false;
};

}  // namespace vz::app::telemetry
