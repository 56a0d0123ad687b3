#pragma once

// Receives the agent hook calls that the terminal host relays to the
// application. The application's hook service implements it.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/set_once.hpp"
#include "libs/core/text/bytes.hpp"

namespace vz::platform {

// Takes the raw HTTP response once; later values are ignored.
using HookReply = std::shared_ptr<core::SetOnce<core::Bytes>>;

class HookRelayHandler {
 public:
  virtual ~HookRelayHandler() = default;

  // `request` is the raw bytes of one HTTP request; it is answered only when
  // its Host header is exactly "127.0.0.1:" followed by `port`. Runs on the
  // task runtime.
  virtual boost::asio::awaitable<void> handle(core::Bytes request, std::uint16_t port, HookReply reply) = 0;
};

}  // namespace vz::platform
