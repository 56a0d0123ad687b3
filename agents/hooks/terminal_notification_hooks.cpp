/*
 * Listens on a loopback port for the hook calls of running agents and turns them into turn events,
 * usage readings and continuity observations. prepare_provider writes the secret and the settings,
 * registers the session and returns the arguments for the launch; the agent's calls then arrive
 * over a socket or, relayed by the terminal host, through handle. Both ways end in dispatch, which
 * authenticates the call against the session table before acting on it. Coroutines hold the shared
 * State, not the service object. Changes to a turn and the delivery of their events run under the
 * semantic lock, which keeps them in order.
 */
#include "agents/hooks/terminal_notification_hooks.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agents/hooks/hook_call.hpp"
#include "agents/hooks/hook_commands.hpp"
#include "agents/hooks/hook_session.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/cloexec_sockets.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/peer_user.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using core::PlatformError;

namespace {

// The pause doubles from here while accepting keeps failing: 50, 100, 200, 400, 800, 1600, then
// 2000 ms, where it stays.
constexpr std::chrono::milliseconds kFirstAcceptPause{50};
constexpr std::chrono::milliseconds kLongestAcceptPause{2000};
// The size of one read, not a limit on the request: exchange reads on until the parser has a whole
// call.
constexpr std::size_t kReadBytes = 4096;
// Connections served at once; one more is closed unanswered. Hook calls are
// short and each lasts the request deadline at most, so a full table frees
// up within it.
constexpr std::size_t kMaxHookConnections = 64;

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_loopback()) return true;
    if (v6.is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  }
  return false;
}

// Where one reply goes: the caller's connection, or the relay's single-use
// answer. At most one reply is sent.
struct Responder {
  // Borrowed from serve, which keeps the socket until the exchange is over; null for a relayed
  // call.
  tcp::socket* socket = nullptr;
  platform::HookReply relay;
  bool sent = false;
  bool relayed() const { return relay != nullptr; }
};

asio::awaitable<void> respond(Responder& responder, std::string bytes) {
  // The flag is set before the write can suspend, so a second reply returns here without sending.
  // The bytes are a by-value parameter and therefore stay alive until the write has finished.
  if (std::exchange(responder.sent, true)) co_return;
  if (responder.relay) {
    responder.relay->set(core::to_bytes(bytes));
    co_return;
  }
  // A peer that went away gets nothing; the error is of no use to anyone.
  co_await asio::async_write(*responder.socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::as_tuple(asio::use_awaitable));
}

bool authenticates(const HookSession& session, const ParsedHook& call, bool relayed) {
  // The terminal host checked the secret of the sessions it holds.
  if (session.relay_only) return relayed;
  // A session that is not relay-only needs the secret even when the call was relayed. The other
  // way round, a relay-only session refuses a direct connection whatever secret it brings. The
  // comparison takes constant time, so its duration does not tell how much of a guess matched.
  return call.head.secret && core::constant_time_equal(*call.head.secret, session.secret);
}

// A clock set before 1970 gives 0 instead of a negative time.
std::int64_t now_ms(const core::Clock& clock) { return std::max<std::int64_t>(0, clock.now_unix_ms()); }

// The user's own status line: a command's, whatever else it carries.
struct UserStatusLine {
  std::string type;
  std::string command;
};
constexpr auto kUserStatusLine = core::codec::record<UserStatusLine>(
    "struct UserStatusLine", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("type", &UserStatusLine::type), core::codec::field("command", &UserStatusLine::command));

}  // namespace

// Reads settings files, so callers run it on the blocking pool. There are three outcomes: a
// command that can be resolved, with its padding; a project that defines its own line; or, when
// resolving fails, what the user's settings.json says by itself. An empty result means nothing
// usable was found.
ConfiguredStatusLine find_configured_status_line(const fs::path& settings_folder,
                                                 const std::optional<fs::path>& launch_folder) {
  ConfiguredStatusLine found;
  auto line = meter::claude::resolve_builder_status_line(settings_folder, launch_folder);
  if (line) {
    if (const auto* command = std::get_if<meter::claude::StatusLineCommand>(&*line)) {
      found.user_command = command->command;
      found.padding = command->padding;
    } else {
      found.project_defines = true;
    }
    return found;
  }
  // A command of the user's that cannot run beside ours still leaves its
  // padding with ours; the launch refuses the command itself.
  auto user = meter::claude::read_status_line_key(settings_folder / "settings.json");
  if (!user) return found;
  auto own = kUserStatusLine.read(*user);
  if (!own || own->type != "command") return found;
  found.user_command = std::move(own->command);
  found.padding = meter::claude::status_line_padding(*user);
  return found;
}

// State is held by shared pointer so that a coroutine can keep it alive after the service object
// is gone.
struct TerminalNotificationHooks::Impl {
  struct State;
  std::shared_ptr<State> state;
};

// Lock order: semantic first, then table_mutex. The standard mutexes guard short stretches without
// a co_await, because a coroutine may resume on another thread and a blocked thread would stall
// other work. Sink, observer and listener are copied out under hooks_mutex and called after it is
// released.
struct TerminalNotificationHooks::Impl::State : std::enable_shared_from_this<State> {
  explicit State(HookServiceContext c) : context(std::move(c)) {}

  HookServiceContext context;

