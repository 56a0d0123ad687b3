/*
 * Carries events from a terminal host connection into one output queue per session. The pump
 * installs the event callback and waits for the disconnect, while route_event hands events to
 * their handlers. A full queue or a lag report turns a Live route to Resyncing, where output is
 * dropped until an Attached event brings a snapshot and makes the route Live again. A route
 * carries the generation of its connection, so the end of one connection leaves the routes of
 * another alone. Where routes_mutex_ is held together with connections_mutex_ or ending_mutex_, it
 * is taken first.
 */
#include "terminals/terminal_host/router.hpp"

#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/log.hpp"

namespace vz::terminals {

namespace asio = boost::asio;

namespace {

core::Bytes bytes_of(std::string_view text) {
  auto view = core::as_bytes(text);
  return core::Bytes(view.begin(), view.end());
}

pty::TerminalOutputEvent exit_event(std::uint64_t seq, pty::TerminalExitStatus status) {
  return pty::TerminalOutputEvent{seq, pty::TerminalOutputEvent::Exited{std::move(status)}};
}

// Runs the hook handler to its end and notes that it finished.
asio::awaitable<void> run_hook_handler(std::shared_ptr<platform::HookRelayHandler> handler, core::Bytes request,
                                       std::uint16_t port, platform::HookReply reply,
                                       std::shared_ptr<core::SetOnce<bool>> finished) {
  // The destructor sets the cell even when the handler throws or its coroutine is destroyed, so
  // hook_task does not sit out the whole limit for an answer that will not come.
  struct Finished {
    std::shared_ptr<core::SetOnce<bool>> cell;
    ~Finished() { cell->set(true); }
  } note{std::move(finished)};
  auto handling = handler->handle(std::move(request), port, std::move(reply));
  co_await std::move(handling);
}

// Notes when the handler has put its answer into the reply slot.
asio::awaitable<void> watch_answer(platform::HookReply reply, std::shared_ptr<core::SetOnce<bool>> settled) {
  auto answered = reply->wait();
  co_await std::move(answered);
  settled->set(true);
}

}  // namespace

// Picks the time limit from the start of the raw request. "POST /u/abc" has its space at index 4
// and "/u/" right after it, which gives the user limit; another path, a request without a space in
// its first 64 bytes or an empty one gets the terminal limit.
std::chrono::milliseconds hook_answer_limit(core::ByteView raw_request) {
  // The request line: method, one space, then the path.
  std::string_view text(reinterpret_cast<const char*>(raw_request.data()),
                        std::min<std::size_t>(raw_request.size(), 64));
  const auto space = text.find(' ');
  if (space != std::string_view::npos && text.substr(space + 1).starts_with("/u/")) return kHookAnswerLimitUser;
  return kHookAnswerLimitTerminal;
}

Router::Router(asio::any_io_executor executor, const core::Clock& clock, pty::OutputQueueLimits limits)
    : clock_(clock), limits_(limits), tasks_(std::move(executor)) {}

Router::~Router() { tasks_.cancel_all(); }

std::shared_ptr<Router> Router::create(asio::any_io_executor executor, const core::Clock& clock,
                                       pty::OutputQueueLimits limits) {
  return std::shared_ptr<Router>(new Router(std::move(executor), clock, limits));
}

// Call with routes_mutex_ held. With next_seq at 7 it returns 7 and leaves 8; at the largest value
// it stays there and repeats it, so numbers never wrap back to 0.
std::uint64_t Router::take_seq(Route& route) {
  const std::uint64_t seq = route.next_seq;
  if (route.next_seq != std::numeric_limits<std::uint64_t>::max()) ++route.next_seq;
  return seq;
}

// Call with routes_mutex_ held; the iterator is invalid afterwards. The session and generation are
// copied first because the erase destroys both, and the connection's floor for the session is
// dropped last. If that connection has already ended, there is no floor to drop.
void Router::drop_route(std::map<core::Uuid, Route>::iterator it) {
  const core::Uuid session = it->first;
  const std::uint64_t generation = it->second.generation;
  it->second.sink->close_sender();
  routes_.erase(it);
  std::lock_guard lock(connections_mutex_);
  if (auto connection = connections_.find(generation); connection != connections_.end()) {
    connection->second.drop_floor(session);
  }
}

// Returns nothing when the session already has a route, which stays as it was. The returned ends
// share the queue and the hand-back watch with the route, and are built before the route is moved
// into the map.
std::optional<RouteEnds> Router::register_route(const core::Uuid& session, std::uint64_t generation) {
  std::lock_guard lock(routes_mutex_);
  if (routes_.contains(session)) return std::nullopt;
  Route route;
  route.sink = pty::OutputQueue::create(clock_, limits_);
  route.handback = std::make_shared<core::Watch<std::optional<platform::HandbackReport>>>(std::nullopt);
  route.generation = generation;
  RouteEnds ends{route.sink, route.handback};
  routes_.emplace(session, std::move(route));
  return ends;
}

void Router::unregister(const core::Uuid& session) {
  std::lock_guard lock(routes_mutex_);
  if (auto it = routes_.find(session); it != routes_.end()) drop_route(it);
}

bool Router::has_route(const core::Uuid& session) const {
  std::lock_guard lock(routes_mutex_);
  return routes_.contains(session);
}

bool Router::has_routes() const {
  std::lock_guard lock(routes_mutex_);
  return !routes_.empty();
}

void Router::install_hook_relay(std::shared_ptr<platform::HookRelayHandler> handler) {
  std::lock_guard lock(handler_mutex_);
  if (hook_handler_) {
    core::log_warn("terminal_host.hook_relay_already_installed");
    return;
  }
  hook_handler_ = std::move(handler);
}

// Returns what end_connection decides: the sessions whose routes outlive this connection, or
// nothing when it was closed on purpose. The router must stay alive until this returns, since the
// callback holds it only weakly and the coroutine itself takes no share.
asio::awaitable<std::optional<std::vector<core::Uuid>>> Router::pump(pty::HostClient client,
                                                                     std::uint64_t generation) {
  {
    std::lock_guard lock(connections_mutex_);
    // Lets drop_route find the client by generation; end_connection removes the entry.
    connections_[generation] = client;
  }
  const std::uint16_t port = client.hook_port().value_or(0);
  auto ended = std::make_shared<core::SetOnce<bool>>();
  // The sink holds the client for the calls a route makes (a resync's
  // attach, a hook's answer); the client lets it go after the last event,
  // or when this pump stops.
  client.deliver_events([weak = weak_from_this(), client, port, ended](pty::HostEvent event) {
    if (std::holds_alternative<pty::DisconnectedEvent>(event.value)) {
      ended->set(true);
      return;
    }
    if (auto self = weak.lock()) self->route_event(client, port, std::move(event));
  });
  // Stops delivery on each way out of the coroutine, including an exception or cancellation during
  // the wait.
  struct StopEvents {
    pty::HostClient client;
    ~StopEvents() { client.stop_events(); }
  } stop{client};
  auto ending = ended->wait();
  co_await std::move(ending);
  co_return end_connection(generation);
}

// The event is taken by value so that handlers can move bytes and statuses out of it. Kinds
// without a branch here are ignored; the disconnect is handled in the pump's callback.
void Router::route_event(const pty::HostClient& client, std::uint16_t port, pty::HostEvent event) {
  std::visit(
      [&](auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, pty::AttachedEvent>) {
          attached(content.snapshot);
        } else if constexpr (std::is_same_v<T, pty::OutputEvent>) {
          output(client, content.session_id, std::move(content.bytes));
        } else if constexpr (std::is_same_v<T, pty::ExitedEvent>) {
          exited(content.session_id, std::move(content.status));
        } else if constexpr (std::is_same_v<T, pty::LagEvent>) {
          lag(client, content.session_id);
        } else if constexpr (std::is_same_v<T, pty::HandedBackEvent>) {
          mark_handed_back(content.session_id, std::move(content.agent_exit));
        } else if constexpr (std::is_same_v<T, pty::HookRequestEvent>) {
          hook(client, port, content.request_id, std::move(content.raw));
        }
      },
      event.value);
}

