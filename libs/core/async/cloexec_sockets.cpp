/*
 * Wraps the system calls that create, accept and close socket descriptors, reporting failures as
 * Asio system errors. The accept loop in the header calls accept_descriptor and asks accept_again
 * whether a failure means waiting once more.
 */
#include "libs/core/async/cloexec_sockets.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace vz::core::detail {

int open_socket_descriptor(int family, int type, int protocol, boost::system::error_code& error) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  error = fd < 0 ? boost::system::error_code(errno, boost::asio::error::get_system_category())
                 : boost::system::error_code();
  return fd;
}

int accept_descriptor(int listener, boost::system::error_code& error) {
  int fd = -1;
  do {
    // A signal only restarts the call; with no connection waiting, a non-blocking listener gives
    // would_block instead.
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  error = fd < 0 ? boost::system::error_code(errno, boost::asio::error::get_system_category())
                 : boost::system::error_code();
  return fd;
}

// Other errors, such as EMFILE when descriptors run out, end the accept and reach its caller.
bool accept_again(const boost::system::error_code& error) {
  // As Asio's own accept: a connection reset while it waited (ECONNABORTED,
  // EPROTO) is not the listener's failure.
  return error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
         error == boost::asio::error::connection_aborted || error.value() == EPROTO;
}

void close_descriptor(int fd) { ::close(fd); }

}  // namespace vz::core::detail
