#pragma once

// The loopback TCP listener of the hook relay: bound on 127.0.0.1 with a
// port the system picks, before the host publishes host.json, so that the
// port can go into every hello_ok. The relay itself accepts on it.
//
// Used by one accepting task; the destructor closes the socket.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

namespace vz::pty_host {

class HookListener {
 public:
  struct Impl;

  // nullopt when no loopback address would bind: the host then runs
  // without a hook port.
  static std::optional<HookListener> bind(const boost::asio::any_io_executor& executor);

  HookListener(HookListener&&) noexcept;
  HookListener& operator=(HookListener&&) noexcept;
  ~HookListener();

  std::uint16_t port() const;
  Impl& impl() { return *impl_; }

 private:
  explicit HookListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::pty_host