  mutable std::shared_mutex table_mutex;
  std::map<core::Uuid, HookSession> sessions;
  // One lock for the whole table, held from a change to a session until its events have reached
  // the sink. Without it two hooks could deliver their events in the wrong order.
  core::AsyncMutex semantic;

  std::mutex hooks_mutex;
  std::shared_ptr<AgentRunEventSink> sink;
  CodexRootCheck root_check;
  std::function<void(core::Uuid)> on_change;
  std::shared_ptr<ContinuityObserver> continuity;

  core::AsyncMutex start_lock;
  std::optional<std::uint16_t> port;  // written under start_lock, read under tasks_mutex
  std::mutex tasks_mutex;
  // Set once by shutdown and not cleared again; from then on no listener or connection starts.
  bool closed = false;
  core::TaskHandle accept_task;
  std::uint64_t next_connection = 0;
  std::map<std::uint64_t, core::TaskHandle> connections;

  // --- sessions ---------------------------------------------------------------

  std::optional<HookSession> find(core::Uuid id) const {
    std::shared_lock lock(table_mutex);
    auto found = sessions.find(id);
    if (found == sessions.end()) return std::nullopt;
    return found->second;
  }

  // Takes the session out of the table and removes its files; false when
  // there was none. Under the semantic lock.
  bool remove_session(core::Uuid id) {
    std::optional<HookSession> removed;
    {
      std::unique_lock lock(table_mutex);
      auto found = sessions.find(id);
      if (found == sessions.end()) return false;
      removed = std::move(found->second);
      sessions.erase(found);
    }
    // The files are removed after the table lock is gone, so a slow disk does not hold up other
    // sessions. Errors are ignored, since a file may already be missing.
    std::error_code ignored;
    if (removed->settings_file) fs::remove(*removed->settings_file, ignored);
    if (removed->header_file) fs::remove(*removed->header_file, ignored);
    return true;
  }

  // Delivers the events one after another. A refused event is logged and the next is still tried;
  // with no sink set they are dropped.
  asio::awaitable<void> ingest(std::vector<domain::AgentRunEvent> events) {
    std::shared_ptr<AgentRunEventSink> target;
    {
      std::lock_guard lock(hooks_mutex);
      target = sink;
    }
    if (!target) co_return;
    for (auto& event : events) {
      if (!co_await target->ingest(std::move(event))) core::log_warn("notification.terminal_hook_ingest_failed");
    }
  }

  // --- turn hooks -------------------------------------------------------------

  asio::awaitable<bool> root_accepted(const RootCheck& check, std::optional<core::Uuid>& remember) {
    if (std::holds_alternative<RootAccept>(check)) co_return true;
    if (std::holds_alternative<RootReject>(check)) co_return false;
    CodexRootCheck is_root;
    {
      std::lock_guard lock(hooks_mutex);
      is_root = root_check;
    }
    // With no check installed, an unknown Codex conversation is refused.
    if (!is_root) co_return false;
    const auto& needs = std::get<RootNeedsCheck>(check);
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    auto body = [is_root, needs] { return is_root(needs.expected_root, needs.conversation); };
    // The check runs on the blocking pool, away from the event loop. A pool failure counts as a
    // refusal, just like the answer no.
    auto checked = co_await core::run_blocking(context.blocking, std::move(body));
    if (!checked || !*checked) co_return false;
    remember = needs.conversation;
    co_return true;
  }

  // Works in two passes over the table: the first authenticates and gets the verdict, the second
  // applies the hook after the possibly slow root check. An authenticated body that is not JSON is
  // answered as accepted but changes no turn.
  asio::awaitable<void> handle_semantic(ParsedHook call, Responder& responder) {
    const core::Uuid id = call.head.session_id;
    std::optional<core::Json> payload;
    if (auto parsed = core::parse_json(call.body)) payload = std::move(*parsed);
    // Starts as a rejection, so a body that does not parse is not taken for a root hook.
    RootCheck check = RootReject{};
    {
      auto session = find(id);
      if (!session || !authenticates(*session, call, responder.relayed())) {
        co_await respond(responder, std::string(kHookNotFound));
        co_return;
      }
      if (payload) check = session->root_check(*payload);
    }
    std::optional<core::Uuid> remember;
    const bool accepted = payload && co_await root_accepted(check, remember);

    // Taken only after the root check, so that a slow disk does not block the hooks of other
    // sessions.
    auto semantic_guard = co_await semantic.lock();
    std::vector<domain::AgentRunEvent> events;
    std::optional<std::pair<ContinuityContext, ContinuityObservation>> observation;
    {
      std::unique_lock lock(table_mutex);
      auto found = sessions.find(id);
      // While the check ran, the session may have been forgotten, or prepared anew with another
      // secret. It is therefore looked up and authenticated again.
      if (found == sessions.end() || !authenticates(found->second, call, responder.relayed())) {
        // Both locks go before the reply, which may suspend on a slow peer.
        lock.unlock();
        semantic_guard.release();
        co_await respond(responder, std::string(kHookNotFound));
        co_return;
      }
      // Has to go to the table entry; the session of the first pass was only a copy.
      if (remember) found->second.remember_codex_root(*remember);
      if (payload) {
        // Taken before accept_root, so it sees the session as the previous hook left it. Both run
        // under the same lock, so no other hook comes between them.
        observation = found->second.continuity_observation(*payload, accepted);
        events = found->second.accept_root(*payload, accepted, now_ms(context.clock));
      }
    }
    if (observation) observe(*observation);
    // The caller gets its answer before the listener, the sink and the meter run, so the hook
    // command does not wait for them.
    co_await respond(responder, std::string(kHookAccepted));
    changed(id);
    if (!events.empty()) co_await ingest(std::move(events));
    // The meter reads what it needs of the hook (a Codex session log, a
    // Claude Code turn that ended before any status line).
    if (context.usage && payload) co_await context.usage->hook(id, std::move(*payload));
  }

