/*
 * Turns the outcome of host calls into the few answers the terminal manager can act on. Spawning
 * and attaching follow one path: get a connection from the supervisor, register a route for the
 * id, send the request, then wrap the route's output end in a session object. The route has to
 * exist before the request goes out, since events of the session can arrive as soon as the host
 * has handled it. Hook port lookup and spawning consult the gate first; the other operations work
 * with whatever host is there. The saved screen is read from disk on the blocking pool and needs
 * no host.
 */
#include "terminals/terminal_host/host_terminal_backend.hpp"

#include "libs/core/log.hpp"
#include "libs/pty_host/history/history_writer.hpp"
#include "terminals/terminal_host/host_session.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"

namespace vz::terminals {

namespace asio = boost::asio;

// The text ends up in the failure field of the create_failed log line, for example
// "failure=Exists", which the tests count.
std::string_view to_log_name(CreateFailure failure) {
  switch (failure) {
    case CreateFailure::Refused:
      return "Refused";
    case CreateFailure::Exists:
      return "Exists";
    case CreateFailure::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

// Only an error the host itself sent proves that it decided about the create. Timeouts, lost
// connections and replies of the wrong type all count as Unknown, because the session may have
// been made anyway. A host error of Limit gives Refused.
CreateFailure classify_create_failure(const pty::ClientError& error) {
  if (error.kind != pty::ClientErrorKind::Host) return CreateFailure::Unknown;
  if (error.host && error.host->code == pty::ErrorCode::AlreadyExists) return CreateFailure::Exists;
  return CreateFailure::Refused;
}

// Meta is checked before the checkpoint, so a session that ended normally costs one file read. The
// id comparison keeps a folder holding another session's history from being shown as this one's.
std::optional<core::Bytes> read_unclean_screen(const std::filesystem::path& data_dir, const core::Uuid& session) {
  const auto folder = pty::HostPaths(data_dir).session(session);
  auto meta = pty::read_meta(folder);
  if (!meta || meta->ended_at || !(meta->session_id == session)) return std::nullopt;
  auto checkpoint = pty::read_checkpoint(folder);
  if (!checkpoint || checkpoint->screen.empty()) return std::nullopt;
  return std::move(checkpoint->screen);
}

HostTerminalBackend::HostTerminalBackend(std::shared_ptr<HostSupervisor> supervisor, core::BlockingPool& blocking,
                                         const core::Clock& clock)
    : supervisor_(std::move(supervisor)), blocking_(blocking), clock_(clock) {}

asio::awaitable<std::expected<platform::PersistentSpawn, core::PlatformError>> HostTerminalBackend::spawn_with_fallback(
    pty::CreateArgs request) {
  // The gate is asked here because ensure() can still adopt a running host while persistent
  // terminals are off; attaching relies on that, but new sessions must not be put there.
  if (!co_await supervisor_->config().gate->enabled()) co_return std::unexpected(core::PlatformError::Unavailable);
  auto ensuring = supervisor_->ensure();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) {
    const bool may_run = co_await supervisor_->host_may_be_running();
    co_return std::unexpected(may_run ? core::PlatformError::OperationFailed : core::PlatformError::Unavailable);
  }
  // Copied before the request is moved into the create call; the route, the discard and the
  // session object all need the id afterwards.
  const core::Uuid id = request.session_id;
  const auto& router = supervisor_->router();
  auto ends = router->register_route(id, ensured->generation);
  // Returns without unregistering: the id already has a route that belongs to someone else, and
  // removing it would cut off that terminal's output.
  if (!ends) co_return std::unexpected(core::PlatformError::InvalidRequest);

  auto creating = ensured->client.call(pty::Call{pty::CreateCall{std::move(request)}});
  auto created = co_await std::move(creating);
  // A successful reply of another type says nothing about the session, so it becomes a protocol
  // error and takes the Unknown path below, discard included.
  if (created && !std::holds_alternative<pty::CreatedReply>(created->value)) {
    created = std::unexpected(pty::ClientError::of(pty::ClientErrorKind::Protocol));
  }
  if (!created) {
    router->unregister(id);
    const CreateFailure failure = classify_create_failure(created.error());
    core::log_warn("terminal_host.create_failed", {{"failure", to_log_name(failure)}});
    switch (failure) {
      case CreateFailure::Refused:
        co_return std::unexpected(core::PlatformError::Unavailable);
      case CreateFailure::Exists:
        co_return std::unexpected(core::PlatformError::OperationFailed);
      case CreateFailure::Unknown:
        // The kill travels over the same client, so it is tried only while that client is
        // connected. It is awaited before returning, and its outcome does not change the error the
        // caller gets.
        if (!ensured->client.disconnected()) co_await discard_unknown_create(ensured->client, id);
        co_return std::unexpected(core::PlatformError::OperationFailed);
    }
  }
  auto session = std::make_shared<HostSession>(supervisor_, id, ensured->client, std::move(ends->output));
  co_return platform::PersistentSpawn{.session = std::move(session), .handback = std::move(ends->handback)};
}

asio::awaitable<void> HostTerminalBackend::discard_unknown_create(const pty::HostClient& client, core::Uuid session) {
  auto killing = core::with_timeout(clock_, kCreateDiscardLimit, client.kill(session));
  auto killed = co_await std::move(killing);
  // The outer result is empty when the time limit ran out, the inner one when the kill itself
  // failed; both are only logged.
  if (!killed || !*killed) core::log_warn("terminal_host.create_discard_failed");
}

asio::awaitable<std::expected<std::optional<platform::PersistentAttach>, core::PlatformError>>
HostTerminalBackend::attach(core::Uuid session) {
  using Result = std::expected<std::optional<platform::PersistentAttach>, core::PlatformError>;
  const auto& router = supervisor_->router();
  // An early refusal that avoids contacting the host. It is not sufficient alone: another attach
  // of the same id can register while this one waits in ensure(), and register_route() below then
  // refuses the later one.
  if (router->has_route(session)) co_return std::unexpected(core::PlatformError::InvalidRequest);
  auto ensuring = supervisor_->ensure();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) {
    // With no host possibly running there is nothing to join, which is an empty success and not an
    // error. When one may be running, the session may still be alive, so the caller must not
    // conclude that it is gone.
    if (!co_await supervisor_->host_may_be_running()) co_return Result(std::nullopt);
    core::log_warn("terminal_host.attach_unreachable");
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  auto ends = router->register_route(session, ensured->generation);
  if (!ends) co_return std::unexpected(core::PlatformError::InvalidRequest);

  auto attaching = ensured->client.attach(session, false);
  auto attached = co_await std::move(attaching);
  if (!attached) {
    router->unregister(session);
    const auto& error = attached.error();
    if (error.kind == pty::ClientErrorKind::Host && error.host) {
      // The host answered and does not know the session: the same empty success as having no host
      // at all.
      if (error.host->code == pty::ErrorCode::NotFound) co_return Result(std::nullopt);
      if (error.host->code == pty::ErrorCode::InvalidRequest) {
        co_return std::unexpected(core::PlatformError::InvalidRequest);
      }
    }
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  pty::Snapshot snapshot = std::move(*attached);
  // Both facts may predate this attach, so no event will come for them; they are replayed into the
  // fresh route from the snapshot. A dead session without a recorded exit gets a default status.
  if (snapshot.handed_back) router->mark_handed_back(session, std::nullopt);
  // The exit of a session that already ended is the channel's last event.
  if (!snapshot.alive) router->finish(session, snapshot.exit.value_or(pty::TerminalExitStatus{}));
  auto held = std::make_shared<HostSession>(supervisor_, session, ensured->client, std::move(ends->output));
  co_return Result(platform::PersistentAttach{.owner_tag = std::move(snapshot.owner_tag),
                                              .replay = std::move(snapshot.screen),
                                              .session = std::move(held),
                                              .handback = std::move(ends->handback),
                                              .columns = snapshot.cols,
                                              .rows = snapshot.rows,
                                              .alive = snapshot.alive});
}

// The route goes first, so nothing more is delivered while the detach is under way. Using
// current() means that no connection is made merely to detach. Results are dropped because the
// caller has already let go of the terminal.
asio::awaitable<void> HostTerminalBackend::release(core::Uuid session) {
  supervisor_->router()->unregister(session);
  if (auto current = supervisor_->current()) {
    auto detaching = current->client.detach(session);
    (void)co_await std::move(detaching);
  }
  auto draining = supervisor_->drain_if_idle();
  (void)co_await std::move(draining);
}

asio::awaitable<std::expected<std::vector<pty::SessionInfo>, core::PlatformError>> HostTerminalBackend::list() {
  auto listing = supervisor_->list();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(platform_error_of(listed.error()));
  co_return std::move(*listed);
}

// Uses connect_existing() and not ensure(), so that no host is started just to be told to kill
// nothing. Without a host the goal is already met, which counts as success.
asio::awaitable<pty::PlatformResult> HostTerminalBackend::kill_all() {
  auto connecting = supervisor_->connect_existing();
  auto adopted = co_await std::move(connecting);
  if (!adopted) {
    if (co_await supervisor_->host_may_be_running()) co_return std::unexpected(core::PlatformError::Unavailable);
    co_return pty::PlatformResult{};
  }
  auto killing = adopted->client.kill_all();
  auto killed = co_await std::move(killing);
  if (!killed) co_return std::unexpected(platform_error_of(killed.error()));
  co_return pty::PlatformResult{};
}

asio::awaitable<pty::PlatformResult> HostTerminalBackend::detach_all() {
  auto detaching = supervisor_->detach_all();
  auto detached = co_await std::move(detaching);
  if (!detached) co_return std::unexpected(platform_error_of(detached.error()));
  co_return pty::PlatformResult{};
}

asio::awaitable<std::optional<std::uint16_t>> HostTerminalBackend::hook_port() {
  if (!co_await supervisor_->config().gate->enabled()) co_return std::nullopt;
  auto ensuring = supervisor_->ensure();
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::nullopt;
  co_return ensured->client.hook_port();
}

// Every failure gives an empty list, so a caller cannot tell "none retained" from "could not ask".
// A host that reports no hook port is not asked.
asio::awaitable<std::vector<pty::RetainedHook>> HostTerminalBackend::take_retained_hooks(core::Uuid session) {
  auto current = supervisor_->current();
  if (!current || !current->client.hook_port()) co_return std::vector<pty::RetainedHook>{};
  auto taking = current->client.call(pty::Call{pty::TakeRetainedHooksCall{{session}}});
  auto taken = co_await std::move(taking);
  if (!taken) co_return std::vector<pty::RetainedHook>{};
  auto* hooks = std::get_if<pty::RetainedHooksReply>(&taken->value);
  if (hooks == nullptr) co_return std::vector<pty::RetainedHook>{};
  co_return std::move(hooks->hooks);
}

asio::awaitable<std::optional<core::Bytes>> HostTerminalBackend::unclean_screen(core::Uuid session) {
  // The folder and the id are captured by value, so the read on the pool thread does not depend on
  // this coroutine's frame.
  auto reading = core::run_blocking(
      blocking_, [dir = supervisor_->config().data_dir, session] { return read_unclean_screen(dir, session); });
  auto read = co_await std::move(reading);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

void HostTerminalBackend::install_hook_relay(std::shared_ptr<platform::HookRelayHandler> handler) {
  supervisor_->router()->install_hook_relay(std::move(handler));
}

platform::HostConnectionWatch HostTerminalBackend::connections() { return supervisor_->connections(); }

}  // namespace vz::terminals
