#pragma once

// The application's client of one running terminal host: a control
// connection (requests in, responses out, matched by id under a time limit)
// and a stream connection (output chunks and events), each opened with a
// hello that proves the host token.
//
// The stream becomes one ordered series of HostEvents, handed as each frame
// is read to the one sink given to `deliver_events`; nothing is queued in
// between (the sink puts output into the terminal's own queue, under its
// back-pressure rule). The stream is not read before a sink is given, so
// until then the host keeps what it sends. `attach` holds back a session's
// events while its call is in flight and releases them after the snapshot,
// dropping output the snapshot already shows, so that a screen and the live
// output after it never overlap.
//
// A client never reconnects: once either connection ends (or `close`), every
// waiting call fails with Disconnected, new calls fail at once, and the
// events end with one Disconnected event. A new connection is a new client.
//
// Threads: any task may call any operation, several at once. The reader
// tasks run on the executor of the coroutine that connected; that
// io_context must outlive the client's connections. The clock must outlive
// the client.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"

namespace vz::pty {

class Endpoint;

struct ConnectOptions {
  // For the hello_ok of each connection and for each call's response.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(5);
  // Whether to ask for the host's relayed hook requests.
  bool hook_relay = true;
};

enum class ClientErrorKind : std::uint8_t {
  Io,            // a connection failed, or the socket or token could not be reached
  Closed,        // the host closed the connection before its hello_ok
  Protocol,      // a frame or message that breaks the protocol, or the wrong reply kind
  Timeout,       // no hello_ok or no response in time
  Disconnected,  // the client is disconnected, or its connection ended during the call
  Host,          // the host answered with a HostError
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Io;
  std::error_code io;             // Io only
  std::optional<HostError> host;  // Host only

  static ClientError of(ClientErrorKind kind) { return {kind, {}, std::nullopt}; }
  static ClientError io_error(std::error_code error) { return {ClientErrorKind::Io, error, std::nullopt}; }
  static ClientError host_error(HostError error) { return {ClientErrorKind::Host, {}, std::move(error)}; }

  // Stable snake_case code of the kind.
  std::string_view code() const;
  // For logs: the kind, the system's text of an Io error, the host's code
  // and sentence of a Host error.
  std::string describe() const;
  bool operator==(const ClientError&) const = default;
};

template <typename T = void>
using ClientResult = std::expected<T, ClientError>;

// -- Events ---------------------------------------------------------------------

struct OutputEvent {
  core::Uuid session_id;
  std::uint64_t seq = 0;
  core::Bytes bytes;
  bool operator==(const OutputEvent&) const = default;
};
// The host's resync: this client stopped receiving the session's output.
struct LagEvent {
  core::Uuid session_id;
  bool operator==(const LagEvent&) const = default;
};
// The snapshot of a successful attach, in order with the session's output.
struct AttachedEvent {
  Snapshot snapshot;
  bool operator==(const AttachedEvent&) const = default;
};
// The last event of a client.
struct DisconnectedEvent {
  bool operator==(const DisconnectedEvent&) const = default;
};

struct HostEvent {
  std::variant<OutputEvent, ExitedEvent, LagEvent, HandedBackEvent, HookRequestEvent, AttachedEvent, DisconnectedEvent>
      value;

  // The session an event is about; none for hook requests and the end.
  std::optional<core::Uuid> session() const;
  bool operator==(const HostEvent&) const = default;
};

// Receives a client's events in order. Calls never overlap; they come from
// the stream reader's task or from a finishing `attach`, and a sink must
// not wait (nor hold a lock that a caller of the client may hold).
using EventSink = std::function<void(HostEvent)>;

// -- The client -------------------------------------------------------------------

class HostClient {
 public:
  struct Connected;

  // An empty handle, only to be assigned a connected client.
  HostClient() = default;

  // Reads host.token of `data_dir`, finds its socket and connects.
  static boost::asio::awaitable<ClientResult<Connected>> connect_data_dir(std::filesystem::path data_dir,
                                                                          ConnectOptions options,
                                                                          const core::Clock& clock);
  // Opens and greets the control connection, then the stream connection
  // with the control's client id, and starts both readers.
  static boost::asio::awaitable<ClientResult<Connected>> connect(Endpoint endpoint, HostToken token,
                                                                 ConnectOptions options, const core::Clock& clock);

  // Any of the fourteen calls; the host's reply unchanged.
  boost::asio::awaitable<ClientResult<Reply>> call(Call call) const;

  // Each sends one call and turns any other reply kind into Protocol.
  boost::asio::awaitable<ClientResult<void>> set_persistence(bool enabled) const;
  boost::asio::awaitable<ClientResult<void>> kill(core::Uuid session) const;
  boost::asio::awaitable<ClientResult<void>> write(core::Uuid session, core::Bytes data, bool startup) const;
  boost::asio::awaitable<ClientResult<void>> detach(std::optional<core::Uuid> session) const;
  boost::asio::awaitable<ClientResult<void>> kill_all() const;
  // The snapshot, queued as an Attached event ahead of the session's newer
  // output; older output is dropped from then on.
  boost::asio::awaitable<ClientResult<Snapshot>> attach(core::Uuid session, bool include_raw) const;

  // Starts reading the stream and hands every event to `sink`, once per
  // client; events released before this (a Disconnected, say) follow at
  // once, in order.
  void deliver_events(EventSink sink) const;
  // Drops every later event and lets the sink go.
  void stop_events() const;

  // Marks the client disconnected and ends both connections; no error.
  void close() const;

  // Forgets the output floor of a session whose terminal went away.
  void drop_floor(const core::Uuid& session) const;

  const HelloOk& hello() const;
  std::int32_t host_pid() const { return hello().host_pid; }
  std::optional<std::uint16_t> hook_port() const { return hello().hook_port; }
  bool disconnected() const;
  // Identity of the shared connection state: two handles of one client
  // compare equal.
  bool operator==(const HostClient& other) const { return inner_ == other.inner_; }

  struct Inner;

 private:
  explicit HostClient(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<ClientResult<void>> ack(Call call) const;

  std::shared_ptr<Inner> inner_;
};

struct HostClient::Connected {
  HostClient client;
};

}  // namespace vz::pty
