#include "pty_host/host_operations.hpp"

#include <set>

#include "libs/core/text/unicode.hpp"
#include "libs/pty_host/handback_terminal.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"

namespace vz::pty_host {
namespace {

using pty::HostError;
using pty::HostResult;

std::unexpected<HostError> terminal_failure(const core::PlatformError& error) {
  return std::unexpected(HostError::from(error));
}

struct StartedTerminal {
  std::shared_ptr<pty::TerminalSession> terminal;
  std::shared_ptr<const std::atomic<bool>> handed_back;
  std::shared_ptr<const pty::AgentExitRecord> agent_exit;
};

// The agent's terminal, wrapped in a hand-back terminal when a fallback
// launch is given.
boost::asio::awaitable<HostResult<StartedTerminal>> start_terminal(Host& host, const pty::CreateArgs& args) {
  const HostServices& services = host.services();
  auto spawned = co_await services.backend->spawn(args.launch);
  if (!spawned) co_return terminal_failure(spawned.error());
  StartedTerminal started{std::move(*spawned), nullptr, nullptr};
  if (!args.fallback) co_return started;
  auto wrapped = co_await pty::HandbackTerminal::create(
      started.terminal, *args.fallback, services.backend, []() -> boost::asio::awaitable<void> { co_return; },
      pty::HandbackContext{services.executor, services.clock});
  if (!wrapped) co_return terminal_failure(wrapped.error());
  started.handed_back = (*wrapped)->handed_back_flag();
  started.agent_exit = (*wrapped)->agent_exit_record();
  started.terminal = std::shared_ptr<pty::TerminalSession>(std::move(*wrapped));
  co_return started;
}

boost::asio::awaitable<std::optional<pty::HistoryWriter>> start_history(Host& host, const pty::CreateArgs& args) {
  if (!host.persistence()->load()) co_return std::nullopt;
  auto folder = host.paths().session(args.session_id);
  auto meta = pty::SessionMeta::for_launch(args.session_id, args.owner_tag, args.launch, host.boot_id());
  auto started = co_await core::run_blocking(host.services().blocking, [&]() {
    return pty::HistoryWriter::start(folder, std::move(meta), host.persistence(), host.services().history);
  });
  // A session whose history cannot be started runs without it.
  if (!started || !*started) co_return std::nullopt;
  co_return std::move(**started);
}

}  // namespace

namespace {

// Output this small (an echo, a prompt) reaching an idle session is taken
// on the terminal's reading thread; more waits in the terminal's channel
// for the pump, so that a reading thread serving several terminals never
// waits on one session's work (a snapshot holds a session for milliseconds).
constexpr std::size_t kDirectOutputBytes = 1024;

// The session takes its terminal's output: from the pump, or straight from
// the terminal's reading thread (see kDirectOutputBytes).
class SessionOutput final : public pty::DirectOutputConsumer {
 public:
  SessionOutput(std::shared_ptr<Session> session, core::BlockingPool& blocking)
      : session_(std::move(session)), blocking_(blocking) {}

  bool deliver(pty::TerminalOutputEvent event) override {
    if (auto* bytes = std::get_if<pty::TerminalOutputEvent::Output>(&event.payload)) {
      return session_->ingest(bytes->bytes);
    }
    session_->exited(std::get<pty::TerminalOutputEvent::Exited>(event.payload).status);
    return true;
  }

  // The screen model is far behind: it catches up before more is read.
  boost::asio::awaitable<void> room() override {
    // Named before the co_await: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto catch_up = [session = session_] { session->catch_up(); };
    auto caught_up = co_await core::run_blocking(blocking_, std::move(catch_up));
    (void)caught_up;
  }

