#pragma once

// The Unity plugin's client: Unity's command-line program run as an MCP
// relay ("unity mcp", platform/plugins/plugin_relay.hpp), JSON-RPC one message per
// line over its standard input and output.
//
// Ordering rules:
//   1. `connect` starts the relay and shakes hands: "initialize", whose
//      result must name a "protocolVersion" string, then the
//      "notifications/initialized" notification. Any failure after the
//      start drops the relay, which ends it;
//   2. request ids count from 1 per client and are never reused; a client
//      whose ids ran out answers InvalidResponse;
//   3. a request waits at most 90 seconds, from the moment it was written,
//      and reads at most 2,097,152 bytes of standard output meanwhile;
//   4. while it waits, each standard-output line must be one JSON value: the
//      object whose "id" equals the request's is its answer ("jsonrpc"
//      "2.0", no "error", a "result", of any type); an object with a
//      "method" and another "id" is the relay asking the client something
//      and gets the refusal -32601 "Client method unavailable"; anything
//      else (notifications, late answers to earlier requests) is ignored;
//   5. standard error is never read as protocol;
//   6. the relay's exit ends the waiting call (Unreachable) and the session:
//      the client never restarts it.
//
// One operation at a time: the owner awaits each before it starts the
// next (ids change as they run). Any executor. The destructor drops the
// relay's handle, which ends the relay unless it has already exited.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/process/native_provider_process.hpp"
#include "agents/process/provider_environment.hpp"
#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::plugins {

inline constexpr std::size_t kUnityMessageLimit = 2'097'152;
inline constexpr std::size_t kUnityAnswerBytesLimit = 2'097'152;
inline constexpr std::chrono::seconds kUnityAnswerTimeout{90};
inline constexpr int kClientMethodUnavailable = -32601;

// What a relay is started with. All references outlive every client made
// with it.
struct UnityRelayContext {
  agents::ProviderProcessContext process;
  core::BlockingPool& blocking;
  const core::Clock& clock;
  // The application's environment, whose filtered copy the relay gets.
  std::vector<pty::EnvironmentEntry> environment = agents::inherited_environment();
};

// Finds and starts the relay for `home` (blocking: a fork). A missing or
// unusable program is the launch failure.
std::expected<std::shared_ptr<agents::NativeProviderProcess>, agents::ProviderProcessError> spawn_unity_relay(
    const std::filesystem::path& home, const UnityRelayContext& context);

class UnityClient {
 public:
  static boost::asio::awaitable<std::expected<UnityClient, PluginError>> connect(const UnityRelayContext& context,
                                                                                 std::filesystem::path home);

  UnityClient(UnityClient&&) noexcept = default;
  UnityClient& operator=(UnityClient&&) noexcept = default;

  // One request and its result, of any JSON type.
  boost::asio::awaitable<std::expected<core::Json, PluginError>> rpc(std::string method, core::Json params);
  // Writes one message line, members sorted.
  boost::asio::awaitable<std::expected<void, PluginError>> send(core::Json message);
  // One tools/call, its result checked by validate_result.
  boost::asio::awaitable<std::expected<core::Json, PluginError>> call(std::string name, core::Json arguments);
  // Ends the relay and its children.
  boost::asio::awaitable<void> terminate();

  std::uint64_t next_id() const { return next_id_; }
  std::int32_t relay_pid() const { return process_->pid(); }

 private:
  UnityClient(std::shared_ptr<agents::NativeProviderProcess> process, agents::ProviderOutputReceiver output,
              const core::Clock& clock)
      : process_(std::move(process)), output_(std::move(output)), clock_(&clock) {}

  boost::asio::awaitable<std::expected<void, PluginError>> handshake();
  // What one standard-output line means to the waiting request `id`.
  boost::asio::awaitable<std::expected<std::optional<core::Json>, PluginError>> consider(std::string line,
                                                                                         std::uint64_t id);

  std::shared_ptr<agents::NativeProviderProcess> process_;
  agents::ProviderOutputReceiver output_;
  const core::Clock* clock_;
  std::uint64_t next_id_ = 0;
};

}  // namespace vz::plugins
