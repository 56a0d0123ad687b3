#pragma once

// How a WebSocket opening finds its host's addresses, for a caller whose
// opening must give up on a lookup at its deadline: the system's lookup
// cannot be interrupted, and Asio's resolver waits for it to the end.
// Without one, the opening looks the name up with Asio's resolver.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vz::platform {

class WebSocketLookup {
 public:
  virtual ~WebSocketLookup() = default;
  // The addresses of `host` with `port`, in the resolver's order; any
  // failure ends the opening. Called on the opening's task.
  virtual boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>>
  find(std::string host, std::string port) const = 0;
};

}  // namespace vz::platform
