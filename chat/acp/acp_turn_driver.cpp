#include "chat/acp/acp_turn_driver.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/chat/chat_event_batcher.hpp"
#include "domain/chat/chat_live_run.hpp"

namespace vz::chat {
namespace {

using domain::ChatEngineEvent;
using domain::ChatEngineEvents;

enum class DriverInput : std::uint8_t { Item, Deadline, Tick };

// What the watchdog sees of a batch: everything but the synthetic event
// that names the agent's session, which the agent did not produce.
std::vector<ChatEngineEvent> agent_activity(const ChatEngineEvents& events) {
  std::vector<ChatEngineEvent> seen;
  for (const auto& event : events) {
    if (event.get_if<ChatEngineEvent::ResumeCursor>() == nullptr) seen.push_back(event);
  }
  return seen;
}

// When the turn stalls, or none while a tool call or an approval is open.
std::optional<core::SteadyTime> stall_deadline(const domain::TurnWatchdog& watchdog, core::SteadyTime start,
                                               const AcpTurnLimits& limits) {
  if (!watchdog.open_tool_items().empty() || !watchdog.open_approvals().empty()) return std::nullopt;
  if (auto last = watchdog.last_activity()) return *last + limits.silence;
  return start + limits.first_activity;
}

}  // namespace

boost::asio::awaitable<AcpTurnOutcome> drive_acp_turn(std::shared_ptr<acp::AcpTurnChannel> items, AcpEventSink sink,
                                                      const core::Clock& clock, AcpTurnLimits limits) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Outcome = AcpTurnOutcome;
  domain::TurnWatchdog watchdog;
  domain::ChatEventBatcher batcher;
  const core::SteadyTime start = clock.now_monotonic();
  core::SteadyTime next_tick = start;
  std::minstd_rand random(std::random_device{}());
  std::array<DriverInput, 3> order = {DriverInput::Item, DriverInput::Deadline, DriverInput::Tick};

  for (;;) {
    const core::SteadyTime now = clock.now_monotonic();
    const std::optional<core::SteadyTime> deadline = stall_deadline(watchdog, start, limits);
    const bool ticking = !batcher.pending_events().empty();
    // Several inputs ready at once: the one looked at first is chosen at
    // random, so none starves another.
    std::shuffle(order.begin(), order.end(), random);
    std::optional<DriverInput> ready;
    for (DriverInput input : order) {
      if ((input == DriverInput::Item && (items->has_item() || items->ended())) ||
          (input == DriverInput::Deadline && deadline && now >= *deadline) ||
          (input == DriverInput::Tick && ticking && now >= next_tick)) {
        ready = input;
        break;
      }
    }
    if (!ready) {
      // Only the inputs that can fire are waited for; the losers' waits end.
      // Named awaitables: g++ 12 may destroy temporaries of a co_await
      // expression twice.
      auto item_ready = items->ready();
      if (deadline && ticking) {
        auto stall = clock.sleep_until(*deadline);
        auto tick = clock.sleep_until(next_tick);
        co_await (std::move(item_ready) || std::move(stall) || std::move(tick));
      } else if (deadline) {
        auto stall = clock.sleep_until(*deadline);
        co_await (std::move(item_ready) || std::move(stall));
      } else if (ticking) {
        auto tick = clock.sleep_until(next_tick);
        co_await (std::move(item_ready) || std::move(tick));
      } else {
        co_await std::move(item_ready);
      }
      continue;
    }

    if (*ready == DriverInput::Tick) {
      next_tick = now + kAcpTurnTick;  // missed ticks are skipped
      if (!(co_await sink(batcher.take_pending(), false))) co_return Outcome{Outcome::End::ApplyFailed};
      continue;
    }

    if (*ready == DriverInput::Deadline) {
      // Looked at again with the time now: the turn may have become busy.
      const core::SteadyTime checked = clock.now_monotonic();
      const std::optional<core::SteadyTime> moved = stall_deadline(watchdog, start, limits);
      if (!moved || checked < *moved) continue;
      ChatEngineEvents pending = batcher.take_pending();
      if (!pending.empty()) co_await sink(std::move(pending), false);  // its failure changes nothing now
      const std::optional<core::SteadyTime> last = watchdog.last_activity();
      const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(checked - last.value_or(start));
      co_return Outcome{Outcome::End::Stalled, last.has_value(),
                        static_cast<std::uint64_t>(std::max<std::int64_t>(quiet.count(), 0))};
    }

    std::optional<acp::AcpTurnItem> item = items->try_recv();
    if (!item) {
      ChatEngineEvents pending = batcher.take_pending();
      if (!pending.empty() && !(co_await sink(std::move(pending), false))) {
        co_return Outcome{Outcome::End::ApplyFailed};
      }
      co_return Outcome{Outcome::End::ChannelClosed};
    }
    if (item->kind != acp::AcpTurnItem::Kind::Events) {
      ChatEngineEvents last = batcher.take_pending();
      std::move(item->events.begin(), item->events.end(), std::back_inserter(last));
      if (!(co_await sink(std::move(last), true))) co_return Outcome{Outcome::End::ApplyFailed};
      co_return Outcome{Outcome::End::Finished};
    }
    const std::vector<ChatEngineEvent> activity = agent_activity(item->events);
    watchdog.observe(activity, clock.now_monotonic());
    for (auto& event : item->events) {
      std::optional<ChatEngineEvents> batch = batcher.push(std::move(event));
      if (batch && !(co_await sink(std::move(*batch), false))) co_return Outcome{Outcome::End::ApplyFailed};
    }
  }
}

}  // namespace vz::chat