  void observe(const std::pair<ContinuityContext, ContinuityObservation>& observation) {
    std::shared_ptr<ContinuityObserver> observer;
    {
      std::lock_guard lock(hooks_mutex);
      observer = continuity;
    }
    if (observer) observer->observe(observation.first, observation.second);
  }

  // The listener runs outside hooks_mutex and may therefore set hooks itself. Its caller still
  // holds the semantic lock, so it should return quickly.
  void changed(core::Uuid id) {
    std::function<void(core::Uuid)> listener;
    {
      std::lock_guard lock(hooks_mutex);
      listener = on_change;
    }
    if (listener) listener(id);
  }

  // --- status lines -----------------------------------------------------------

  asio::awaitable<void> handle_usage(ParsedHook call, Responder& responder) {
    // A status line changes neither the turn nor the table, so a copy of the session is enough and
    // the semantic lock is not needed.
    const core::Uuid id = call.head.session_id;
    auto session = find(id);
    // A pane of another agent, one without usage tracking and a wrong secret get the same answer
    // as an unknown session, so the caller cannot tell them apart.
    const bool eligible = session && session->label == kClaudeCodeLabel && session->usage &&
                          authenticates(*session, call, responder.relayed());
    if (!eligible) {
      co_await respond(responder, std::string(kHookNotFound));
      co_return;
    }
    // When our status line also runs the user's own command, the reply is built from the body that
    // came in; otherwise it is the plain acceptance.
    const std::string reply = session->status_chained ? hook_echo_reply(call.body) : std::string(kHookAccepted);
    co_await respond(responder, reply);
    // The meter is fed after the reply, so that drawing the status line does not wait for it.
    if (context.usage) context.usage->status_line(id, call.body);
  }

  asio::awaitable<void> dispatch(ParsedHook call, Responder& responder) {
    if (call.head.status_route) {
      co_await handle_usage(std::move(call), responder);
    } else {
      co_await handle_semantic(std::move(call), responder);
    }
  }

  // --- listener ---------------------------------------------------------------

  asio::awaitable<void> exchange(tcp::socket& socket, std::uint16_t port, Responder& responder) {
    std::vector<std::uint8_t> received;
    received.reserve(kReadBytes);
    std::array<std::uint8_t, kReadBytes> chunk{};
    for (;;) {
      auto [error, count] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // An end of stream counts as an error here. A call cut short therefore falls through to the
      // not-found reply below.
      if (error) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
      auto parsed = parse_hook_call(received, port);
      if (std::holds_alternative<pty::HookIncomplete>(parsed)) continue;
      auto* call = std::get_if<ParsedHook>(&parsed);
      // Bytes beyond the first call are refused too. With a call of 300 bytes and 310 received,
      // nothing is dispatched.
      if (call == nullptr || call->length != received.size()) break;
      co_await dispatch(std::move(*call), responder);
      co_return;
    }
    co_await respond(responder, std::string(kHookNotFound));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Lives in this frame, like the socket it points to, because exchange and what it calls hold
    // both by reference.
    Responder responder{&socket, nullptr};
    boost::system::error_code error;
    const auto local = socket.local_endpoint(error);
    if (error || !is_loopback(local.address())) {
      co_await respond(responder, std::string(kHookNotFound));
    } else {
      // Past the deadline the exchange is dropped where it stands, unanswered.
      co_await core::with_timeout(context.clock, context.request_deadline, exchange(socket, local.port(), responder));
    }
    // Errors are of no interest here: the peer may have closed the connection first.
    socket.shutdown(tcp::socket::shutdown_both, error);
    socket.close(error);
  }

  void forget_connection(std::uint64_t id) {
    std::lock_guard lock(tasks_mutex);
    // After shutdown has taken the map, a connection that ends finds no entry and has nothing to
    // do.
    auto found = connections.find(id);
    if (found == connections.end()) return;
    // The connection has ended: the cancel its handle sends on the way out
    // finds nothing to stop.
    connections.erase(found);
  }

  // The shared pointer keeps the State alive for as long as the connection runs. The destructor of
  // forget removes the entry on each way out, cancellation included, and runs before that pointer
  // is released.
  static asio::awaitable<void> owned_connection(std::shared_ptr<State> state, std::uint64_t id, tcp::socket socket) {
    struct Forget {
      State& state;
      std::uint64_t id;
      ~Forget() { state.forget_connection(id); }
    } forget{*state, id};
    co_await state->serve(std::move(socket));
  }

