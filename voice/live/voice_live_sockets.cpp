/*
 * Runs each open socket as one coroutine task and keeps the map, id counter and generation through
 * which other tasks reach it. `run_socket` races the close cell against `pump`, and `pump` races a
 * reader against a relay that sleeps until some source is ready and then gives one source its
 * turn. Frames enter through `LiveSender::put` and leave in `outgoing_turn`; items read pass
 * through a one-slot channel to `take_in`. Ending travels by ownership: letting go of the last
 * sender, the receiver or the close sender closes a channel. The map lock is never held across a
 * `co_await`.
 */
#include "voice/live/voice_live_sockets.hpp"

#include <array>
#include <random>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "platform/desktop/front_end_channels.hpp"
#include "voice/live/voice_live_connection.hpp"

namespace vz::voice {

// --- the queue and the close cell ---

boost::asio::awaitable<LiveSender::Put> LiveSender::put(std::string frame, std::shared_ptr<const core::Clock> clock,
                                                        std::chrono::steady_clock::duration limit) const {
  // The coroutine holds its own share of the queue, so a wait for room outlasts this sender. It
  // does not copy `hold_`, so a waiting put does not keep the queue open.
  std::shared_ptr<LiveQueue> queue = queue_;
  std::optional<bool> sent = co_await core::with_timeout(*clock, limit, queue->send(std::move(frame)));
  if (!sent) co_return Put::Full;
  co_return *sent ? Put::Queued : Put::Gone;
}

LiveReceiver& LiveReceiver::operator=(LiveReceiver&& other) noexcept {
  // Replacing the pointer alone would leave puts waiting on the old queue with nobody to receive.
  // A moved-from receiver holds null and closes nothing.
  if (queue_) queue_->close();
  queue_ = std::move(other.queue_);
  return *this;
}

LiveReceiver::~LiveReceiver() {
  if (queue_) queue_->close();
}

// `hold_` points at nothing and exists for its deleter, which a shared_ptr runs even for a null
// pointer. The receiver gets no hold, so it cannot keep the queue from ending.
LiveQueueEnds LiveQueueEnds::make() {
  LiveQueueEnds ends;
  auto queue = std::make_shared<LiveQueue>(kLiveQueueFrames);
  ends.sender.queue_ = queue;
  // The senders' one hold: the queue ends when the last of them goes.
  ends.sender.hold_ = std::shared_ptr<const void>(nullptr, [queue](const void*) { queue->close(); });
  ends.receiver.queue_ = std::move(queue);
  return ends;
}

LiveCloseSender& LiveCloseSender::operator=(LiveCloseSender&& other) noexcept {
  if (cell_) cell_->close();
  cell_ = std::move(other.cell_);
  return *this;
}

LiveCloseSender::~LiveCloseSender() {
  if (cell_) cell_->close();
}

// Nobody takes the value out of the cell, so once set it stays fired, and setting it again changes
// nothing.
void LiveCloseSender::set() const {
  if (cell_) cell_->try_send(true);
}

// A closed cell counts as fired, so an entry destroyed without `set` still ends its socket. The
// observer must come from `LiveCloseCell::make`; a default one has no cell.
bool LiveCloseObserver::fired() const { return cell_->size() > 0 || cell_->is_closed(); }

boost::asio::awaitable<void> LiveCloseObserver::wait() const {
  auto cell = cell_;
  co_await cell->wait_ready();
}

LiveCloseCell LiveCloseCell::make() {
  LiveCloseCell made;
  made.sender.cell_ = std::make_shared<core::Channel<bool>>(1);
  made.observer.cell_ = made.sender.cell_;
  return made;
}

// --- the registry ---

VoiceLiveSockets::VoiceLiveSockets(boost::asio::any_io_executor executor, std::shared_ptr<const core::Clock> clock)
    : clock_(std::move(clock)), tasks_(std::move(executor)) {}

// A failed exchange reloads `free`, so zero is tested again before each try. With 2 free, two
// callers take it to 1 and 0 and a third gets nullopt; a blind subtraction at 0 would wrap around.
std::optional<LivePermit> VoiceLiveSockets::try_permit() {
  std::size_t free = free_->load();
  while (free > 0) {
    if (free_->compare_exchange_weak(free, free - 1)) return LivePermit(free_);
  }
  return std::nullopt;
}

std::expected<std::uint32_t, std::monostate> VoiceLiveSockets::insert(LiveSender outgoing, LiveCloseSender close,
                                                                      std::uint32_t noted) {
  std::lock_guard lock(map_->mutex);
  // The generation is compared under the same lock `close_all` holds to raise it. An insert thus
  // lands either before the sweep and is swept, or after it and is refused.
  if (map_->entries.size() >= kLiveSocketLimit || generation_.load() != noted) return std::unexpected(std::monostate{});
  const std::uint32_t id = next_id_.fetch_add(1) + 1;
  map_->entries.insert_or_assign(id, SocketEntry{.outgoing = std::move(outgoing), .close = std::move(close)});
  return id;
}

void VoiceLiveSockets::remove(std::uint32_t id) {
  // Declared outside the locked scope so that the cell is fired, and the entry's sender released,
  // only after the mutex is free.
  std::optional<SocketEntry> taken;
  {
    std::lock_guard lock(map_->mutex);
    auto found = map_->entries.find(id);
    if (found == map_->entries.end()) return;
    taken.emplace(std::move(found->second));
    map_->entries.erase(found);
  }
  taken->close.set();
}

std::optional<LiveSender> VoiceLiveSockets::sender(std::uint32_t id) const {
  std::lock_guard lock(map_->mutex);
  auto found = map_->entries.find(id);
  if (found == map_->entries.end()) return std::nullopt;
  // The copy shares the entry's hold, so the queue stays open after `remove` until this copy goes
  // too.
  return found->second.outgoing;
}

void VoiceLiveSockets::close_all() {
  std::map<std::uint32_t, SocketEntry> taken;
  {
    std::lock_guard lock(map_->mutex);
    // Raising the generation and emptying the map are one step under the lock; between two
    // separate locks a connect with the old generation could slip in.
    generation_.fetch_add(1);
    taken.swap(map_->entries);
  }
  for (auto& [id, entry] : taken) entry.close.set();
}

std::size_t VoiceLiveSockets::size() const {
  std::lock_guard lock(map_->mutex);
  return map_->entries.size();
}

boost::asio::awaitable<void> VoiceLiveSockets::stop() {
  close_all();
  auto stopping = tasks_.stop();
  co_await std::move(stopping);
}

// --- the socket task ---

namespace {

enum class Source : std::uint8_t { Outgoing, Incoming, Tick };

// The pump's state, shared by its reading and relaying sides (one strand).
struct Pump {
  std::shared_ptr<LiveConnection> connection;
  LiveReceiver outgoing;
  std::shared_ptr<platform::FrontEndChannel> events;
  std::shared_ptr<const core::Clock> clock;
  LiveCloseObserver close;
  // One slot holds the reader back: it cannot run far ahead of the relay when the front end or a
  // write is slow.
  core::Channel<LiveIncoming> incoming{1};
  core::Channel<bool> parked{1};  // never written: where the reader waits after the end
  core::SteadyTime last_seen;
  core::SteadyTime next_tick;
};

// With all three sources ready, each comes first in about one pass of three. A fixed order would
// let a queue that is always full starve the pings and the idle check.
std::array<Source, 3> shuffled() {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::array<Source, 3> order{Source::Outgoing, Source::Incoming, Source::Tick};
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

// Reads until the connection ends, handing each item over; then waits to
// be cancelled.
boost::asio::awaitable<void> read_into(std::shared_ptr<Pump> pump) {
  for (;;) {
    auto reading = pump->connection->read();
    LiveIncoming item = co_await std::move(reading);
    // Worked out before `item` is moved into the channel.
    const bool last = item.kind == LiveIncoming::Kind::Close || item.kind == LiveIncoming::Kind::Broken;
    auto handing = pump->incoming.send(std::move(item));
    const bool handed = co_await std::move(handing);
    if (!handed || last) break;
  }
  // Returning here would win the race in `pump` and give 1006 before the relay had taken the last
  // item, so a Close with 4000 would lose its code.
  co_await pump->parked.wait_ready();
}

// Drops the connection once `deadline` passes.
boost::asio::awaitable<void> drop_when_late(std::shared_ptr<Pump> pump, core::SteadyTime deadline) {
  const core::WaitEnd end = co_await pump->clock->wait_until(deadline);
  // A wait that ended for another reason, such as the write finishing first, must leave the
  // connection open.
  if (end == core::WaitEnd::Reached) pump->connection->drop();
}

// A write within the write limit; false when it failed or came late.
boost::asio::awaitable<bool> bounded(std::shared_ptr<Pump> pump, boost::asio::awaitable<bool> write) {
  const core::SteadyTime deadline = pump->clock->now_monotonic() + kLiveWriteLimit;
  auto outcome = co_await core::either(std::move(write), drop_when_late(pump, deadline));
  // Index 1 means the deadline came first; the test on the index keeps `std::get<0>` from throwing
  // then.
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

boost::asio::awaitable<void> woken(std::shared_ptr<Pump> pump) {
  // These waits only report readiness and take nothing, so an item whose wait loses the race is
  // still there for a later turn.
  auto first = core::either(pump->close.wait(), pump->outgoing.queue().wait_ready(), pump->incoming.wait_ready(),
                            pump->clock->wait_until(pump->next_tick));
  co_await std::move(first);
}

// What one incoming item does: the socket's code when it ends it.
std::optional<std::uint16_t> take_in(Pump& pump, LiveIncoming item) {
  pump.last_seen = pump.clock->now_monotonic();
  switch (item.kind) {
    case LiveIncoming::Kind::Text: {
      core::Json event = core::Json::object();
      event["kind"] = "message";
      event["data"] = std::move(item.data);
      if (!pump.events->send(event)) return live_code::kGoingAway;
      return std::nullopt;
    }
    case LiveIncoming::Kind::Binary:
      return live_code::kUnsupported;
    case LiveIncoming::Kind::Close:
      return item.close_code.value_or(live_code::kNoStatus);
    case LiveIncoming::Kind::Broken:
      break;
  }
  return live_code::kAbnormal;
}

// One source's turn: nullopt when it was not ready, else whether the pump
// goes on (0) or its code.
using Turn = std::optional<std::uint16_t>;
constexpr std::uint16_t kGoOn = 0;

boost::asio::awaitable<Turn> outgoing_turn(std::shared_ptr<Pump> pump) {
  LiveQueue& queue = pump->outgoing.queue();
  // Frames are taken before the closed state is looked at, so those queued when the last sender
  // went are still written, one per turn, ahead of the handshake.
  if (std::optional<std::string> frame = queue.try_recv()) {
    auto writing = bounded(pump, pump->connection->send(platform::WebSocketFrame::Text, std::move(*frame), std::nullopt));
    const bool written = co_await std::move(writing);
    co_return written ? kGoOn : live_code::kAbnormal;
  }
  if (!queue.is_closed()) co_return std::nullopt;
  // Every sender is gone: the closing handshake, whatever becomes of it.
  auto closing = bounded(pump, [](std::shared_ptr<LiveConnection> connection) -> boost::asio::awaitable<bool> {
    // The connection is a parameter, not a capture: the lambda is a temporary that is gone before
    // the coroutine first runs, while parameters live in the coroutine's frame.
    co_await connection->close_without_code();
    co_return true;
  }(pump->connection));
  co_await std::move(closing);
  co_return live_code::kNormal;
}

boost::asio::awaitable<Turn> tick_turn(std::shared_ptr<Pump> pump) {
  const core::SteadyTime now = pump->clock->now_monotonic();
  if (now < pump->next_tick) co_return std::nullopt;
  // Checked before pinging: with the last item at 0 s, the ticks at 20 s and 40 s ping and the one
  // at 60 s ends the socket.
  if (now - pump->last_seen >= kLiveIdleLimit) co_return live_code::kAbnormal;
  // Counted from now, not from the missed tick: a tick taken at 23 s puts the next at 43 s, with
  // no burst to catch up.
  pump->next_tick = now + kLivePingInterval;
  auto pinging = bounded(pump, pump->connection->send(platform::WebSocketFrame::Ping, {}, std::nullopt));
  const bool pinged = co_await std::move(pinging);
  co_return pinged ? kGoOn : live_code::kAbnormal;
}

boost::asio::awaitable<Turn> turn_of(std::shared_ptr<Pump> pump, Source source) {
  switch (source) {
    case Source::Outgoing: {
      auto turning = outgoing_turn(pump);
      co_return co_await std::move(turning);
    }
    case Source::Incoming: {
      std::optional<LiveIncoming> item = pump->incoming.try_recv();
      if (!item) co_return std::nullopt;
      // An item that ends nothing becomes `kGoOn`, since an empty turn would tell the relay that
      // this source was not ready.
      co_return take_in(*pump, std::move(*item)).value_or(kGoOn);
    }
    case Source::Tick:
      break;
  }
  auto ticking = tick_turn(pump);
  co_return co_await std::move(ticking);
}

boost::asio::awaitable<std::uint16_t> relay(std::shared_ptr<Pump> pump) {
  for (;;) {
    co_await woken(pump);
    // Looked at before any turn, so a fired cell wins over frames still queued.
    if (pump->close.fired()) co_return live_code::kNormal;
    for (Source source : shuffled()) {
      auto turning = turn_of(pump, source);
      Turn turn = co_await std::move(turning);
      if (!turn) continue;
      if (*turn != kGoOn) co_return *turn;
      // One turn per wake, so the close cell is checked again between any two frames.
      break;
    }
  }
}

// The relay, then the end of the connection, which also ends the read.
boost::asio::awaitable<std::uint16_t> relay_then_drop(std::shared_ptr<Pump> pump) {
  auto relaying = relay(pump);
  const std::uint16_t code = co_await std::move(relaying);
  pump->connection->drop();
  co_return code;
}

// The relay cannot see the cell while it awaits a write, which may take 60 s; this second watch
// drops the connection at once.
boost::asio::awaitable<void> closed_cell(LiveCloseObserver close, std::shared_ptr<LiveConnection> connection) {
  co_await close.wait();
  connection->drop();
}

boost::asio::awaitable<void> run_socket(LiveSocketParts parts, std::shared_ptr<VoiceLiveSockets::Map> map,
                                        std::shared_ptr<const core::Clock> clock) {
  std::shared_ptr<LiveConnection> connection = std::move(parts.connection);
  auto pumping = pump(connection, std::move(parts.outgoing), parts.events, clock, parts.close);
  auto outcome = co_await core::either(closed_cell(parts.close, connection), std::move(pumping));
  const std::uint16_t code = outcome.index() == 0 ? live_code::kNormal : std::get<1>(outcome);
  connection.reset();
  {
    std::lock_guard lock(map->mutex);
    // Does nothing when `remove` or `close_all` already took the entry. It comes before the event,
    // so whoever hears "closed" no longer finds the id.
    map->entries.erase(parts.id);
  }
  parts.events->send(core::Json{{"kind", "closed"}, {"code", code}});
  // The permit goes back as the parts go.
}

}  // namespace

boost::asio::awaitable<std::uint16_t> pump(std::shared_ptr<LiveConnection> connection, LiveReceiver outgoing,
                                           std::shared_ptr<platform::FrontEndChannel> events,
                                           std::shared_ptr<const core::Clock> clock, LiveCloseObserver close) {
  auto state = std::make_shared<Pump>();
  state->connection = std::move(connection);
  state->outgoing = std::move(outgoing);
  state->events = std::move(events);
  state->clock = std::move(clock);
  state->close = std::move(close);
  // Opening counts as a sign of life, so a service that never speaks gets the full idle limit.
  state->last_seen = state->clock->now_monotonic();
  state->next_tick = state->last_seen + kLivePingInterval;
  // Control frames renew `last_seen` without passing through `incoming`. Capturing `state` itself
  // would make a cycle from state to connection to handler and back.
  state->connection->on_control([raw = state.get()] { raw->last_seen = raw->clock->now_monotonic(); });
  auto outcome = co_await core::either(read_into(state), relay_then_drop(state));
  state->connection->on_control({});
  co_return outcome.index() == 1 ? std::get<1>(outcome) : live_code::kAbnormal;
}

void VoiceLiveSockets::start(LiveSocketParts parts) {
  // The task gets shares of the map and the clock, not `this`. `parts.id` must come from `insert`,
  // as the task erases that entry at its end.
  tasks_.start(run_socket(std::move(parts), map_, clock_), "voice.live_socket");
}

}  // namespace vz::voice
