#pragma once

// A host name looked up within a deadline, for the relay socket's opening.
// The system's lookup cannot be interrupted: one still under way when the
// deadline passes is left to finish on the resolver's own thread, and what
// it leaves is freed by a later lookup.
//
// Any task; the wait polls on the task's executor.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vz::remote {

// The addresses of `host` with `port` (a number or a service name), in the
// resolver's order. `timed_out` once the deadline passed, `host_not_found`
// when the name has none.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>>
lookup_within(std::string host, std::string port, std::chrono::steady_clock::time_point deadline);

// Lookups given up on that have not finished yet.
std::size_t unfinished_lookups();

}  // namespace vz::remote