  void spawn_connection(tcp::socket socket) {
    // The lock is held across the spawn and the insertion. A connection that ends at once on
    // another thread waits in forget_connection until its entry exists; otherwise the entry would
    // stay and use up a place.
    std::lock_guard lock(tasks_mutex);
    if (closed || connections.size() >= kMaxHookConnections) return;  // the socket closes unanswered
    const std::uint64_t id = next_connection++;
    connections.emplace(id, core::spawn(context.executor, owned_connection(shared_from_this(), id, std::move(socket)),
                                        {.name = "agent-hook-connection", .on_failure = {}}));
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state, tcp::acceptor acceptor) {
    std::optional<std::chrono::milliseconds> pause;
    for (;;) {
      auto [error, socket] = co_await core::async_accept_cloexec(acceptor, asio::as_tuple(asio::use_awaitable));
      // Cancellation from shutdown arrives as this error and is the way the loop ends.
      if (error == asio::error::operation_aborted) co_return;
      if (error) {
        // Logged only for the first failure in a row, since pause is empty just then.
        if (!pause) core::log_warn("notification.terminal_hook_accept_failed", {{"error", error.message()}});
        pause = pause ? std::min(*pause * 2, kLongestAcceptPause) : kFirstAcceptPause;
        // Some failures, such as running out of file descriptors, last for a while. Without the
        // pause the loop would spin on them.
        co_await state->context.clock.sleep_for(*pause);
        continue;
      }
      // A success ends the row: the next failure is logged again and starts at 50 ms.
      pause.reset();
      boost::system::error_code peer_error;
      const auto peer = socket.remote_endpoint(peer_error);
      // No reply for a peer from elsewhere, nor for a process of another
      // local user: the hook scripts run as this user.
      if (peer_error || !is_loopback(peer.address()) || !core::serves_peer(socket.native_handle())) {
        socket.close(peer_error);
        continue;
      }
      state->spawn_connection(std::move(socket));
    }
  }

  asio::awaitable<std::expected<std::uint16_t, PlatformError>> start_listener() {
    // Two launches at the same time must not open two listeners: the second waits here and then
    // finds the port set.
    auto guard = co_await start_lock.lock();
    if (port) co_return *port;
    boost::system::error_code error;
    tcp::acceptor acceptor(context.executor);
    core::open_cloexec(acceptor, tcp::v4(), error);
    // Port 0 lets the system pick a free one. The bind is to the IPv4 loopback address, the same
    // one that prepare_provider writes into the hook URLs.
    if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    const auto local = error ? tcp::endpoint{} : acceptor.local_endpoint(error);
    // The port is still unset, so the next call tries again from the start.
    if (error) co_return std::unexpected(PlatformError::OperationFailed);
    std::lock_guard lock(tasks_mutex);
    // Checked under the mutex that shutdown takes. Either shutdown came first and nothing starts,
    // or it finds accept_task and cancels it.
    if (closed) co_return std::unexpected(PlatformError::Unavailable);
    port = local.port();
    accept_task = core::spawn(context.executor, accept_loop(shared_from_this(), std::move(acceptor)),
                              {.name = "agent-hook-listener", .on_failure = {}});
    co_return *port;
  }

  // Both the public call and the destructor lead here, so it may run twice. The handles are moved
  // out under the lock and cancelled after it, because a connection on its way out takes the same
  // mutex in forget_connection.
  void shutdown() {
    core::TaskHandle accepting;
    std::map<std::uint64_t, core::TaskHandle> serving;
    {
      std::lock_guard lock(tasks_mutex);
      closed = true;
      accepting = std::move(accept_task);
      serving.swap(connections);
    }
    accepting.cancel();
    for (auto& [id, task] : serving) task.cancel();
  }

  // --- preparation ------------------------------------------------------------

  // The pane's provider account: a managed one by its id (a Codex
  // account's home holds its session logs), otherwise the user's own home,
  // a Claude Code one as the launch gives it.
  bool register_usage(const HookPreparation& request) {
    // False means that the pane has no usage tracking, which is not an error: the hooks work
    // without it.
    if (!context.usage) return false;
    std::optional<core::Uuid> managed;
    std::optional<fs::path> home;
    // A Codex pane without an account registers with neither id nor home.
    if (request.engine == domain::AgentEngine::Codex) {
      if (request.codex_account) {
        managed = request.codex_account->account;
        home = request.codex_account->home;
      }
    } else if (request.engine == domain::AgentEngine::ClaudeCode) {
      const ClaudeLogin& login = request.login;
      if (login.kind == ClaudeLogin::Kind::ManagedAccount && login.account) {
        managed = login.account;
      } else if (login.kind == ClaudeLogin::Kind::Wsl && login.folder) {
        // A native login falls through all branches and registers with neither id nor home. A
        // managed login without an account, or a WSL one without a folder, ends in the refusal
        // below.
        home = login.folder;
      } else if (login.kind != ClaudeLogin::Kind::Native) {
        return false;
      }
    } else {
      return false;
    }
    return context.usage->register_pane(request.session, request.engine, managed, std::move(home));
  }

  std::optional<fs::path> claude_settings_folder(const ClaudeLogin& login) const {
    // The native folder is known only through the meter, so without one there is no answer. Other
    // logins bring their own folder, which may be empty.
    if (login.kind == ClaudeLogin::Kind::Native) {
      return context.usage ? std::optional<fs::path>(context.usage->claude_home()) : std::nullopt;
    }
    return login.folder;
  }
};

// --- the service ----------------------------------------------------------------

using State = TerminalNotificationHooks::Impl::State;

std::shared_ptr<TerminalNotificationHooks> TerminalNotificationHooks::create(HookServiceContext context) {
  auto impl = std::make_unique<Impl>();
  impl->state = std::make_shared<State>(std::move(context));
  return std::shared_ptr<TerminalNotificationHooks>(new TerminalNotificationHooks(std::move(impl)));
}