// Call with routes_mutex_ held. The state changes before the task starts, so from here on output
// is dropped and an exit is parked in pending_exit. An exit left from an earlier resync is cleared
// first.
void Router::start_resync(Route& route, const pty::HostClient& client, const core::Uuid& session) {
  route.state = Route::State::Resyncing;
  route.pending_exit.reset();
  tasks_.start(resync_task(client, session, route.sink), "terminal_host.resync");
}

void Router::output(const pty::HostClient& client, const core::Uuid& session, core::Bytes bytes) {
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.find(session);
  // Output for a route that is not Live can be dropped, because the snapshot that ends the resync
  // replaces the screen.
  if (it == routes_.end() || it->second.state != Route::State::Live) return;
  Route& route = it->second;
  // Only read here and taken once the queue accepts the event, so a refusal leaves no gap: if 5 is
  // refused as Full, the replay in attached goes out as 5.
  const std::uint64_t seq = route.next_seq;
  switch (route.sink->offer(pty::TerminalOutputEvent{seq, pty::TerminalOutputEvent::Output{std::move(bytes)}})) {
    case pty::OutputQueue::Offer::Sent:
      take_seq(route);
      return;
    case pty::OutputQueue::Offer::Closed:
      drop_route(it);
      return;
    case pty::OutputQueue::Offer::Full:
      start_resync(route, client, session);
      return;
  }
}

