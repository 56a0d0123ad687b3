#include "plugins/loopback/serve.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/async/cloexec_sockets.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/task_set.hpp"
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

// The listener, the connections in flight, their tasks and their events;
// owned by the wait and by every connection task, so a task that outlives
// the wait still finds what it uses. Touched only on the strand.
struct Wait {
  Wait(tcp::acceptor listener, asio::strand<asio::any_io_executor> strand, ConnectionHandler handler)
      : listener(std::move(listener)),
        strand(strand),
        events(strand, kEventSlots),
        handler(std::move(handler)),
        connections(strand) {}

  tcp::acceptor listener;
  asio::strand<asio::any_io_executor> strand;
  Events events;
  ConnectionHandler handler;
  std::set<Socket> live;
  ServeClaim claim;
  bool accepting = false;
  core::TaskSet connections;  // their tasks run on strands of `strand`

  void close_all() {
    boost::system::error_code ignored;
    listener.close(ignored);
    for (const Socket& socket : live) socket->close(ignored);
    live.clear();
    events.close();
    connections.cancel_all();
  }
};

void post(Wait& wait, Event event) {
  // Fails only once the wait has ended and closed the channel.
  (void)wait.events.try_send(boost::system::error_code{}, std::move(event));
}

void start_accept(const std::shared_ptr<Wait>& wait) {
  wait->accepting = true;
  core::async_accept_cloexec(
      wait->listener, wait->strand,
      asio::bind_executor(wait->strand, [wait](boost::system::error_code error, tcp::socket socket) {
        if (error) return post(*wait, Event{Event::Kind::AcceptFailed, nullptr, {}});
        post(*wait, Event{Event::Kind::Accepted, std::make_shared<tcp::socket>(std::move(socket)), {}});
      }));
}

// One connection handled, its end reported to the wait however it came.
asio::awaitable<void> handle(std::shared_ptr<Wait> wait, Socket socket) {
  Outcome outcome = Served::KeepWaiting;
  try {
    auto handling = wait->handler(*socket, wait->claim);
    outcome = co_await std::move(handling);
  } catch (...) {
    outcome = Served::KeepWaiting;
  }
  post(*wait, Event{Event::Kind::Done, socket, std::move(outcome)});
}

void admit(const std::shared_ptr<Wait>& wait, Socket socket) {
  wait->live.insert(socket);
  wait->connections.start(handle(wait, socket), "plugins.loopback_connection");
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

// Closes everything however the wait ends, its own cancellation included.
struct CloseOnExit {
  std::shared_ptr<Wait> wait;
  ~CloseOnExit() { wait->close_all(); }
};

using WaitOutcome = std::expected<void, PluginError>;

// How the wait ended: its outcome, or the exception other than its
// cancellation that ended it (given to the caller).
struct WaitEnd {
  std::optional<WaitOutcome> outcome;
  std::exception_ptr failure;
};

// The wait as a task on the wait's strand; its outcome goes to `out`.
asio::awaitable<void> serve_on_strand(std::shared_ptr<Wait> wait, std::shared_ptr<WaitEnd> out,
                                      const core::Clock& clock, core::SteadyTime deadline) {
  const CloseOnExit closer{wait};
  auto waiting = core::with_deadline(clock, deadline, run(wait));
  auto outcome = co_await std::move(waiting);
  out->outcome = outcome ? std::move(*outcome) : WaitOutcome(std::unexpected(PluginError::Cancelled));
}

}  // namespace

asio::awaitable<std::expected<void, PluginError>> serve(tcp::acceptor listener, const core::Clock& clock,
                                                        core::SteadyTime deadline, ConnectionHandler handler) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait = std::make_shared<Wait>(std::move(listener), strand, std::move(handler));
  auto out = std::make_shared<WaitEnd>();
  // The handle carries a cancellation of the caller to the wait on its
  // strand; the caller goes on only once the wait has closed everything.
  core::TaskHandle serving =
      core::spawn(strand, serve_on_strand(wait, out, clock, deadline),
                  {.name = "plugins.serve", .on_failure = [out](std::exception_ptr error) { out->failure = error; }});
  bool cut = false;
  try {
    auto joining = serving.join();
    (void)co_await std::move(joining);
  } catch (const boost::system::system_error&) {
    cut = true;
  }
  if (cut) {
    serving.cancel();
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto joining = serving.join();
    (void)co_await std::move(joining);
  }
  if (out->failure) std::rethrow_exception(out->failure);
  if (cut) throw boost::system::system_error(asio::error::operation_aborted);
  if (!out->outcome) co_return std::unexpected(PluginError::Cancelled);
  co_return std::move(*out->outcome);
}

}  // namespace vz::plugins::loopback
