/*
 * Takes an event from capture to the transport's queue. capture_event fills in what the event
 * lacks, lets the before-send hook change or drop it, applies sampling and hands it over. Without
 * an endpoint there is no transport, and captures return at the first check. Closing is one-way:
 * closed_ is set once, and the destructor closes too if nobody has.
 */
#include "app/telemetry/client.hpp"

#include <memory>
#include <random>

#include "app/telemetry/crash/stack.hpp"
#include "app/telemetry/crash/system_info.hpp"
#include "app/telemetry/release.hpp"
#include "app/telemetry/transport/curl_transport.hpp"
#include "libs/core/log.hpp"

namespace vz::app::telemetry {
namespace {

// Null when there is no endpoint, which is_enabled, flush and close test for. A factory in the
// options takes precedence over libcurl.
std::shared_ptr<Transport> make_transport(const ClientOptions& options) {
  if (!options.endpoint) return nullptr;
  if (options.transport_factory) return options.transport_factory(*options.endpoint);
  return CurlTransport::start(CurlTransportOptions{
      .endpoint = *options.endpoint,
      .client_name = "velmora-zenth.native/" + std::string(kAppVersion),
      .queue_capacity = 30,
      .connect_timeout = std::chrono::milliseconds(5'000),
      .request_timeout = std::chrono::milliseconds(15'000),
      .clock = options.clock,
      .debug = options.debug,
  });
}

bool has_stacktrace(const Event& event) {
  if (event.stacktrace || !event.threads.empty()) return true;
  for (const Exception& exception : event.exceptions) {
    if (exception.stacktrace) return true;
  }
  return false;
}

// True means drop. The draw lies in [0, 1), so a rate of 0.25 drops draws from 0.25 upward, about
// three in four. Rates at or beyond the ends are settled without creating an engine.
bool sampled_out(double rate) {
  if (rate >= 1.0) return false;
  if (rate <= 0.0) return true;
  // On the heap: an engine in the thread's own storage would cost every
  // thread of the process (the web view's too) its 2.5 KB, drawing or not.
  thread_local const auto engine = std::make_unique<std::mt19937_64>(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(*engine) >= rate;
}

}  // namespace

// make_transport reads the member options_, not the moved-from parameter; this relies on options_
// being declared before transport_.
Client::Client(ClientOptions options) : options_(std::move(options)), transport_(make_transport(options_)) {}

Client::~Client() { close(options_.shutdown_timeout); }

bool Client::is_enabled() const { return options_.endpoint && transport_ && !closed_.load(); }

// Id, time, release and environment are filled in only where unset, so the caller's values win;
// platform and sdk are overwritten.
void Client::prepare(Event& event, const Scope& scope) const {
  if (event.event_id.is_nil()) event.event_id = core::Uuid::v4();
  if (event.timestamp_ms == 0) event.timestamp_ms = options_.clock->now_unix_ms();
  if (!event.release) event.release = options_.release;
  if (!event.environment) event.environment = options_.environment;
  event.platform = "native";
  event.sdk = core::Json::object();
  event.sdk["name"] = "velmora-zenth.native";
  event.sdk["version"] = std::string(kAppVersion);
  scope.apply_to(event);
  if (options_.default_integrations) {
    core::Json contexts = system_contexts();
    for (auto& [key, value] : contexts.items()) {
      // Contexts already on the event are kept; system ones just fill the gaps.
      if (!event.contexts.contains(key)) event.contexts[key] = value;
    }
    if (!event.debug_meta) event.debug_meta = DebugMeta{};
    event.debug_meta->images = loaded_images();
  }
  if (options_.attach_stacktrace && !has_stacktrace(event)) {
    event.threads.push_back(
        Thread{.id = std::nullopt, .name = std::nullopt, .current = true, .stacktrace = current_stacktrace()});
  }
}

std::optional<core::Uuid> Client::capture_event(Event event, const Scope& scope) {
  if (!is_enabled()) return std::nullopt;
  prepare(event, scope);
  if (options_.before_send) {
    // The hook runs before sampling, so it also sees events that sampling then drops.
    std::optional<Event> passed = options_.before_send(std::move(event));
    if (!passed) return std::nullopt;
    event = std::move(*passed);
  }
  if (sampled_out(options_.sample_rate)) return std::nullopt;
  // Copied before the event is moved away, and after the hook, which may have changed it.
  core::Uuid id = event.event_id;
  transport_->send(std::move(event));
  if (options_.debug) core::log_debug("telemetry.event_queued");
  return id;
}

bool Client::flush(std::chrono::milliseconds timeout) const {
  if (!transport_) return true;
  return transport_->flush(timeout);
}

void Client::close(std::chrono::milliseconds timeout) {
  // exchange lets one caller through, so the transport is closed once even when threads race.
  if (closed_.exchange(true)) return;
  if (transport_) transport_->close(timeout);
}

}  // namespace vz::app::telemetry