// Tells whether the session has a route. A route that is already Resyncing gets no second task.
bool Router::lag(const pty::HostClient& client, const core::Uuid& session) {
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.find(session);
  if (it == routes_.end()) return false;
  if (it->second.state == Route::State::Live) start_resync(it->second, client, session);
  return true;
}

asio::awaitable<void> Router::resync_task(pty::HostClient client, core::Uuid session,
                                          std::shared_ptr<pty::OutputQueue> sink) {
  auto self = shared_from_this();
  // A task may start on the starting thread before `start` returns; the
  // route's lock is held there, and this task may take it.
  co_await asio::post(tasks_.executor(), asio::use_awaitable);
  // Only once the terminal has taken something is a replay worth its cost.
  if (!co_await sink->wait_for_room()) {
    // The queue will take nothing more, so the route goes without an exit event.
    unregister(session);
    co_return;
  }
  // The Attached event the client queues completes the resync in the pump.
  auto attaching = client.attach(session, false);
  auto snapshot = co_await std::move(attaching);
  if (snapshot) co_return;
  // The attach failed, so no snapshot will follow and the terminal is ended here, with the exit
  // that came in during the resync or else a default status. The parked exit is taken before
  // finish runs, as both lock routes_mutex_.
  finish(session, take_pending_exit(session).value_or(pty::TerminalExitStatus{}));
}

// Completes a resync: the route turns Live and the screen goes out as one replay event, with the
// reset prefix in front of it. A snapshot for an unknown or already Live route is ignored, so it
// cannot repeat a screen.
void Router::attached(const pty::Snapshot& snapshot) {
  std::optional<pty::TerminalExitStatus> pending;
  {
    std::lock_guard lock(routes_mutex_);
    auto it = routes_.find(snapshot.session_id);
    if (it == routes_.end() || it->second.state == Route::State::Live) return;
    Route& route = it->second;
    pending = std::exchange(route.pending_exit, std::nullopt);
    route.state = Route::State::Live;
    core::Bytes replay = bytes_of(kScreenResetPrefix);
    replay.insert(replay.end(), snapshot.screen.begin(), snapshot.screen.end());
    route.sink->push(
        pty::TerminalOutputEvent{take_seq(route), pty::TerminalOutputEvent::Output{std::move(replay), true}});
  }
  // Runs after the lock is released, because finish takes it again. The replay is already queued,
  // so the exit follows it: replay 5, then exit 6. A parked exit wins over the one in the
  // snapshot.
  if (pending) {
    finish(snapshot.session_id, std::move(*pending));
  } else if (!snapshot.alive) {
    finish(snapshot.session_id, snapshot.exit.value_or(pty::TerminalExitStatus{}));
  }
}