 private:
  std::shared_ptr<Session> session_;
  core::BlockingPool& blocking_;
};

}  // namespace

boost::asio::awaitable<void> pump(std::shared_ptr<Session> session, std::unique_ptr<pty::TerminalOutputReceiver> output,
                                  core::BlockingPool& blocking) {
  auto consumer = std::make_shared<SessionOutput>(std::move(session), blocking);
  auto direct = output->deliver_to(consumer, kDirectOutputBytes);
  if (co_await std::move(direct)) co_return;
  for (;;) {
    std::optional<pty::TerminalOutputEvent> item = co_await output->recv();
    if (!item) co_return;
    const bool exited = std::holds_alternative<pty::TerminalOutputEvent::Exited>(item->payload);
    if (!consumer->deliver(std::move(*item))) {
      auto room = consumer->room();
      co_await std::move(room);
    }
    if (exited) co_return;
  }
}

boost::asio::awaitable<HostResult<void>> end_session(Host& host, core::Uuid id, HistoryOnEnd history) {
  auto found = host.session(id);
  if (!found) co_return std::unexpected(found.error());
  std::shared_ptr<Session> session = std::move(*found);
  auto guard = co_await session->kill_lock().lock();
  auto again = host.session(id);
  if (!again || again->get() != session.get()) co_return HostResult<void>();
  if (history == HistoryOnEnd::Delete) co_await session->remove();
  auto ended = co_await session->terminal()->terminate_process_tree();
  if (!ended) co_return terminal_failure(ended.error());
  session->end_subscriptions();
  if (history == HistoryOnEnd::Finish) co_await session->finish_history();
  host.sessions().remove_if_same(id, session.get());
  host.note_session_ended();
  co_return HostResult<void>();
}

boost::asio::awaitable<HostResult<void>> end_all_sessions(Host& host, HistoryOnEnd history) {
  std::optional<HostError> kept;
  for (const auto& session : host.session_list()) {
    HostResult<void> ended = co_await end_session(host, session->id(), history);
    if (!ended && ended.error().code != pty::ErrorCode::NotFound) kept = ended.error();
  }
  if (kept) co_return std::unexpected(std::move(*kept));
  co_return HostResult<void>();
}

boost::asio::awaitable<void> purge_scrollback(Host& host) {
  std::set<core::Uuid> purging;
  for (const auto& session : host.session_list()) {
    if (session->purge_history()) purging.insert(session->id());
  }
  const auto folder = host.paths().sessions();
  auto swept = co_await core::run_blocking(host.services().blocking,
                                           [&folder, &purging]() { pty::sweep_stored_sessions(folder, purging); });
  (void)swept;
}

boost::asio::awaitable<HostResult<pty::Created>> HostOperations::create(std::uint64_t, pty::CreateArgs args) {
  auto reservation = host_->sessions().reserve(args.session_id);
  if (!reservation) co_return std::unexpected(reservation.error());

  std::optional<std::string> cwd;
  if (core::is_valid_utf8(args.launch.working_directory)) cwd = args.launch.working_directory;
  const std::uint16_t cols = args.launch.columns;
  const std::uint16_t rows = args.launch.rows;

  auto started = co_await start_terminal(*host_, args);
  if (!started) co_return std::unexpected(started.error());
  auto output = co_await started->terminal->take_output();
  if (!output) {
    auto ended = co_await started->terminal->terminate_process_tree();
    (void)ended;
    co_return terminal_failure(output.error());
  }
  std::optional<pty::HistoryWriter> history = co_await start_history(*host_, args);

  auto session = std::make_shared<Session>(SessionArgs{.history = std::move(history),
                                                       .owner_tag = std::move(args.owner_tag),
                                                       .hook_secret = std::move(args.hook_secret),
                                                       .cwd = std::move(cwd),
                                                       .terminal = started->terminal,
                                                       .creator = client_,
                                                       .id = args.session_id,
                                                       .handed_back = started->handed_back,
                                                       .agent_exit = started->agent_exit,
                                                       .cols = cols,
                                                       .rows = rows},
                                           host_->session_services());
  reservation->commit(session);
  host_->tasks().start(pump(session, std::move(*output), host_->services().blocking), "session-pump");
  co_return pty::Created{args.session_id, 0, cols, rows};
}

namespace {

// A snapshot renders the whole scrollback, milliseconds of work: it runs on
// the blocking pool, so that no runtime worker (and no keystroke waiting for
// one) waits for it.
template <typename Body>
boost::asio::awaitable<HostResult<pty::Snapshot>> render_aside(Host& host, Body body) {
  auto rendering = core::run_blocking(host.services().blocking, std::move(body));
  auto rendered = co_await std::move(rendering);
  if (!rendered) co_return terminal_failure(core::PlatformError::OperationFailed);
  co_return std::move(*rendered);
}

}  // namespace

boost::asio::awaitable<HostResult<pty::Snapshot>> HostOperations::attach(std::uint64_t, pty::AttachArgs args) {
  auto session = host_->session(args.session_id);
  if (!session) co_return std::unexpected(session.error());
  auto attach = [session = std::move(*session), client = client_, raw = args.include_raw] {
    return session->attach(client, raw);
  };
  auto attached = co_await render_aside(*host_, std::move(attach));
  co_return attached;
}

boost::asio::awaitable<HostResult<void>> HostOperations::write(pty::WriteArgs args) {
  auto session = host_->session(args.session_id);
  if (!session) co_return std::unexpected(session.error());
  auto terminal = (*session)->terminal();
  auto written = args.startup ? co_await terminal->write_startup(std::move(args.data))
                              : co_await terminal->write(std::move(args.data));
  if (!written) co_return terminal_failure(written.error());
  co_return HostResult<void>();
}

boost::asio::awaitable<HostResult<void>> HostOperations::resize(pty::ResizeArgs args) {
  auto session = host_->session(args.session_id);
  if (!session) co_return std::unexpected(session.error());
  auto resized = co_await (*session)->terminal()->resize(args.cols, args.rows);
  if (!resized) co_return terminal_failure(resized.error());
  // The screen model first takes the output it has not seen, which can be
  // a couple of MiB behind a flood.
  auto resize_screen = [session = *session, cols = args.cols, rows = args.rows] { session->resized(cols, rows); };
  auto screen_resized = co_await core::run_blocking(host_->services().blocking, std::move(resize_screen));
  if (!screen_resized) co_return terminal_failure(core::PlatformError::OperationFailed);
  co_return HostResult<void>();
}

boost::asio::awaitable<HostResult<void>> HostOperations::kill(pty::SessionRef args) {
  HostResult<void> ended = co_await end_session(*host_, args.session_id, HistoryOnEnd::Delete);
  co_return ended;
}

boost::asio::awaitable<HostResult<void>> HostOperations::kill_all() {
  HostResult<void> ended = co_await end_all_sessions(*host_, HistoryOnEnd::Delete);
  co_return ended;
}

boost::asio::awaitable<std::vector<pty::SessionInfo>> HostOperations::list() {
  std::vector<pty::SessionInfo> out;
  // The table hands its sessions out in ascending id order.
  for (const auto& session : host_->session_list()) out.push_back(session->info());
  co_return out;
}

boost::asio::awaitable<HostResult<pty::Snapshot>> HostOperations::get_snapshot(pty::SnapshotArgs args) {
  auto session = host_->session(args.session_id);
  if (!session) co_return std::unexpected(session.error());
  auto render = [session = std::move(*session), raw = args.include_raw] { return session->snapshot(raw); };
  auto rendered = co_await render_aside(*host_, std::move(render));
  co_return rendered;
}

boost::asio::awaitable<pty::HostStatus> HostOperations::status() { co_return host_->status(); }

boost::asio::awaitable<HostResult<void>> HostOperations::detach(std::uint64_t client_id, pty::DetachArgs args) {
  if (args.session_id) {
    auto session = host_->session(*args.session_id);
    if (!session) co_return std::unexpected(session.error());
    (*session)->detach(client_id);
    co_return HostResult<void>();
  }
  for (const auto& session : host_->session_list()) session->detach(client_id);
  co_return HostResult<void>();
}

boost::asio::awaitable<bool> HostOperations::shutdown_if_idle() {
  if (host_->live_sessions() > 0) co_return false;
  // The answer reaches the client before the host goes.
  std::shared_ptr<Host> host = host_;
  host_->tasks().start(
      [](std::shared_ptr<Host> host) -> boost::asio::awaitable<void> {
        co_await host->services().clock.sleep_for(pty::kIdleShutdownDelay);
        host->request_shutdown();
      }(host),
      "idle-shutdown");
  co_return true;
}

boost::asio::awaitable<void> HostOperations::set_persistence(pty::PersistenceArgs args) {
  host_->persistence()->store(args.enabled);
  if (!args.enabled) co_await purge_scrollback(*host_);
}

boost::asio::awaitable<HostResult<void>> HostOperations::hook_reply(pty::HookReplyArgs args) {
  auto pending = host_->take_hook(args.request_id);
  if (!pending) co_return std::unexpected(HostError::hook_request_expired());
  // A relay that stopped waiting meanwhile drops the bytes.
  (*pending)->set(std::move(args.response));
  co_return HostResult<void>();
}

boost::asio::awaitable<HostResult<std::vector<pty::RetainedHook>>> HostOperations::take_retained_hooks(
    pty::SessionRef args) {
  auto session = host_->session(args.session_id);
  if (!session) co_return std::unexpected(session.error());
  co_return (*session)->take_retained_hooks();
}

}  // namespace vz::pty_host