TerminalNotificationHooks::TerminalNotificationHooks(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The accept loop holds the State, and the State holds the loop's handle. Without the cancel here
// the two would keep each other alive and go on listening.
TerminalNotificationHooks::~TerminalNotificationHooks() { shutdown(); }

void TerminalNotificationHooks::shutdown() { impl_->state->shutdown(); }

void TerminalNotificationHooks::set_event_sink(std::shared_ptr<AgentRunEventSink> sink) {
  std::lock_guard lock(impl_->state->hooks_mutex);
  impl_->state->sink = std::move(sink);
}

void TerminalNotificationHooks::set_change_listener(std::function<void(core::Uuid)> listener) {
  std::lock_guard lock(impl_->state->hooks_mutex);
  impl_->state->on_change = std::move(listener);
}

void TerminalNotificationHooks::set_codex_root_check(CodexRootCheck check) {
  std::lock_guard lock(impl_->state->hooks_mutex);
  impl_->state->root_check = std::move(check);
}

asio::awaitable<std::expected<std::uint16_t, PlatformError>> TerminalNotificationHooks::listener_port() {
  // A local copy keeps the State alive if the service object goes away while this coroutine is
  // suspended.
  auto state = impl_->state;
  co_return co_await state->start_listener();
}

bool TerminalNotificationHooks::is_registered(core::Uuid session) const {
  return impl_->state->find(session).has_value();
}

void TerminalNotificationHooks::set_continuity_observer(std::shared_ptr<ContinuityObserver> observer) {
  std::lock_guard lock(impl_->state->hooks_mutex);
  impl_->state->continuity = std::move(observer);
}

asio::awaitable<void> TerminalNotificationHooks::track_continuity(core::Uuid session, ContinuityContext context) {
  {
    std::unique_lock lock(impl_->state->table_mutex);
    // An unknown session is ignored; no entry is created for it.
    if (auto found = impl_->state->sessions.find(session); found != impl_->state->sessions.end()) {
      found->second.continuity = std::move(context);
    }
  }
  co_return;
}

bool TerminalNotificationHooks::has_continuity(core::Uuid session) const {
  std::shared_lock lock(impl_->state->table_mutex);
  auto found = impl_->state->sessions.find(session);
  return found != impl_->state->sessions.end() && found->second.continuity.has_value();
}

// Switches what authenticates asks for: the secret while false, a relayed call while true. It
// applies to calls that look the session up from then on.
void TerminalNotificationHooks::set_relay_only(core::Uuid session, bool relay_only) {
  std::unique_lock lock(impl_->state->table_mutex);
  if (auto found = impl_->state->sessions.find(session); found != impl_->state->sessions.end()) {
    found->second.relay_only = relay_only;
  }
}

namespace {

// The loopback port the hooks call: the terminal host's relay when the pane
// has one, else our own listener.
asio::awaitable<std::expected<std::uint16_t, PlatformError>> hook_port(State& state, const HookPreparation& request) {
  // With a relay port our own listener is not started for this launch.
  if (request.relay_port) co_return *request.relay_port;
  co_return co_await state.start_listener();
}

// The secret goes into an owner-only file in the hardened folder; commands
// name only that file.
asio::awaitable<std::expected<fs::path, PlatformError>> write_secret_header(State& state,
                                                                            const HookPreparation& request,
                                                                            std::string secret) {
  const fs::path hooks_folder = state.context.hooks_folder;
  // Captures by reference are fine here: the coroutine's frame holds the values and stays
  // suspended until the pool is done.
  auto write_header = [&hooks_folder, &request, &secret]() -> std::expected<fs::path, PlatformError> {
    const auto folder = VZ_TRY(prepare_hooks_folder(hooks_folder));
    return write_hook_header(folder, request.session, secret);
  };
  auto header = co_await core::run_blocking(state.context.blocking, std::move(write_header));
  // Two layers of result: a failure of the pool becomes OperationFailed, while the error of the
  // write itself is passed on by the line below.
  if (!header) co_return std::unexpected(PlatformError::OperationFailed);
  co_return std::move(*header);
}

struct StatusLinePlan {
  std::optional<core::Json> line;
  bool chained = false;  // our status line also runs the user's own
};

// A project's own status line wins: the pane then has no usage line of ours.
asio::awaitable<std::expected<StatusLinePlan, PlatformError>> claude_status_line(State& state,
                                                                                 const HookPreparation& request,
                                                                                 const HookTarget& status,
                                                                                 HookCommandForm form) {
  // Needs a meter and a registered pane; write_claude_hooks sees to both. A plan without a line is
  // a valid result, which leaves the settings without a status line of ours.
  StatusLinePlan plan;
  auto folder = state.claude_settings_folder(request.login);
  if (!folder) {
    state.context.usage->mark_unavailable(request.session);
    co_return plan;
  }
  auto find = [&folder, &request] { return find_configured_status_line(*folder, request.launch_folder); };
  auto configured = co_await core::run_blocking(state.context.blocking, std::move(find));
  // A lookup that the pool could not run counts as nothing configured, so the pane still gets our
  // line.
  const ConfiguredStatusLine found = configured ? *configured : ConfiguredStatusLine{};
  if (found.project_defines) {
    state.context.usage->mark_unavailable(request.session);
    co_return plan;
  }
  // The InvalidRequest does not reach the caller. It only marks that there is nothing to chain, so
  // that chained turns false and the next step builds our line alone.
  auto line = found.user_command
                  ? status_line_command(status, found.user_command, form)
                  : std::expected<std::string, PlatformError>(std::unexpected(PlatformError::InvalidRequest));
  plan.chained = line.has_value();
  // Also covers a user command that cannot be chained: the pane then shows our line instead of
  // failing the launch.
  if (!line) line = status_line_command(status, std::nullopt, form);
  if (!line) co_return std::unexpected(line.error());
  // The user's padding stays with the status line even when their command
  // could not be chained.
  plan.line = json_status_line(*line, found.user_command ? found.padding : std::nullopt);
  co_return plan;
}

struct ClaudeHooks {
  PreparedHooks prepared;
  bool chained = false;
};

asio::awaitable<std::expected<ClaudeHooks, PlatformError>> write_claude_hooks(State& state,
                                                                              const HookPreparation& request,
                                                                              const HookTarget& status,
                                                                              std::string command, HookCommandForm form,
                                                                              bool registered) {
  // Stays empty without usage tracking; the settings file is then written with the turn hooks
  // alone.
  StatusLinePlan plan;
  if (state.context.usage && registered) {
    auto planning = claude_status_line(state, request, status, form);
    auto planned = co_await std::move(planning);
    if (!planned) co_return std::unexpected(planned.error());
    plan = std::move(*planned);
  }
  const fs::path hooks_folder = state.context.hooks_folder;
  auto write_settings = [&hooks_folder, &request, &command, &plan] {
    return write_claude_settings(hooks_folder, request.session, command, plan.line);
  };
  auto written = co_await core::run_blocking(state.context.blocking, std::move(write_settings));
  // The first test is for the pool, the second for the write itself.
  if (!written || !*written) {
    // prepare_provider has already registered the pane with the meter. A launch that fails here
    // must not leave it there.
    if (state.context.usage) state.context.usage->forget(request.session);
    co_return std::unexpected(written ? written->error() : PlatformError::OperationFailed);
  }
  ClaudeHooks hooks;
  hooks.chained = plan.chained;
  hooks.prepared.settings_file = (*written)->first;
  hooks.prepared.arguments = (*written)->second;
  co_return hooks;
}

HookSession prepared_session(const State& state, const HookPreparation& request, const PreparedHooks& prepared,
                             const fs::path& header_file, bool registered, bool chained) {
  // Only gathers values and touches neither table nor disk. It reads prepared.secret, which the
  // caller therefore has to fill in first.
  const bool codex = request.engine == domain::AgentEngine::Codex;
  HookSession session;
  session.secret = prepared.secret;
  session.label = codex ? kCodexLabel : kClaudeCodeLabel;
  session.target = domain::NotificationTarget{domain::AgentRunSource::CodeTerminal, request.pane};
  session.pane_id = request.pane;
  session.usage = registered;
  session.status_chained = chained;
  session.settings_file = prepared.settings_file;
  session.header_file = header_file;
  // False even when the launch goes through a relay port; set_relay_only is what changes it for a
  // session.
  session.relay_only = false;
  if (codex) {
    // Codex conversations must belong to the pane's Codex home.
    session.expected_root = request.codex_account ? request.codex_account->home : state.context.default_codex_home;
  }
  return session;
}

}  // namespace

// The steps go from harmless to lasting: the port, the secret and its validation, then the header
// file, the usage registration, the settings file and finally the table entry. A failure returns
// at once and undoes the header file once that exists.
asio::awaitable<std::expected<PreparedHooks, PlatformError>> TerminalNotificationHooks::prepare_provider(
    HookPreparation request) {
  auto state = impl_->state;
  const bool codex = request.engine == domain::AgentEngine::Codex;
  if (!codex && request.engine != domain::AgentEngine::ClaudeCode) {
    co_return std::unexpected(PlatformError::InvalidRequest);
  }
  // The awaitable gets a name before it is awaited, here and in the calls below, for the reason
  // given in root_accepted.
  auto finding_port = hook_port(*state, request);
  auto port = co_await std::move(finding_port);
  if (!port) co_return std::unexpected(port.error());
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  const std::string session_text = request.session.to_string();
  auto secret = launch_secret();
  if (!secret) co_return std::unexpected(secret.error());
  // Comes before anything is written, so a bad target leaves no file behind. The status line
  // target below differs from this one only in the /u/ of its path.
  if (auto valid = validate_hook_target(base + "/t/" + session_text, *secret); !valid) {
    co_return std::unexpected(valid.error());
  }
  auto writing_header = write_secret_header(*state, request, *secret);
  auto header = co_await std::move(writing_header);
  if (!header) co_return std::unexpected(header.error());
  const fs::path header_file = *header;
  // For failures after the header file exists. It holds the secret, and without a table entry no
  // later forget would find it.
  auto abandon = [&](PlatformError error) {
    std::error_code ignored;
    fs::remove(header_file, ignored);
    return std::unexpected(error);
  };
  const HookCommandForm form =
      request.login.kind == ClaudeLogin::Kind::Wsl ? HookCommandForm::Wsl : HookCommandForm::Native;
  auto command = hook_command(HookTarget{base + "/t/" + session_text, *secret, header_file}, form);
  if (!command) co_return abandon(command.error());
  // Comes after the command is built, so a failure there leaves no pane in the meter.
  const bool registered = state->register_usage(request);

  PreparedHooks prepared;
  bool chained = false;
  if (codex) {
    prepared.arguments = codex_flags(*command);
  } else {
    const HookTarget status{base + "/u/" + session_text, *secret, header_file};
    auto writing_settings = write_claude_hooks(*state, request, status, *command, form, registered);
    auto claude = co_await std::move(writing_settings);
    if (!claude) co_return abandon(claude.error());
    prepared = std::move(claude->prepared);
    chained = claude->chained;
  }
  // Must follow the branch above, which replaces prepared as a whole for Claude Code, and must
  // come before prepared_session, which copies the secret from it.
  prepared.secret = *secret;
  HookSession session = prepared_session(*state, request, prepared, header_file, registered, chained);
  {
    // A second preparation for the same terminal replaces the first whole:
    // its files already carry the new secret.
    std::unique_lock lock(state->table_mutex);
    state->sessions.insert_or_assign(request.session, std::move(session));
  }
  co_return prepared;
}

namespace {

// The entry at `path` when it is a regular file itself (a link does not count).
std::optional<fs::path> regular_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return path;
}

}  // namespace