void Router::exited(const core::Uuid& session, pty::TerminalExitStatus status) {
  // While the connection closes with an ending of its own (a restart ends
  // every terminal as terminated), the host's report of a terminal it was
  // just told to kill says the same.
  if (closing_) {
    std::lock_guard lock(ending_mutex_);
    if (ending_) status = *ending_;
  }
  {
    std::lock_guard lock(routes_mutex_);
    auto it = routes_.find(session);
    if (it == routes_.end()) return;
    if (it->second.state == Route::State::Resyncing) {
      // An exit sent now would come before the replay and close the queue, so it waits for
      // attached or a failed attach to deliver it.
      it->second.pending_exit = std::move(status);
      return;
    }
  }
  finish(session, std::move(status));
}

// Queues the exit, then drops the route, in that order because drop_route closes the queue. A
// second call for the same session finds no route and does nothing.
void Router::finish(const core::Uuid& session, pty::TerminalExitStatus status) {
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.find(session);
  if (it == routes_.end()) return;
  it->second.sink->push(exit_event(take_seq(it->second), std::move(status)));
  drop_route(it);
}

std::optional<pty::TerminalExitStatus> Router::take_pending_exit(const core::Uuid& session) {
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.find(session);
  if (it == routes_.end() || it->second.state != Route::State::Resyncing) return std::nullopt;
  // The exchange empties the slot, so a parked exit is handed out once.
  return std::exchange(it->second.pending_exit, std::nullopt);
}

void Router::mark_handed_back(const core::Uuid& session, std::optional<pty::TerminalExitStatus> agent_exit) {
  platform::HandbackWatch handback;
  {
    std::lock_guard lock(routes_mutex_);
    auto it = routes_.find(session);
    if (it == routes_.end()) return;
    // The shared pointer keeps the watch alive if the route is dropped after the lock is released.
    handback = it->second.handback;
  }
  // The first hand-back stays.
  if (handback->get()) return;
  handback->set(platform::HandbackReport{std::move(agent_exit)});
}

// Moves a route to another connection. A Live route becomes Resyncing, so output is held off until
// an Attached event arrives; this starts no attach itself. A route already Resyncing keeps its
// parked exit. Returns false for an unknown session.
bool Router::rebind(const core::Uuid& session, std::uint64_t generation) {
  std::lock_guard lock(routes_mutex_);
  auto it = routes_.find(session);
  if (it == routes_.end()) return false;
  it->second.generation = generation;
  if (it->second.state == Route::State::Live) {
    it->second.state = Route::State::Resyncing;
    it->second.pending_exit.reset();
  }
  return true;
}

void Router::hook(const pty::HostClient& client, std::uint16_t port, std::uint64_t request_id, core::Bytes raw) {
  std::shared_ptr<platform::HookRelayHandler> handler;
  {
    std::lock_guard lock(handler_mutex_);
    // Copied out so that the handler does not run under the lock. With no handler installed the
    // task still starts and sends the fallback answer.
    handler = hook_handler_;
  }
  tasks_.start(hook_task(client, std::move(handler), request_id, port, std::move(raw)), "terminal_host.hook");
}

