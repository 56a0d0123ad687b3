#pragma once

// The crash-report client: options, event preparation (release, contexts,
// loaded images, stack trace), the before-send hook and the transport.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/telemetry/event.hpp"
#include "app/telemetry/scope.hpp"
#include "app/telemetry/transport/endpoint.hpp"
#include "app/telemetry/transport/transport.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"

namespace vz::app::telemetry {

// Takes an event about to leave and returns it (possibly changed) or
// nullopt to drop it. Runs on the capturing thread.
using BeforeSend = std::function<std::optional<Event>(Event)>;

struct ClientOptions {
  std::optional<Endpoint> endpoint;  // none: the client is disabled
  std::string release;
  std::string environment = "production";
  double sample_rate = 1.0;
  bool attach_stacktrace = true;     // an event without a stack trace gets the capturing thread's
  bool debug = false;                // log the client's own outcomes (never event content)
  bool default_integrations = true;  // contexts, loaded images, panic capture
  BeforeSend before_send;
  std::chrono::milliseconds shutdown_timeout{2'000};
  // Builds the transport for an endpoint; the libcurl transport when empty.
  std::function<std::shared_ptr<Transport>(const Endpoint&)> transport_factory;
  // Event times and the transport's back-off. Required.
  std::shared_ptr<const core::Clock> clock;
};

// Thread-safe. The destructor closes the transport within the shutdown
// timeout.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Has an endpoint and a transport, and is not closed.
  bool is_enabled() const;
  const ClientOptions& options() const { return options_; }

  // Prepares the event with `scope`, passes it through the before-send hook
  // and queues it. The event id, or nullopt when nothing was queued.
  std::optional<core::Uuid> capture_event(Event event, const Scope& scope);
  bool flush(std::chrono::milliseconds timeout) const;
  // Sends what is queued, waiting at most `timeout`; later captures are dropped.
  void close(std::chrono::milliseconds timeout);

 private:
  void prepare(Event& event, const Scope& scope) const;

  ClientOptions options_;
  std::shared_ptr<Transport> transport_;
  std::atomic<bool> closed_{false};
};

}  // namespace vz::app::telemetry
