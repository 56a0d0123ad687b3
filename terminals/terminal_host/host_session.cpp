/*
 * Carries one terminal's input, resize, redraw and kill to the host process that holds it, and
 * turns the client's answers into platform errors. Requests first ask client() for a copy of the
 * current connection and keep that copy in the coroutine until the reply is in, so no mutex is
 * held while one is suspended. Output goes another way: the queue is handed out once by
 * take_output(), and the supervisor's router is told when the session ends.
 */
#include "terminals/terminal_host/host_session.hpp"

#include "terminals/terminal_host/host_supervisor.hpp"

namespace vz::terminals {

namespace asio = boost::asio;

// A lost or slow connection gives Unavailable; only the Host kind goes on to the host's own code.
// A resize refused with NotFound, for example, passes the first switch by `break` and comes out as
// Unavailable.
core::PlatformError platform_error_of(const pty::ClientError& error) {
  switch (error.kind) {
    case pty::ClientErrorKind::Io:
    case pty::ClientErrorKind::Closed:
    case pty::ClientErrorKind::Timeout:
    case pty::ClientErrorKind::Disconnected:
      return core::PlatformError::Unavailable;
    case pty::ClientErrorKind::Protocol:
      return core::PlatformError::OperationFailed;
    case pty::ClientErrorKind::Host:
      break;
  }
  if (!error.host) return core::PlatformError::OperationFailed;
  switch (error.host->code) {
    case pty::ErrorCode::InvalidRequest:
    case pty::ErrorCode::AlreadyExists:
      return core::PlatformError::InvalidRequest;
    case pty::ErrorCode::NotFound:
    case pty::ErrorCode::Limit:
    case pty::ErrorCode::Unavailable:
      return core::PlatformError::Unavailable;
    case pty::ErrorCode::Failed:
      return core::PlatformError::OperationFailed;
  }
  return core::PlatformError::OperationFailed;
}

namespace {

pty::PlatformResult mapped(const pty::ClientResult<void>& result) {
  if (result) return {};
  return std::unexpected(platform_error_of(result.error()));
}

}  // namespace

// `host_pid_` is declared before `client_`, so the pid is read before the client is moved from.
// Keep that member order.
HostSession::HostSession(std::shared_ptr<HostSupervisor> supervisor, core::Uuid id, pty::HostClient client,
                         std::shared_ptr<pty::OutputQueue> output)
    : supervisor_(std::move(supervisor)),
      id_(id),
      host_pid_(client.host_pid()),
      client_(std::move(client)),
      output_(std::move(output)) {}

// Once take_output() has run, `output_` is null and the receiver handed out stays open.
HostSession::~HostSession() {
  // Output never taken: the router drops the route at its next offer.
  if (output_) output_->close_reader();
}

// With a dead client of pid 400, a current client of pid 400 is adopted and one of pid 512 is not;
// the dead one is then returned and the caller deals with it. The supervisor is asked under
// `client_mutex_`, so current() must not call back into this function.
pty::HostClient HostSession::client() {
  std::lock_guard lock(client_mutex_);
  if (client_.disconnected()) {
    // The supervisor may have reconnected to the same host process, which
    // still holds the session; a host of another process does not.
    if (auto current = supervisor_->current(); current && current->client.host_pid() == host_pid_) {
      client_ = current->client;
    }
  }
  return client_;
}

asio::awaitable<std::expected<std::unique_ptr<pty::TerminalOutputReceiver>, core::PlatformError>>
HostSession::take_output() {
  std::shared_ptr<pty::OutputQueue> taken;
  {
    std::lock_guard lock(output_mutex_);
    // The move leaves null behind, so a second call gets Unavailable.
    taken = std::move(output_);
  }
  if (!taken) co_return std::unexpected(core::PlatformError::Unavailable);
  co_return taken->receiver();
}

asio::awaitable<pty::PlatformResult> HostSession::write(core::Bytes bytes) {
  // The client is a coroutine's object: it must outlive the request.
  const pty::HostClient held = client();
  auto writing = held.write(id_, std::move(bytes), false);
  co_return mapped(co_await std::move(writing));
}

asio::awaitable<pty::PlatformResult> HostSession::write_startup(core::Bytes bytes) {
  const pty::HostClient held = client();
  // Only the last argument differs from write().
  auto writing = held.write(id_, std::move(bytes), true);
  co_return mapped(co_await std::move(writing));
}

asio::awaitable<pty::PlatformResult> HostSession::resize(std::uint16_t columns, std::uint16_t rows) {
  const pty::HostClient held = client();
  auto calling = held.call(pty::Call{pty::ResizeCall{{id_, columns, rows}}});
  auto reply = co_await std::move(calling);
  if (!reply) co_return std::unexpected(platform_error_of(reply.error()));
  if (!std::holds_alternative<pty::AckReply>(reply->value))
    co_return std::unexpected(core::PlatformError::OperationFailed);
  co_return pty::PlatformResult{};
}

bool HostSession::redraw_screen() {
  const pty::HostClient held = client();
  // Checks the same copy that goes to the router, since client() may just have switched
  // connections.
  if (held.disconnected()) return false;
  return supervisor_->router()->lag(held, id_);
}

asio::awaitable<pty::PlatformResult> HostSession::terminate_process_tree() {
  const pty::HostClient held = client();
  auto killing = held.kill(id_);
  auto killed = co_await std::move(killing);
  const bool ended = killed || killed.error().kind == pty::ClientErrorKind::Disconnected ||
                     (killed.error().kind == pty::ClientErrorKind::Host && killed.error().host &&
                      killed.error().host->code == pty::ErrorCode::NotFound);
  // After a timeout, say, the process may still run, so the route stays and the call can be
  // repeated.
  if (!ended) co_return std::unexpected(platform_error_of(killed.error()));
  supervisor_->router()->unregister(id_);
  // Runs after the route is gone; its result is dropped because the terminal has already ended.
  auto draining = supervisor_->drain_if_idle();
  (void)co_await std::move(draining);
  co_return pty::PlatformResult{};
}

}  // namespace vz::terminals
