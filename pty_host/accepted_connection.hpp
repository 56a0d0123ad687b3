#pragma once

// One accepted connection on the host's socket: the handshake, then the
// control role (requests in, hello_ok and responses out, in completion
// order) or the stream role (the client's queued output and events out,
// nothing in). Ordering rules are those of libs/pty_host/host_protocol.hpp.
//
// Runs as one task of the host's task set; failures close the connection
// without a word and never disturb other connections or sessions.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "libs/core/text/bytes.hpp"
#include "libs/pty_host/client/host_socket.hpp"
#include "pty_host/host.hpp"

namespace vz::pty_host {

// Output frames a stream connection writes in one go: about one frame of a
// flooding session (a read of the terminal is at most 64 KiB), so that a
// quiet session's frame waits behind one such frame at most.
inline constexpr std::size_t kStreamWriteBatchBytes = 65'536;
// The stream socket's send buffer (the kernel doubles it for its own
// accounting): what is written and not yet read by the application stays
// near one batch instead of the default's couple of hundred KiB.
inline constexpr std::size_t kStreamSendBufferBytes = 65'536;
// The longest first frame of a connection: a hello is a few hundred bytes,
// and nothing larger is read (or reserved) before the token is checked.
inline constexpr std::size_t kMaxHelloFrameLength = 8192;
// Requests of one control connection whose answers are not written yet.
// Past this many the connection is not read, so a client that stops reading
// its answers holds a bounded number of tasks and answers.
inline constexpr std::size_t kMaxAnswersInFlight = 256;

boost::asio::awaitable<void> serve_connection(std::shared_ptr<pty::HostStream> stream, std::shared_ptr<Host> host);

// The encoded hello_ok for `client_id`.
std::optional<core::Bytes> hello_ok(const Host& host, std::uint64_t client_id);

}  // namespace vz::pty_host
