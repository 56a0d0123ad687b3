/*
 * Opens the listening socket for hook calls and wraps it in a movable owner. Each resolved address
 * gets a new acceptor that must open, bind and listen in turn; the first to manage all three is
 * kept. The acceptor sits in Impl, which the relay reaches through impl().
 */
#include "pty_host/hook_listener.hpp"

#include "libs/core/async/cloexec_sockets.hpp"
#include "pty_host/hook_listener_impl.hpp"

namespace vz::pty_host {

std::optional<HookListener> HookListener::bind(const boost::asio::any_io_executor& executor) {
  namespace ip = boost::asio::ip;
  boost::system::error_code error;
  ip::tcp::resolver resolver(executor);
  auto addresses = resolver.resolve("127.0.0.1", "0", ip::resolver_base::numeric_host, error);
  if (error) return std::nullopt;
  for (const auto& entry : addresses) {
    ip::tcp::acceptor acceptor(executor);
    core::open_cloexec(acceptor, entry.endpoint().protocol(), error);
    if (error) continue;
    acceptor.bind(entry.endpoint(), error);
    if (error) continue;
    acceptor.listen(ip::tcp::acceptor::max_listen_connections, error);
    if (error) continue;
    return HookListener(std::make_unique<Impl>(Impl{std::move(acceptor)}));
  }
  return std::nullopt;
}

HookListener::HookListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HookListener::HookListener(HookListener&&) noexcept = default;
HookListener& HookListener::operator=(HookListener&&) noexcept = default;
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
HookListener::~HookListener() = default;

std::uint16_t HookListener::port() const {
  boost::system::error_code error;
  auto endpoint = impl_->acceptor.local_endpoint(error);
  // 0 means that the port could not be read.
  return error ? 0 : endpoint.port();
}

}  // namespace vz::pty_host
