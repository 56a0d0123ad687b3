#pragma once

// The output channel of one routed terminal: 256 events between the event
// router and the terminal that shows them. The router offers output without
// ever waiting (a full channel means the terminal fell behind); replays and
// exits that must not be lost go to a backlog behind the channel instead,
// which the terminal's own reads move forward in arrival order, so an exit
// never overtakes the replay before it.
//
// The router's side closes with `close_sender`: the terminal drains what is
// queued and backlogged, then sees the end. The terminal's side closes when
// its receiver goes away: every later offer sees Closed and the backlog is
// dropped. Any thread; waits resume on the waiter's executor.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "libs/core/channel.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::terminals {

inline constexpr std::size_t kRouteChannelEvents = 256;

// The terminal's end of a route's channel.
class RouteReceiver final : public pty::TerminalOutputReceiver {
 public:
  struct State;
  explicit RouteReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Closes the channel for the router.
  ~RouteReceiver() override;

  boost::asio::awaitable<std::optional<pty::TerminalOutputEvent>> recv() override;
  std::optional<pty::TerminalOutputEvent> try_recv();
  // Nothing queued and the router's side closed.
  bool ended() const;

 private:
  std::shared_ptr<State> state_;
};

class RouteChannel : public std::enable_shared_from_this<RouteChannel> {
 public:
  static std::shared_ptr<RouteChannel> create(std::size_t capacity = kRouteChannelEvents);
  ~RouteChannel();

  // Without waiting: Full while the channel is full or a backlog waits.
  core::TrySend try_send(pty::TerminalOutputEvent event);
  // Sends now when there is room, else behind the backlog; dropped only when
  // the receiver is gone.
  void send_eventually(pty::TerminalOutputEvent event);
  // Waits until one more event would fit at once: true, or false when
  // either side closed first.
  boost::asio::awaitable<bool> wait_for_room();

  void close_sender();
  bool receiver_closed() const;
  std::size_t queued() const;

  // The terminal's end; one per channel.
  std::unique_ptr<RouteReceiver> receiver();

 private:
  explicit RouteChannel(std::size_t capacity);
  std::shared_ptr<RouteReceiver::State> state_;
};

}  // namespace vz::terminals
