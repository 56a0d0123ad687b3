#pragma once

// The Asio side of HookListener, for the hook relay's own source files.

#include <boost/asio/ip/tcp.hpp>

#include "pty_host/hook_listener.hpp"

namespace vz::pty_host {

struct HookListener::Impl {
  boost::asio::ip::tcp::acceptor acceptor;
};

}  // namespace vz::pty_host
