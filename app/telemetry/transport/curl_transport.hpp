#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/telemetry/transport/endpoint.hpp"
#include "app/telemetry/transport/transport.hpp"
#include "libs/core/clock.hpp"

namespace vz::app::telemetry {

struct CurlTransportOptions {
  Endpoint endpoint;
  std::string client_name;  // "<name>/<version>", sent with every post
  std::size_t queue_capacity = 30;
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds request_timeout{15'000};
  // Times the back-off the service asks for with 429. Required.
  std::shared_ptr<const core::Clock> clock;
  bool debug = false;  // log each post's outcome (never its content)
};

// Posts envelopes to the ingest endpoint over HTTPS with libcurl (system CA
// store and proxy settings) from one worker thread. Sends queue without
// waiting; a full queue drops. After a 429 answer events are dropped for the
// Retry-After period (60 seconds when the answer names none). Other failures
// drop the event: reports are best effort and never retried.
//
// Plain http: is used only for a service on this machine (allows_plain_http).
//
// Thread-safe. close and the destructor abort a request still in flight and
// join the worker, which takes no longer than waking it; the destructor
// gives queued events no time.
class CurlTransport final : public Transport {
 public:
  static std::shared_ptr<CurlTransport> start(CurlTransportOptions options);
  ~CurlTransport() override;

  void send(Event event) override;
  bool flush(std::chrono::milliseconds timeout) override;
  void close(std::chrono::milliseconds timeout) override;

  struct Shared;

 private:
  explicit CurlTransport(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace vz::app::telemetry
