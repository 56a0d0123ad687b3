#pragma once

// Serving one local page until it has what it waits for: the accept loop
// shared by the API-key setup page and the OAuth redirect listener.
//
// Browsers open idle speculative connections next to the one that carries
// the request, so connections are served side by side: up to
// kConnectionsAtOnce at a time, each still exactly one request under the
// time limits of `read` and `respond`. A connection that is not `admitted`
// (loopback.hpp) is closed as it is accepted. The handler decides what a
// connection means:
//   - KeepWaiting: the connection is closed and the wait goes on;
//   - Finished: the wait ends with success (the handler keeps the result);
//   - a PluginError: the wait ends with it.
// The first connection that ends the wait wins; every other one still open
// is closed, and so is the listener. A handler that is about to write a
// winning answer takes `ServeClaim::take` first, so that only one
// connection ever answers as the winner. When `deadline` passes first the
// wait ends with Cancelled; an accept error ends it with Unreachable.
//
// Connections and the wait run on one strand of the caller's executor.
// Dropping the wait closes the listener and every connection; a handler
// still running then fails at its next read or write, so what it uses
// must be owned by it (capture shared state by value).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/core/clock.hpp"
#include "plugins/catalog/plugin_error.hpp"

namespace vz::plugins::loopback {

inline constexpr std::size_t kConnectionsAtOnce = 8;

enum class Served : std::uint8_t { KeepWaiting, Finished };

// Whether this connection may still be the winner; true once, for the
// first caller.
class ServeClaim {
 public:
  bool take() {
    if (taken_) return false;
    taken_ = true;
    return true;
  }

 private:
  bool taken_ = false;
};

using ConnectionHandler = std::function<boost::asio::awaitable<std::expected<Served, PluginError>>(
    boost::asio::ip::tcp::socket& connection, ServeClaim& claim)>;

boost::asio::awaitable<std::expected<void, PluginError>> serve(boost::asio::ip::tcp::acceptor listener,
                                                               const core::Clock& clock, core::SteadyTime deadline,
                                                               ConnectionHandler handler);

}  // namespace vz::plugins::loopback
