/*
 * Runs one protocol turn by passing each input to a TurnDriver and carrying out the actions it
 * returns. The loop picks a revocation, a queued item, the channel's end or a wait, and the driver
 * answers with a list of actions. Batches reach the run through the sink, awaited one at a time,
 * so they arrive in the order the driver gave them. The loop goes on until an action yields an
 * outcome.
 */
#include "chat/acp/acp_turn_feed.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/runs/turn_wait.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
using Outcome = AcpTurnOutcome;

// What an item of the turn is to its driver: a batch while the turn runs,
// or the turn's last batch.
TurnActions feed_acp_item(TurnDriver& driver, acp::AcpTurnItem item, core::SteadyTime now) {
  if (item.kind == acp::AcpTurnItem::Kind::Events) return driver.session_events(std::move(item.events), now);
  // Every kind other than Events ends the turn, and the events it carries go along as part of the
  // ending.
  return driver.session_ended(std::move(item.events));
}

// Only a stall keeps its details; any other logged failure is reported as a closed channel.
Outcome failed(const TurnAction::Fail& fail) {
  if (const auto* stalled = std::get_if<TurnFailureLog::Stalled>(&fail.log.value)) {
    return Outcome{Outcome::End::Stalled, stalled->had_activity, stalled->quiet_for_secs};
  }
  return Outcome{Outcome::End::ChannelClosed};
}

// Carries out the driver's answer in order; the outcome once the turn has
// ended. A protocol turn is never stopped at its stall check: the check
// reads a running turn.
asio::awaitable<std::optional<Outcome>> carry_out(TurnDriver& driver, TurnActions actions, AcpEventSink& sink) {
  for (TurnAction& action : actions) {
    if (auto* apply = std::get_if<TurnAction::Apply>(&action.value)) {
      auto applying = sink(std::move(apply->events), false);
      const bool applied = co_await std::move(applying);
      // A refused batch ends the turn only if the action says so; otherwise the remaining actions
      // still run.
      if (!applied && apply->fail_if_refused) co_return Outcome{Outcome::End::ApplyFailed};
    } else if (std::holds_alternative<TurnAction::Yield>(action.value)) {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    } else if (const auto* check = std::get_if<TurnAction::CheckRun>(&action.value)) {
      // The answer to the check is carried out in place, before the actions left in this list, and
      // an outcome from it drops those.
      auto carrying = carry_out(driver, driver.run_state(false, false, check->now), sink);
      if (auto ended = co_await std::move(carrying)) co_return ended;
    } else if (const auto* fail = std::get_if<TurnAction::Fail>(&action.value)) {
      co_return failed(*fail);
    } else if (auto* finish = std::get_if<TurnAction::Finish>(&action.value)) {
      // The final batch has no fail_if_refused: a refusal here always turns Finished into
      // ApplyFailed.
      auto applying = sink(std::move(finish->events), true);
      const bool applied = co_await std::move(applying);
      co_return Outcome{applied ? Outcome::End::Finished : Outcome::End::ApplyFailed};
    } else if (std::holds_alternative<TurnAction::Revoke>(action.value)) {
      co_return Outcome{Outcome::End::Revoked};
    } else if (std::holds_alternative<TurnAction::Stop>(action.value)) {
      co_return Outcome{Outcome::End::Stopped};
    }
  }
  // An empty or used-up list means the turn goes on.
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Outcome> feed_acp_turn(std::shared_ptr<acp::AcpTurnChannel> items, AcpEventSink sink,
                                       const core::Clock& clock, TurnDeadlines deadlines,
                                       std::shared_ptr<RemoteAuthority> authority) {
  TurnDriver driver =
      TurnDriver::for_protocol({.run_id = core::Uuid(), .deadlines = deadlines, .started = clock.now_monotonic()});
  for (;;) {
    // A revocation goes first, then an item already queued, then what the
    // wait brings.
    TurnActions actions;
    bool took = false;
    if (authority && authority->revoked()) {
      actions = driver.revoked();
    } else if (std::optional<acp::AcpTurnItem> item = items->try_recv()) {
      actions = feed_acp_item(driver, std::move(*item), clock.now_monotonic());
      // Only a taken item is followed by line_done below; wake-ups and closure are not.
      took = true;
    } else if (items->ended()) {
      // Asked only after try_recv came back empty, so items queued before the close are still
      // delivered.
      actions = driver.session_closed();
    } else {
      auto waiting =
          wait_for_turn_input([&items] { return items->ready(); }, driver.wake_at(), clock, authority.get());
      const TurnWoken woken = co_await std::move(waiting);
      // Nothing has been taken yet: the next round checks for revocation again, then reads the
      // item.
      if (woken == TurnWoken::Input) continue;
      actions = woken == TurnWoken::Revoked ? driver.revoked() : driver.woke(clock.now_monotonic());
    }
    auto carrying = carry_out(driver, std::move(actions), sink);
    std::optional<Outcome> outcome = co_await std::move(carrying);
    if (!outcome && took) {
      // The flush beat, once the item's batches went out.
      auto beating = carry_out(driver, driver.line_done(clock.now_monotonic()), sink);
      outcome = co_await std::move(beating);
    }
    if (outcome) co_return *outcome;
  }
}

}  // namespace vz::chat
