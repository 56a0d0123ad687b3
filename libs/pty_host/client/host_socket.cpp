/*
 * Turns an `Endpoint` into a kernel socket address and builds both ends of the connection on it. A
 * client goes through `connect`, a host through `Listener::bind` and then repeated
 * `accept_until_shutdown`; both paths check the peer's user before `make_stream` wraps the socket
 * in a `HostStream`. Writing tries an immediate send first and leaves the remainder to the event
 * loop. The listener remembers the device and inode of its socket file from `bind`, and `cleanup`
 * relies on them when the host ends.
 */
#include "libs/pty_host/client/host_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/core/async/cloexec_sockets.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/try.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"

namespace vz::pty {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;
// Makes operations return their error code in a tuple instead of throwing, hence the `auto [error,
// ...]` bindings below.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::unexpected<HostIoError> socket_failure(HostIoErrorKind kind) { return std::unexpected(HostIoError::of(kind)); }
// Reads errno, so call it straight after the failing system call, before another call can
// overwrite it.
std::unexpected<HostIoError> socket_errno_failure() { return std::unexpected(HostIoError::from_errno(errno)); }

// `length` is part of the address, not a mere buffer size: for an abstract name it tells the
// kernel where the name ends.
struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The socket address of an endpoint: an abstract name after its leading NUL
// (at most 107 bytes), or a path the platform can hold.
HostIoResult<Address> address_of(const Endpoint& endpoint) {
  Address out;
  out.address.sun_family = AF_UNIX;
  const std::string& path = endpoint.path();
  constexpr std::size_t kOffset = offsetof(sockaddr_un, sun_path);
  if (endpoint.is_abstract()) {
    // The path includes the leading NUL: for "\0abc" its size is 4, `name` is 3 and the length is
    // kOffset + 4. No terminator is counted, because the kernel would take it as one more byte of
    // the name.
    const std::size_t name = path.size() - 1;
    if (name > kMaxAbstractNameBytes) return socket_failure(HostIoErrorKind::NameTooLong);
    std::memcpy(out.address.sun_path + 1, path.data() + 1, name);
    out.length = static_cast<socklen_t>(kOffset + 1 + name);
    return out;
  }
  // The `>=` leaves room for the terminating NUL. That byte is already zero from the
  // value-initialised `Address`, and the length below counts it.
  if (path.empty() || path.size() >= sizeof(out.address.sun_path)) {
    return std::unexpected(HostIoError::from_errno(path.empty() ? EINVAL : ENAMETOOLONG));
  }
  std::memcpy(out.address.sun_path, path.data(), path.size());
  out.length = static_cast<socklen_t>(kOffset + path.size() + 1);
  return out;
}

// The kernel supplies these credentials, so the peer cannot choose them. A failed lookup is an
// error too, and callers must drop the connection in both cases.
HostIoResult<> require_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return socket_errno_failure();
  if (credentials.uid != ::geteuid()) return socket_failure(HostIoErrorKind::PeerOtherUser);
  return {};
}

// Does anything answer at `address`? Used on a socket file of ours before
// it is treated as stale.
bool probe_connects(const Address& address) {
  // Non-blocking, so that a live host with a full backlog cannot stall `bind`.
  core::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) return true;
  // A live listener with a full backlog refuses a non-blocking connect with
  // EAGAIN; a dead one with ECONNREFUSED.
  return errno == EAGAIN || errno == EINPROGRESS;
}

HostIoResult<std::unique_ptr<HostStream>> make_stream(stream_protocol::socket socket);

}  // namespace

// -- Endpoint -------------------------------------------------------------------------

std::filesystem::path fallback_dir(std::optional<std::string_view> temp_dir) {
  // The empty test must precede `front()`, which is undefined on an empty view. A relative folder
  // would make the result depend on each program's working directory.
  std::filesystem::path base = temp_dir && !temp_dir->empty() && temp_dir->front() == '/'
                                   ? std::filesystem::path(*temp_dir)
                                   : std::filesystem::path(kDefaultTempDir);
  return base / fmt::format("vzen-{}", effective_uid());
}