asio::awaitable<void> TerminalNotificationHooks::readopt(core::Uuid id, core::Uuid pane, domain::AgentEngine engine,
                                                         std::optional<ClaudeLogin> claude_account,
                                                         std::optional<CodexAccountHome> codex_account,
                                                         std::optional<fs::path> root) {
  auto state = impl_->state;
  const bool codex = engine == domain::AgentEngine::Codex;
  // A session that is already tracked keeps its state and its secret. Nil ids are refused, as they
  // name no terminal or pane.
  if ((!codex && engine != domain::AgentEngine::ClaudeCode) || id.is_nil() || pane.is_nil() || is_registered(id)) {
    co_return;
  }
  HookPreparation request;
  request.login = claude_account.value_or(ClaudeLogin{});
  request.session = id;
  request.pane = pane;
  request.launch_folder = root;
  request.codex_account = codex_account;
  request.engine = engine;
  const bool registered = state->register_usage(request);

  // The secret is left unset, because authenticates does not look at it for a relay-only session.
  HookSession session;
  session.label = codex ? kCodexLabel : kClaudeCodeLabel;
  session.relay_only = true;  // the terminal host checks the per-launch secret
  session.usage = registered;
  session.target = domain::NotificationTarget{domain::AgentRunSource::CodeTerminal, pane};
  if (codex) {
    session.expected_root = codex_account ? codex_account->home : state->context.default_codex_home;
  } else {
    if (state->context.usage && registered) {
      auto folder = state->claude_settings_folder(request.login);
      if (!folder) {
        state->context.usage->mark_unavailable(id);
      } else {
        // Whether the running status line chains the user's command is not read from anywhere but
        // worked out again from the present settings, by the same rules as at launch.
        auto find = [&folder, &root] { return find_configured_status_line(*folder, root); };
        auto configured = co_await core::run_blocking(state->context.blocking, std::move(find));
        const ConfiguredStatusLine found = configured ? *configured : ConfiguredStatusLine{};
        if (found.project_defines) state->context.usage->mark_unavailable(id);
        const HookTarget placeholder{"http://127.0.0.1:1/u/" + id.to_string(), std::string(64, '0'), "/"};
        // Only whether the command can be chained counts here; the line that is built is thrown
        // away.
        session.status_chained = found.user_command && !found.project_defines &&
                                 status_line_command(placeholder, found.user_command, HookCommandForm::Native);
      }
    }
    std::error_code error;
    const fs::path folder = fs::canonical(state->context.hooks_folder, error);
    // The names follow the session id, so the files of the earlier run are found again and go when
    // the session is forgotten. A folder that does not resolve leaves both paths empty.
    if (!error) session.settings_file = regular_file(folder / (id.to_string() + ".json"));
  }
  std::error_code error;
  const fs::path folder = fs::canonical(state->context.hooks_folder, error);
  if (!error) session.header_file = regular_file(folder / (id.to_string() + ".hook-header"));
  std::unique_lock lock(state->table_mutex);
  // The check at the top was made before a possible wait on the pool. A session registered in the
  // meantime is kept, since try_emplace does not overwrite.
  state->sessions.try_emplace(id, std::move(session));
}

