#pragma once

// The one router of terminal host events to the application's host-backed
// terminals. Every terminal the application shows from the host has a
// route: the terminal's own output queue (the host connection fills it
// directly; there is no channel in between), a hand-back signal, an output
// counter and the generation of the host connection it belongs to.
//
//  - Output is offered to the terminal's queue without waiting. A queue
//    that holds the producer back (Full), or the host's word that this
//    client fell behind, turns the route to resyncing: output is dropped
//    until a fresh attach snapshot arrives, which is replayed behind a
//    screen reset.
//  - An exit is the last event of a route; while a replay is pending it is
//    held back and follows the replay.
//  - Relayed agent hook requests go to the installed hook handler and are
//    answered in time (see kHookAnswerLimit*), or with a 404.
//  - When a connection ends, its routes end (the application closed it) or
//    are returned for re-attachment on the next connection.
//
// Every operation returns at once; work that waits (a resync's attach, a
// hook) runs in a task of the router's own. Locks: `routes` and `ending`
// are never held together and never across a wait. Any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/client/host_client.hpp"
#include "libs/pty_host/output_queue.hpp"
#include "platform/terminals/hook_relay_handler.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"

namespace vz::terminals {

// The host stops waiting for a hook answer after 0.9 s ("/t/") or 1.8 s
// ("/u/"); an answer it no longer waits for is refused while the host has
// already kept the hook, so the router answers before that.
inline constexpr auto kHookAnswerLimitTerminal = std::chrono::milliseconds(800);
inline constexpr auto kHookAnswerLimitUser = std::chrono::milliseconds(1700);

// ESC[0m ESC[H ESC[2J ESC[3J: attributes, cursor home, clear screen and
// scrollback, before a replayed screen.
inline constexpr std::string_view kScreenResetPrefix = "\x1b[0m\x1b[H\x1b[2J\x1b[3J";
inline constexpr std::string_view kFallbackHookAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// How long the router may take to answer a relayed hook request.
std::chrono::milliseconds hook_answer_limit(core::ByteView raw_request);

struct RouteEnds {
  // The terminal's output queue; its reader closes it when the terminal goes.
  std::shared_ptr<pty::OutputQueue> output;
  platform::HandbackWatch handback;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  // Tasks run on `executor`; `clock` times hook answers and the terminals'
  // queues and must outlive the router.
  static std::shared_ptr<Router> create(boost::asio::any_io_executor executor, const core::Clock& clock,
                                        pty::OutputQueueLimits limits = {});
  ~Router();

  // A new route in the live state; nothing when the session has one.
  std::optional<RouteEnds> register_route(const core::Uuid& session, std::uint64_t generation);
  void unregister(const core::Uuid& session);
  bool has_routes() const;
  bool has_route(const core::Uuid& session) const;
  // The first handler stays for the life of the router.
  void install_hook_relay(std::shared_ptr<platform::HookRelayHandler> handler);

  // Takes one connection's events, as the client reads them, to their end;
  // nothing when the application closed the connection itself, else the
  // sessions to re-attach.
  boost::asio::awaitable<std::optional<std::vector<core::Uuid>>> pump(pty::HostClient client, std::uint64_t generation);

  void attached(const pty::Snapshot& snapshot);
  void output(const pty::HostClient& client, const core::Uuid& session, core::Bytes bytes);
  // Replays the session's screen from a fresh snapshot in place of the
  // output (its channel fell behind, or a view joins it again); true while
  // the session has a route, whose snapshot is then on its way.
  bool lag(const pty::HostClient& client, const core::Uuid& session);
  void exited(const core::Uuid& session, pty::TerminalExitStatus status);
  void mark_handed_back(const core::Uuid& session, std::optional<pty::TerminalExitStatus> agent_exit);
  void hook(const pty::HostClient& client, std::uint16_t port, std::uint64_t request_id, core::Bytes raw);
  void finish(const core::Uuid& session, pty::TerminalExitStatus status);
  std::optional<pty::TerminalExitStatus> take_pending_exit(const core::Uuid& session);
  // Points a route at a new connection and makes it wait for a snapshot;
  // false when the route is gone.
  bool rebind(const core::Uuid& session, std::uint64_t generation);

  void begin_close();
  void begin_close_ending(pty::TerminalExitStatus status);
  // Begins the close only while no route exists, in one step with that
  // check, so no route registered meanwhile is cut off silently.
  bool begin_close_if_idle();
  // A new connection was adopted: not closing, no ending status.
  void reset_for_connection();
  std::optional<std::vector<core::Uuid>> end_connection(std::uint64_t generation);

  // Cancels the router's background tasks (application shutdown).
  void shutdown();
  std::size_t background_tasks() const;

 private:
  struct Route {
    enum class State : std::uint8_t { Live, Resyncing };
    State state = State::Live;
    std::optional<pty::TerminalExitStatus> pending_exit;
    std::shared_ptr<pty::OutputQueue> sink;
    platform::HandbackWatch handback;
    std::uint64_t next_seq = 0;
    std::uint64_t generation = 0;
  };

  Router(boost::asio::any_io_executor executor, const core::Clock& clock, pty::OutputQueueLimits limits);

  // One event of a pumped connection, on the client's reading task.
  void route_event(const pty::HostClient& client, std::uint16_t port, pty::HostEvent event);
  // With `routes_mutex_` held.
  std::uint64_t take_seq(Route& route);
  void start_resync(Route& route, const pty::HostClient& client, const core::Uuid& session);
  // Removes a route (with `routes_mutex_` held) and forgets its floor on
  // its connection's client.
  void drop_route(std::map<core::Uuid, Route>::iterator it);

  boost::asio::awaitable<void> resync_task(pty::HostClient client, core::Uuid session,
                                           std::shared_ptr<pty::OutputQueue> sink);
  boost::asio::awaitable<void> hook_task(pty::HostClient client, std::shared_ptr<platform::HookRelayHandler> handler,
                                         std::uint64_t request_id, std::uint16_t port, core::Bytes raw);

  const core::Clock& clock_;
  const pty::OutputQueueLimits limits_;
  core::TaskSet tasks_;
  mutable std::mutex routes_mutex_;
  std::map<core::Uuid, Route> routes_;
  std::mutex ending_mutex_;
  std::optional<pty::TerminalExitStatus> ending_;
  std::atomic<bool> closing_{false};
  std::mutex handler_mutex_;
  std::shared_ptr<platform::HookRelayHandler> hook_handler_;
  // The client of each pumped connection, for the floors of ended routes.
  std::mutex connections_mutex_;
  std::map<std::uint64_t, pty::HostClient> connections_;
};

}  // namespace vz::terminals