Endpoint Endpoint::for_data_dir(const std::filesystem::path& data_dir) {
  const char* temp_dir = std::getenv("TMPDIR");
  return for_data_dir(data_dir, temp_dir ? std::optional<std::string_view>(temp_dir) : std::nullopt);
}

Endpoint Endpoint::for_data_dir(const std::filesystem::path& data_dir, std::optional<std::string_view> temp_dir) {
  // Candidates are tried from most to least direct, and the limit is inclusive: 103 bytes still
  // fit.
  std::string candidate = (data_dir / kSocketFileName).native();
  if (candidate.size() <= kLongestSocketPath) return Endpoint(std::move(candidate));
  // The digest covers the path text exactly as given, trailing separator
  // included, so both programs derive the same name from the same text.
  const auto digest = core::sha256(std::string_view(data_dir.native()));
  // Eight digest bytes give 16 hex digits, so with a one-digit major the name is 3 + 16 + 5 = 24
  // bytes.
  const std::string name = fmt::format("h{}-{}.sock", kProtocolMajor, to_hex(core::ByteView(digest.data(), 8)));
  candidate = (fallback_dir(temp_dir) / name).native();
  if (candidate.size() <= kLongestSocketPath) return Endpoint(std::move(candidate));
  // Needs no length check: "/tmp/vzen-" is 10 bytes, a 32-bit user id at most 10 digits, and the
  // separator with a 24-byte name adds 25, 45 in total.
  return Endpoint((fallback_dir(std::nullopt) / name).native());
}

// -- Streams -------------------------------------------------------------------------

// Reads and writes go through two descriptors of the one connection, so a
// reading task and a writing task never share an I/O object.
struct HostStream::Impl {
  stream_protocol::socket reader;
  stream_protocol::socket writer;
};

HostStream::HostStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because `unique_ptr` needs the complete `Impl` to delete it.
HostStream::~HostStream() = default;

boost::asio::awaitable<std::expected<std::size_t, std::error_code>> HostStream::read_some(
    std::span<std::uint8_t> into) {
  auto [error, count] = co_await impl_->reader.async_read_some(asio::buffer(into.data(), into.size()), kAsTuple);
  // The end of the stream is reported as zero bytes, not as an error. Pass a non-empty buffer, or
  // a zero count would say nothing about the end.
  if (error == asio::error::eof) co_return std::size_t{0};
  if (error) co_return std::unexpected(std::error_code(error));
  co_return count;
}