asio::awaitable<void> Router::hook_task(pty::HostClient client, std::shared_ptr<platform::HookRelayHandler> handler,
                                        std::uint64_t request_id, std::uint16_t port, core::Bytes raw) {
  auto self = shared_from_this();
  // Stays the answer when there is no handler, when the handler finishes without replying, or when
  // the limit passes first.
  core::Bytes answer = bytes_of(kFallbackHookAnswer);
  if (handler) {
    auto reply = std::make_shared<core::SetOnce<core::Bytes>>();
    const auto limit = hook_answer_limit(raw);
    // Set when the handler answers or finishes without an answer.
    auto settled = std::make_shared<core::SetOnce<bool>>();
    // The handler runs to its end on its own; a late answer is dropped.
    tasks_.start(run_hook_handler(handler, raw, port, reply, settled), "terminal_host.hook_handler");
    core::TaskHandle watcher = core::spawn(tasks_.executor(), watch_answer(reply, settled));
    auto settling = settled->wait();
    auto waiting = core::with_timeout(clock_, limit, std::move(settling));
    co_await std::move(waiting);
    // Without this the watcher could go on waiting for a reply that the handler never gives.
    watcher.cancel();
    if (auto bytes = reply->get()) answer = std::move(*bytes);
  }
  auto replying = client.call(pty::Call{pty::HookReplyCall{{request_id, std::move(answer)}}});
  auto sent = co_await std::move(replying);
  if (!sent || sent->kind() != pty::ReplyKind::Ack) {
    core::log_debug("terminal_host.hook_reply_failed");
  }
}

// Starts a close without a status of its own, so end_connection closes the queues without an exit
// event. The ending is settled before closing_ goes up, because exited and end_connection read
// closing_ first and ending_ after.
void Router::begin_close() {
  {
    std::lock_guard lock(ending_mutex_);
    ending_.reset();
  }
  closing_ = true;
}

// Starts a close in which end_connection sends this status to the routes that are left, and exited
// puts it in place of the status the host reports.
void Router::begin_close_ending(pty::TerminalExitStatus status) {
  {
    std::lock_guard lock(ending_mutex_);
    ending_ = std::move(status);
  }
  closing_ = true;
}

bool Router::begin_close_if_idle() {
  // Held across the check and begin_close, so no route can be registered between them.
  std::lock_guard lock(routes_mutex_);
  if (!routes_.empty()) return false;
  begin_close();
  return true;
}

// Undoes a begun close. If closing_ stayed set, the next disconnect would drop its routes rather
// than keep them for a resync.
void Router::reset_for_connection() {
  {
    std::lock_guard lock(ending_mutex_);
    ending_.reset();
  }
  closing_ = false;
}

// Ends the routes of this generation when closing, and otherwise keeps them as Resyncing for
// rebind and returns their sessions. With routes of generations 3 and 4, ending 3 leaves those of
// 4 as they are.
std::optional<std::vector<core::Uuid>> Router::end_connection(std::uint64_t generation) {
  // Read once, so a change during the loop cannot end some routes and keep others.
  const bool closing = closing_;
  std::vector<core::Uuid> ids;
  std::vector<std::pair<std::shared_ptr<pty::OutputQueue>, std::uint64_t>> ended;
  {
    std::lock_guard lock(routes_mutex_);
    for (auto it = routes_.begin(); it != routes_.end();) {
      // Taken before the erase, which invalidates the current iterator.
      auto next = std::next(it);
      if (it->second.generation == generation) {
        ids.push_back(it->first);
        if (closing) {
          // The queue and its next number are kept aside, so the exit can be sent after the route
          // is gone and routes_mutex_ is released.
          ended.emplace_back(it->second.sink, it->second.next_seq);
          routes_.erase(it);
        } else if (it->second.state == Route::State::Live) {
          it->second.state = Route::State::Resyncing;
          it->second.pending_exit.reset();
        }
      }
      it = next;
    }
  }
  {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(generation);
  }
  if (!closing) return ids;
  std::lock_guard lock(ending_mutex_);
  for (auto& [sink, seq] : ended) {
    if (ending_) sink->push(exit_event(seq, *ending_));
    sink->close_sender();
  }
  return std::nullopt;
}

// Running resync and hook tasks hold a share of the router, which keeps its destructor from
// running; cancelling them here does not depend on it.
void Router::shutdown() { tasks_.cancel_all(); }

std::size_t Router::background_tasks() const { return tasks_.running(); }

}  // namespace vz::terminals
