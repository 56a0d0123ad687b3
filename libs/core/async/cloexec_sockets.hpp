#pragma once

// Sockets that no child process inherits. Asio opens and accepts without
// close-on-exec, so every program started while such a socket is open
// holds a copy of it: git, a helper, and the browser pane's web process,
// whose launcher hands on whatever it finds. A renderer that a hostile page
// took over could then accept the agents' hook calls on a listener, or
// speak on the terminal host's connection. So every socket of the desktop
// program and of the terminal host is opened with `open_cloexec` (or
// `connect_cloexec`) and accepted with `async_accept_cloexec`, which takes
// each connection with accept4 and SOCK_CLOEXEC: no inheritable copy exists
// at any moment, whichever thread forks meanwhile.
//
// Any thread, as the socket itself allows. An accept in progress ends with
// operation_aborted when the listener is closed or the wait is cancelled.

#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vz::core {
namespace detail {

// A new socket descriptor, close-on-exec; -1 with `error` set.
int open_socket_descriptor(int family, int type, int protocol, boost::system::error_code& error);
// One connection waiting on the listener, close-on-exec and non-blocking;
// -1 with `error` set, would_block when none waits.
int accept_descriptor(int listener, boost::system::error_code& error);
// Whether an accept that failed so waits for the next connection: none was
// waiting after all, or the one that was went away before it was taken.
bool accept_again(const boost::system::error_code& error);
void close_descriptor(int fd);

// One accept: wait until the listener is readable, then accept4, again
// until a connection is taken or the listener fails.
template <typename Acceptor, typename Socket>
class AcceptCloexec {
 public:
  AcceptCloexec(Acceptor& acceptor, typename Socket::executor_type executor)
      : acceptor_(&acceptor), executor_(std::move(executor)) {}

  template <typename Self>
  void operator()(Self& self) {
    // accept4 must not block when a connection went away after the wake-up.
    boost::system::error_code ignored;
    acceptor_->native_non_blocking(true, ignored);
    acceptor_->async_wait(boost::asio::socket_base::wait_read, std::move(self));
  }

  template <typename Self>
  void operator()(Self& self, boost::system::error_code error) {
    if (error) return self.complete(error, Socket(executor_));
    const int fd = accept_descriptor(acceptor_->native_handle(), error);
    if (fd < 0 && accept_again(error)) {
      return acceptor_->async_wait(boost::asio::socket_base::wait_read, std::move(self));
    }
    Socket socket(executor_);
    if (fd >= 0) {
      const auto local = acceptor_->local_endpoint(error);
      if (!error) socket.assign(local.protocol(), fd, error);
      if (error) close_descriptor(fd);
    }
    self.complete(error, std::move(socket));
  }

 private:
  Acceptor* acceptor_;
  typename Socket::executor_type executor_;
};

// The Asio socket under a Beast stream, or the socket itself.
template <typename Stream>
auto& lowest_socket(Stream& stream) {
  if constexpr (requires { stream.socket(); }) {
    return stream.socket();
  } else {
    return stream;
  }
}

// An endpoint of a resolver's results, or an endpoint as it stands.
template <typename Entry>
auto endpoint_of(const Entry& entry) {
  if constexpr (requires { entry.endpoint(); }) {
    return entry.endpoint();
  } else {
    return entry;
  }
}

template <typename Acceptor>
using AcceptedSocket =
    typename Acceptor::protocol_type::socket::template rebind_executor<typename Acceptor::executor_type>::other;

}  // namespace detail

// Opens `socket` (an Asio socket or acceptor, closed) for `protocol`,
// close-on-exec from its creation.
template <typename Socket>
void open_cloexec(Socket& socket, const typename Socket::protocol_type& protocol, boost::system::error_code& error) {
  const int fd = detail::open_socket_descriptor(protocol.family(), protocol.type(), protocol.protocol(), error);
  if (fd < 0) return;
  socket.assign(protocol, fd, error);
  if (error) detail::close_descriptor(fd);
}

// Accepts one connection on `acceptor` as a close-on-exec socket, on
// `executor` (the acceptor's own by default). Completes with
// (error_code, socket), as Asio's async_accept does.
template <typename Acceptor, typename Token>
auto async_accept_cloexec(Acceptor& acceptor, const typename Acceptor::executor_type& executor, Token&& token) {
  using Socket = detail::AcceptedSocket<Acceptor>;
  return boost::asio::async_compose<Token, void(boost::system::error_code, Socket)>(
      detail::AcceptCloexec<Acceptor, Socket>(acceptor, executor), token, acceptor);
}

template <typename Acceptor, typename Token>
auto async_accept_cloexec(Acceptor& acceptor, Token&& token) {
  return async_accept_cloexec(acceptor, acceptor.get_executor(), std::forward<Token>(token));
}

// Connects `stream` (an Asio socket, or a Beast stream over one) to the
// first of `endpoints` that answers, each try on a fresh close-on-exec
// socket, as Asio's range connect does on the sockets it opens itself. It
// stops at a cancellation, or when the stream closed its socket (a Beast
// time-out); the last failure is the answer.
template <typename Stream, typename Endpoints>
boost::asio::awaitable<boost::system::error_code> connect_cloexec(Stream& stream, Endpoints endpoints) {
  auto& socket = detail::lowest_socket(stream);
  boost::system::error_code error = boost::asio::error::not_found;
  for (const auto& entry : endpoints) {
    const auto endpoint = detail::endpoint_of(entry);
    boost::system::error_code ignored;
    socket.close(ignored);
    open_cloexec(socket, endpoint.protocol(), error);
    if (error) continue;
    auto connecting = stream.async_connect(endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [connected] = co_await std::move(connecting);
    error = connected;
    if (!error) co_return error;
    if (error == boost::asio::error::operation_aborted || !socket.is_open()) co_return error;
  }
  co_return error;
}

}  // namespace vz::core