namespace {

// Sends what the socket takes at once, without waiting: a whole answer or
// frame usually goes here, without a trip through the event loop (and the
// wake-up of another of its threads). Failures send nothing, and are met
// again by the waiting write that follows.
std::size_t send_at_once(int fd, std::span<const core::ByteView> pieces) {
  std::vector<iovec> parts;
  parts.reserve(pieces.size());
  for (const core::ByteView piece : pieces) {
    // sendmsg does not write through `iov_base`, so the const_cast is harmless. With empty pieces
    // left out, each call has at least one byte to offer.
    if (!piece.empty()) parts.push_back(iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()});
  }
  std::size_t sent = 0;
  for (std::size_t first = 0; first < parts.size();) {
    msghdr message{};
    message.msg_iov = parts.data() + first;
    // The system refuses a call with more than IOV_MAX parts, so a longer list goes out in several
    // rounds.
    message.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
    // Without MSG_NOSIGNAL, a peer that has gone away would raise SIGPIPE, which by default ends
    // the process.
    const ssize_t count = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
    // Skip the parts that went whole; trim the one that went in part.
    for (auto left = static_cast<std::size_t>(count); left > 0;) {
      // With parts of 10, 20 and 30 bytes and a count of 25, the first is finished, the second
      // keeps its last 5 bytes, and `first` moves on by one, so the next call resumes exactly
      // there.
      iovec& part = parts[first];
      const std::size_t taken = std::min(left, part.iov_len);
      part.iov_base = static_cast<std::uint8_t*>(part.iov_base) + taken;
      part.iov_len -= taken;
      left -= taken;
      if (part.iov_len == 0) ++first;
    }
  }
  return sent;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::error_code>> HostStream::write_all(core::ByteView bytes) {
  // The array lives in this coroutine's frame and so outlasts the awaited write. The bytes
  // themselves are not copied; the caller must keep them until the write completes.
  const core::ByteView pieces[] = {bytes};
  co_return co_await write_gathered(pieces);
}

boost::asio::awaitable<std::expected<void, std::error_code>> HostStream::write_gathered(
    std::span<const core::ByteView> pieces) {
  std::size_t skip = send_at_once(impl_->writer.native_handle(), pieces);
  std::vector<asio::const_buffer> rest;
  for (const core::ByteView piece : pieces) {
    // With pieces of 10, 0 and 20 bytes and 15 already sent, the first leaves `skip` at 5, the
    // empty one is dropped, and the third is queued from its byte 5. Once `skip` is 0, `>=` still
    // drops empty pieces.
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    rest.emplace_back(piece.data() + skip, piece.size() - skip);
    skip = 0;
  }
  if (rest.empty()) co_return std::expected<void, std::error_code>();
  auto [error, count] = co_await asio::async_write(impl_->writer, rest, kAsTuple);
  (void)count;
  // Part of the data may have reached the peer by now, and the count is not passed on, so a caller
  // cannot resume a failed write.
  if (error) co_return std::unexpected(std::error_code(error));
  co_return std::expected<void, std::error_code>();
}

// shutdown(2) acts on the connection, not on one descriptor, so calling it on the reader ends the
// writer's side as well. The descriptors stay open until the destructor.
void HostStream::shutdown() { ::shutdown(impl_->reader.native_handle(), SHUT_RDWR); }

// Asio's `native_handle()` is not const, hence the cast. The descriptor still belongs to the
// stream; do not close it.
int HostStream::native_handle() const { return const_cast<stream_protocol::socket&>(impl_->reader).native_handle(); }

HostIoResult<> require_same_user(const HostStream& stream) { return require_same_user(stream.native_handle()); }

namespace {

// Takes over a connected socket and duplicates its descriptor for the writing side. On failure
// both descriptors are closed: `socket` by its destructor, the copy by hand.
HostIoResult<std::unique_ptr<HostStream>> make_stream(stream_protocol::socket socket) {
  // Close-on-exec is set in the same step as the duplication, so a process started meanwhile by
  // another thread cannot inherit the copy.
  const int copy = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return socket_errno_failure();
  stream_protocol::socket writer(socket.get_executor());
  boost::system::error_code error;
  writer.assign(stream_protocol(), copy, error);
  // A failed `assign` does not take ownership, so nothing else would close the copy.
  if (error) {
    ::close(copy);
    return std::unexpected(HostIoError::from(error));
  }
  return std::make_unique<HostStream>(
      std::make_unique<HostStream::Impl>(HostStream::Impl{std::move(socket), std::move(writer)}));
}

}  // namespace

// The endpoint is taken by value because the coroutine may run after the caller's argument is
// gone.
boost::asio::awaitable<HostIoResult<std::unique_ptr<HostStream>>> connect(Endpoint endpoint) {
  auto address = address_of(endpoint);
  if (!address) co_return std::unexpected(address.error());
  auto executor = co_await asio::this_coro::executor;
  stream_protocol::socket socket(executor);
  boost::system::error_code error;
  core::open_cloexec(socket, stream_protocol(), error);
  if (error) co_return std::unexpected(HostIoError::from(error));
  stream_protocol::endpoint target;
  // The raw address is copied and its length set explicitly, which preserves the leading NUL and
  // exact length of an abstract name.
  std::memcpy(target.data(), &address->address, address->length);
  target.resize(address->length);
  auto [connect_error] = co_await socket.async_connect(target, kAsTuple);
  if (connect_error) co_return std::unexpected(HostIoError::from(connect_error));
  // Checked before the stream is handed out, so no byte is exchanged with another user's host.
  if (auto same = require_same_user(socket.native_handle()); !same) co_return std::unexpected(same.error());
  auto stream = make_stream(std::move(socket));
  co_return stream;
}

// -- Listener -------------------------------------------------------------------------

struct Listener::Impl {
  // A placeholder, since `Endpoint` has no default constructor; `bind` overwrites it.
  Endpoint endpoint{""};
  core::UniqueFd fd;  // until the first accept hands it to `acceptor`
  std::optional<stream_protocol::acceptor> acceptor;
  dev_t device = 0;
  ino_t inode = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// Not to be called on a moved-from listener, whose `impl_` is null.
const Endpoint& Listener::endpoint() const { return impl_->endpoint; }

HostIoResult<Listener> Listener::bind(const Endpoint& endpoint) {
  const std::filesystem::path path(endpoint.path());
  // A bare "h1.sock" has no parent folder to make private, and an abstract name has no folder at
  // all.
  if (endpoint.is_abstract() || !path.has_parent_path()) return socket_failure(HostIoErrorKind::EndpointNoParent);
  // Comes before the socket exists, so the folder already guards the file between its creation by
  // bind and the chmod.
  VZ_TRY(ensure_private_dir(path.parent_path()));
  auto address = VZ_TRY(address_of(endpoint));

  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path is refused as something other
  // than a socket.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return socket_failure(HostIoErrorKind::NotOurSocket);
    // Must come before the unlink: removing a live host's file would leave it running where no
    // client could find it.
    if (probe_connects(address)) return socket_failure(HostIoErrorKind::AnotherHostListening);
    // A host that died left its socket behind.
    if (::unlink(path.c_str()) != 0) return socket_errno_failure();
  } else if (errno != ENOENT) {
    return socket_errno_failure();
  }

  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return socket_errno_failure();
  // The order matters: bind creates the file that chmod and lstat then work on. The chain stops at
  // the first failure, so errno belongs to that step.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0 || ::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0) {
    return socket_errno_failure();
  }
  auto impl = std::make_unique<Impl>();
  impl->endpoint = endpoint;
  impl->fd = std::move(fd);
  impl->device = info.st_dev;
  impl->inode = info.st_ino;
  return Listener(std::move(impl));
}

