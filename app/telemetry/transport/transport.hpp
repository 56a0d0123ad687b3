#pragma once

// How events leave the client. A transport owns its queue and its worker;
// `send` never blocks on the network.

#include <chrono>

#include "app/telemetry/event.hpp"

namespace vz::app::telemetry {

class Transport {
 public:
  virtual ~Transport() = default;

  // Queues one event that already passed the before-send hook. Returns at
  // once; a full queue or a transport in back-off drops the event. Any thread.
  virtual void send(Event event) = 0;
  // Waits at most `timeout` until everything queued so far has been sent or
  // given up; true when the queue drained in time. Any thread.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Flushes within `timeout`, then stops; later sends are dropped. Returns
  // within about `timeout` even when a request hangs. Idempotent.
  virtual void close(std::chrono::milliseconds timeout) = 0;
};

}  // namespace vz::app::telemetry