asio::awaitable<void> TerminalNotificationHooks::readopt(core::Uuid id, core::Uuid pane, domain::AgentEngine engine,
                                                         std::optional<agents::PaneAccount> account,
                                                         std::optional<fs::path> root) {
  // Only the account that fits the engine is filled in. With none, the other readopt uses a
  // default login, or the default Codex home.
  std::optional<ClaudeLogin> claude;
  std::optional<CodexAccountHome> codex;
  if (account && engine == domain::AgentEngine::ClaudeCode) {
    claude =
        ClaudeLogin{.kind = ClaudeLogin::Kind::ManagedAccount, .account = account->account, .folder = account->home};
  }
  if (account && engine == domain::AgentEngine::Codex) codex = CodexAccountHome{account->account, account->home};
  auto readopting = readopt(id, pane, engine, std::move(claude), std::move(codex), std::move(root));
  co_await std::move(readopting);
}

asio::awaitable<void> TerminalNotificationHooks::handle_retained(core::Bytes request, std::uint16_t host_port) {
  // The reply goes into a new SetOnce that nobody reads. It still has to be there, because a set
  // relay is what makes the call count as relayed, and a readopted session accepts nothing else.
  auto handling = handle(std::move(request), host_port, std::make_shared<core::SetOnce<core::Bytes>>());
  co_await std::move(handling);
}