boost::asio::awaitable<Accepted> Listener::accept_until_shutdown(core::Watch<bool>& shutdown) {
  // The acceptor needs an executor, which `bind` does not have, so it is created on the first call
  // and reused by later ones.
  if (!impl_->acceptor) {
    impl_->acceptor.emplace(co_await asio::this_coro::executor);
    boost::system::error_code error;
    // `assign` takes the descriptor over on success. Releasing it from `fd` earlier would leak it
    // on failure, and keeping it in both would close it twice.
    impl_->acceptor->assign(stream_protocol(), impl_->fd.get(), error);
    if (error) co_return HostIoError::from(error);
    (void)impl_->fd.release();
  }
  for (;;) {
    // Read anew in each round, and the wait below is given the version that belongs to this value,
    // so a shutdown requested before the call returns without accepting.
    const auto seen = shutdown.snapshot();
    if (seen.value) co_return ShutdownNotice{};
    auto outcome =
        co_await core::either(core::async_accept_cloexec(*impl_->acceptor, kAsTuple), shutdown.changed(seen.version));
    // Index 1 means that the watch changed, not that it holds true; the next round reads the value
    // again.
    if (outcome.index() == 1) continue;
    auto [error, socket] = std::move(std::get<0>(outcome));
    if (error) co_return HostIoError::from(error);
    // Another user's connection is closed at once; the wait goes on.
    if (!require_same_user(socket.native_handle())) continue;
    // Running out of descriptors here ends this call with an error, but the listening socket stays
    // open.
    auto stream = make_stream(std::move(socket));
    if (!stream) co_return stream.error();
    co_return std::move(*stream);
  }
}

void Listener::cleanup() {
  // A moved-from listener owns no file.
  if (!impl_) return;
  const std::filesystem::path path(impl_->endpoint.path());
  struct stat info {};
  // Also covers a file that is already gone, so a second call does nothing. An inode number is
  // unique just within one file system, which is why the device is compared too.
  if (::lstat(path.c_str(), &info) != 0) return;
  // Another host may have replaced the file since; leave its socket alone.
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || info.st_dev != impl_->device ||
      info.st_ino != impl_->inode) {
    return;
  }
  ::unlink(path.c_str());
}

}  // namespace vz::pty
