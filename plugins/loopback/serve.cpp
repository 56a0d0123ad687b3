#include "plugins/loopback/serve.hpp"

#include <memory>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/deadline.hpp"
#include "plugins/loopback/loopback.hpp"

namespace vz::plugins::loopback {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using Outcome = std::expected<Served, PluginError>;
using Socket = std::shared_ptr<tcp::socket>;

struct Event {
  enum class Kind : std::uint8_t { Accepted, AcceptFailed, Done };
  Kind kind = Kind::Done;
  Socket socket;
  Outcome outcome;
};

using Events = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// One connection more than the limit can be reporting while the wait
// takes the events of the others: room for all of them.
constexpr std::size_t kEventSlots = kConnectionsAtOnce + 2;

// The listener, the connections in flight and their events; owned by the
// wait and by every connection task, so a task that outlives the wait still
// finds what it uses. Touched only on the strand.
struct Wait {
  Wait(tcp::acceptor listener, asio::strand<asio::any_io_executor> strand, ConnectionHandler handler)
      : listener(std::move(listener)), strand(strand), events(strand, kEventSlots), handler(std::move(handler)) {}

  tcp::acceptor listener;
  asio::strand<asio::any_io_executor> strand;
  Events events;
  ConnectionHandler handler;
  std::set<Socket> live;
  ServeClaim claim;
  bool accepting = false;

  void close_all() {
    boost::system::error_code ignored;
    listener.close(ignored);
    for (const Socket& socket : live) socket->close(ignored);
    live.clear();
    events.close();
  }
};

void post(Wait& wait, Event event) {
  // Fails only once the wait has ended and closed the channel.
  (void)wait.events.try_send(boost::system::error_code{}, std::move(event));
}

void start_accept(const std::shared_ptr<Wait>& wait) {
  wait->accepting = true;
  wait->listener.async_accept(
      wait->strand, asio::bind_executor(wait->strand, [wait](boost::system::error_code error, tcp::socket socket) {
        if (error) return post(*wait, Event{Event::Kind::AcceptFailed, nullptr, {}});
        post(*wait, Event{Event::Kind::Accepted, std::make_shared<tcp::socket>(std::move(socket)), {}});
      }));
}

asio::awaitable<Outcome> handle(std::shared_ptr<Wait> wait, Socket socket) {
  co_return co_await wait->handler(*socket, wait->claim);
}

void admit(const std::shared_ptr<Wait>& wait, Socket socket) {
  wait->live.insert(socket);
  asio::co_spawn(wait->strand, handle(wait, socket),
                 asio::bind_executor(wait->strand, [wait, socket](std::exception_ptr failure, Outcome outcome) {
                   if (failure) outcome = Served::KeepWaiting;
                   post(*wait, Event{Event::Kind::Done, socket, std::move(outcome)});
                 }));
}

// What one event means: nothing while the wait goes on, else its end.
std::optional<std::expected<void, PluginError>> take(const std::shared_ptr<Wait>& wait, Event event) {
  switch (event.kind) {
    case Event::Kind::AcceptFailed:
      wait->accepting = false;
      return std::unexpected(PluginError::Unreachable);
    case Event::Kind::Accepted:
      wait->accepting = false;
      // Another user's connection takes no place among those served, and
      // gets no answer at all.
      if (admitted(*event.socket)) {
        admit(wait, std::move(event.socket));
      } else {
        boost::system::error_code ignored;
        event.socket->close(ignored);
      }
      return std::nullopt;
    case Event::Kind::Done:
      break;
  }
  if (wait->live.erase(event.socket) == 0) return std::nullopt;  // closed by the wait already
  boost::system::error_code ignored;
  event.socket->close(ignored);
  if (!event.outcome) return std::unexpected(event.outcome.error());
  if (*event.outcome == Served::Finished) return std::expected<void, PluginError>{};
  return std::nullopt;
}

asio::awaitable<std::expected<void, PluginError>> run(std::shared_ptr<Wait> wait) {
  for (;;) {
    if (!wait->accepting && wait->live.size() < kConnectionsAtOnce) start_accept(wait);
    auto [error, event] = co_await wait->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::unexpected(PluginError::Unreachable);
    if (auto ended = take(wait, std::move(event))) co_return std::move(*ended);
  }
}

// Carries the caller's cancellation to the wait on its strand while the
// wait runs, and drops it once the wait has ended. Asio's own forwarding into
// an operation on another executor posts a pointer to a signal that the
// caller frees as soon as it resumes, so a cancellation that arrives as the
// wait ends (a task cancelled twice, say) would reach freed memory.
struct Relay {
  asio::cancellation_signal signal;  // touched only on the wait's strand
  bool ended = false;
};

// Passes cancellation from the caller's slot (that of its next wait) to
// `relay`, until the caller resumes: Asio then clears the handler put here.
void forward_cancellation(asio::cancellation_slot slot, std::shared_ptr<Relay> relay,
                          asio::strand<asio::any_io_executor> strand) {
  if (!slot.is_connected()) return;
  slot.assign([relay = std::move(relay), strand](asio::cancellation_type type) {
    asio::post(strand, [relay, type] {
      if (!relay->ended) relay->signal.emit(type);
    });
  });
}

// Closes everything however the wait ends, its own cancellation included,
// and stops the relay before the wait's frames go.
struct CloseOnExit {
  std::shared_ptr<Wait> wait;
  std::shared_ptr<Relay> relay;
  ~CloseOnExit() {
    relay->ended = true;
    wait->close_all();
  }
};

asio::awaitable<std::expected<void, PluginError>> serve_on_strand(std::shared_ptr<Wait> wait,
                                                                  std::shared_ptr<Relay> relay,
                                                                  const core::Clock& clock,
                                                                  core::SteadyTime deadline) {
  const CloseOnExit closer{wait, std::move(relay)};
  auto outcome = co_await core::with_deadline(clock, deadline, run(wait));
  if (!outcome) co_return std::unexpected(PluginError::Cancelled);
  co_return std::move(*outcome);
}

}  // namespace

asio::awaitable<std::expected<void, PluginError>> serve(tcp::acceptor listener, const core::Clock& clock,
                                                        core::SteadyTime deadline, ConnectionHandler handler) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait = std::make_shared<Wait>(std::move(listener), strand, std::move(handler));
  auto relay = std::make_shared<Relay>();
  forward_cancellation((co_await asio::this_coro::cancellation_state).slot(), relay, strand);
  co_return co_await asio::co_spawn(strand, serve_on_strand(wait, relay, clock, deadline),
                                    asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable));
}

}  // namespace vz::plugins::loopback