asio::awaitable<std::expected<agents::AgentHookLaunch, PlatformError>> TerminalNotificationHooks::prepare_agent(
    agents::AgentHookRequest request) {
  // Translates the terminal manager's request into the form used here. Without a Claude account
  // the login keeps its default, and without a Codex account the default Codex home applies.
  HookPreparation preparation;
  if (request.claude_account) {
    preparation.login = ClaudeLogin{.kind = ClaudeLogin::Kind::ManagedAccount,
                                    .account = request.claude_account->account,
                                    .folder = request.claude_account->home};
  }
  preparation.session = request.session;
  preparation.pane = request.pane;
  preparation.launch_folder = std::move(request.launch_folder);
  if (request.codex_account) {
    preparation.codex_account = CodexAccountHome{request.codex_account->account, request.codex_account->home};
  }
  preparation.relay_port = request.relay_port;
  preparation.engine = request.engine;
  auto preparing = prepare_provider(std::move(preparation));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return agents::AgentHookLaunch{.arguments = std::move(prepared->arguments), .secret = std::move(prepared->secret)};
}

asio::awaitable<void> TerminalNotificationHooks::strip(core::Uuid id) {
  auto state = impl_->state;
  // Waits for a hook that is being handled, so its events are delivered before the session goes.
  auto guard = co_await state->semantic.lock();
  if (!state->remove_session(id)) co_return;
  // The pane's usage shows as unavailable rather than vanishing.
  if (state->context.usage) state->context.usage->mark_unavailable(id);
}

asio::awaitable<void> TerminalNotificationHooks::forget(core::Uuid id) {
  auto state = impl_->state;
  auto guard = co_await state->semantic.lock();
  // An unknown session ends here, so the meter is not asked to drop a pane that had no entry in
  // the table.
  if (!state->remove_session(id)) co_return;
  if (state->context.usage) state->context.usage->forget(id);
}

asio::awaitable<void> TerminalNotificationHooks::interrupted(core::Uuid id) {
  auto state = impl_->state;
  auto guard = co_await state->semantic.lock();
  std::vector<domain::AgentRunEvent> events;
  {
    std::unique_lock lock(state->table_mutex);
    auto found = state->sessions.find(id);
    if (found == state->sessions.end()) co_return;
    HookSession& session = found->second;
    // An idle session has nothing to cancel, so no event goes out.
    if (session.turn_id || session.started || session.attention_pending) {
      events = session.events(HookSignal::TurnStopped, 2, now_ms(state->context.clock));
    }
    // Set in either case: hooks that arrive late stay silent until the next prompt clears it. It
    // comes after the events call, which still works on the open turn.
    session.interrupted = true;
  }
  co_await state->ingest(std::move(events));
}

asio::awaitable<void> TerminalNotificationHooks::input_resolved(core::Uuid id) {
  auto state = impl_->state;
  auto session = state->find(id);
  // A quick way out on a copy, so the common case does not wait for the semantic lock.
  if (!session || !session->attention_pending) co_return;
  auto guard = co_await state->semantic.lock();
  std::vector<domain::AgentRunEvent> events;
  {
    std::unique_lock lock(state->table_mutex);
    // Looked up again, since the session may have been forgotten while this waited for the lock.
    auto found = state->sessions.find(id);
    if (found == state->sessions.end()) co_return;
    events = found->second.events(HookSignal::ToolsFinished, 0, now_ms(state->context.clock));
  }
  co_await state->ingest(std::move(events));
}

asio::awaitable<std::optional<agents::HookSnapshot>> TerminalNotificationHooks::snapshot(core::Uuid id) {
  auto state = impl_->state;
  // Works on a copy, so the table is not locked while the meter is asked. The turn and the usage
  // may therefore be from slightly different moments.
  auto session = state->find(id);
  if (!session) co_return std::nullopt;
  agents::HookSnapshot snapshot;
  snapshot.turn_started_at_unix_ms = session->started;
  snapshot.work_title = session->first_prompt;
  snapshot.waiting_for_input = session->attention_pending;
  if (state->context.usage) snapshot.usage = state->context.usage->pane_reading(id);
  co_return snapshot;
}

// The entry for calls that the terminal host relays as one block. The reply must be set, since
// there is no socket to write to instead.
asio::awaitable<void> TerminalNotificationHooks::handle(core::Bytes request, std::uint16_t port,
                                                        platform::HookReply reply) {
  auto state = impl_->state;
  Responder responder{nullptr, std::move(reply)};
  auto parsed = parse_hook_call(request, port);
  auto* call = std::get_if<ParsedHook>(&parsed);
  // No more bytes will follow, so an incomplete call is refused at once, unlike in exchange, which
  // would read on. Bytes left over after the call are refused as well.
  if (call == nullptr || call->length != request.size()) {
    co_await respond(responder, std::string(kHookNotFound));
    co_return;
  }
  co_await state->dispatch(std::move(*call), responder);
}

}  // namespace vz::agents
