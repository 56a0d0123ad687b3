#pragma once

// What the gateway's tests and benchmarks serve a session with: an
// authority whose answers a test sets, requests built as the loopback reader
// would give them, and a small server that answers loopback connections
// with `Session::handle` one request per connection.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "plugins/gateway/authority.hpp"
#include "plugins/gateway/control.hpp"
#include "plugins/gateway/session.hpp"
#include "plugins/gateway/turn.hpp"
#include "plugins/loopback/loopback.hpp"

namespace vz::plugins::gateway::testing {

inline constexpr std::string_view kToken = "gateway-test-token-0123456789-abcdefghijklm";
inline constexpr std::string_view kEchoTool = "echo";    // answers tool_result of its arguments
inline constexpr std::string_view kWaitTool = "wait";    // answers once `release` is cancelled
inline constexpr std::string_view kStallTool = "stall";  // waits a day on the clock
inline constexpr std::string_view kHugeTool = "huge";    // answers more than 2 MiB
inline constexpr std::string_view kFailTool = "fail";    // answers Unreachable

class FakeAuthority final : public Authority {
 public:
  explicit FakeAuthority(const core::Clock& clock) : clock_(clock) {}

  std::atomic<bool> signed_in{true};
  std::vector<Tool> agent_tools = {
      Tool{"memory_search", "Search the Agent's memory.",
           core::Json{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}}},
  };
  Outcome<void> connection_result;
  std::shared_ptr<Control> release = std::make_shared<Control>();
  std::atomic<int> calls_started{0};
  std::atomic<int> calls_ended{0};  // finished or abandoned

  boost::asio::awaitable<Outcome<void>> live() override {
    if (!signed_in) co_return std::unexpected(PluginError::Cancelled);
    co_return Outcome<void>{};
  }
  boost::asio::awaitable<Outcome<std::vector<Tool>>> agent_catalog() override { co_return agent_tools; }
  boost::asio::awaitable<Outcome<core::Json>> agent_call(std::string tool, core::Json arguments, core::Json) override {
    struct Ended {
      std::atomic<int>& count;
      ~Ended() { ++count; }
    } ended{calls_ended};
    ++calls_started;
    if (tool == kWaitTool) co_await release->cancelled();
    if (tool == kStallTool) co_await clock_.sleep_for(std::chrono::hours(24));
    if (tool == kHugeTool) co_return tool_result(core::Json(std::string(2'100'000, 'h')));
    if (tool == kFailTool) co_return std::unexpected(PluginError::Unreachable);
    co_return tool_result(core::Json{{"tool", tool}, {"arguments", std::move(arguments)}});
  }
  boost::asio::awaitable<Outcome<Loaded>> open(PluginId, Record) override {
    co_return std::unexpected(PluginError::Unreachable);
  }
  boost::asio::awaitable<Outcome<void>> connection(PluginId, core::Uuid) override { co_return connection_result; }
  boost::asio::awaitable<Outcome<Credential>> credential(PluginId, core::Uuid) override {
    co_return std::unexpected(PluginError::VaultFailed);
  }
  boost::asio::awaitable<void> failure(PluginId, PluginError) override { co_return; }
  boost::asio::awaitable<Outcome<void>> approve(PluginId, std::string, std::string, core::Json, policy::Risk,
                                                std::optional<core::Json>) override {
    co_return std::unexpected(PluginError::PolicyBlocked);
  }

 private:
  const core::Clock& clock_;
};

// Its plugin loads run on `executor`.
inline std::shared_ptr<Session> test_session(const boost::asio::any_io_executor& executor, const core::Clock& clock,
                                             std::shared_ptr<Authority> authority, std::shared_ptr<Control> control,
                                             std::map<PluginId, Connected> connected = {}) {
  return Session::create(clock, SessionSettings{.executor = executor,
                                                .authority = std::move(authority),
                                                .control = std::move(control),
                                                .thread = core::Uuid(),
                                                .token_digest = core::sha256(kToken),
                                                .connected = std::move(connected)});
}

// A POST to /mcp with the test token, JSON content and `body`, as
// `loopback::read` gives it.
inline loopback::Request post_request(std::string_view body) {
  loopback::Request request;
  request.method = "POST";
  request.path = core::SecretText(std::string_view("/mcp"));
  request.headers.emplace("authorization", core::SecretText("Bearer " + std::string(kToken)));
  request.headers.emplace("content-type", core::SecretText(std::string_view("application/json")));
  request.headers.emplace("content-length", core::SecretText(std::to_string(body.size())));
  request.body = core::SecretText(body);
  return request;
}

// Serves `session` on `listener` until the session's control is cancelled
// or the listener closes: each connection gets one read, one handle and one
// answer, as the gateway's connection tasks do.
inline boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket connection,
                                                     std::shared_ptr<Session> session, std::uint16_t port,
                                                     const core::Clock& clock) {
  auto serving = serve_request(connection, std::move(session), port, clock);
  co_await std::move(serving);
}

// The connection tasks are held by `connections`, which cancels what still
// runs when it goes.
inline boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& listener, std::shared_ptr<Session> session,
                                          const core::Clock& clock, core::TaskSet& connections) {
  const std::uint16_t port = listener.local_endpoint().port();
  for (;;) {
    auto [error, connection] = co_await listener.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
    connections.start(serve_connection(std::move(connection), session, port, clock), "gateway-test-connection");
  }
}

}  // namespace vz::plugins::gateway::testing
