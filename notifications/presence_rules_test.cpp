/*
 * Runs the presence rules as a table of events and expected answers, with no socket, store or
 * coroutine. A case feeds its events in order to one PresenceRules object; `feed` turns each event
 * into the matching rule call, and the `said` overloads write the returned actions as a line of
 * text to compare. The rules keep their state from feed to feed, so a row's answer depends on the
 * rows before it, and time moves only by what a row adds to the manual clock. The last test
 * follows the step number that the service uses to wake waiting syncs.
 */
#include "notifications/presence_rules.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"

// Its own namespace: the unity build puts the service's tests beside it.
namespace vz::notifications::rules_table {
namespace {

using platform::PresenceConnectError;
using std::chrono::seconds;

// The owner that events carry unless a row names another; a level set and a clear carry none, and
// `feed` passes this one for a level set.
const std::string kOwner = "user-1";

// What the service feeds the rules.
struct Loaded {
  PresenceLevel level;
  bool unreadable = false;
  std::string owner = kOwner;
};
struct LevelSet {
  PresenceLevel level;
};
struct Cleared {};
struct Synced {
  // Empty means the window has no activity to show, which is not the same as an idle one: the
  // rules then disconnect and answer off.
  std::optional<PresenceContext> context;
  std::string owner = kOwner;
};
// The end of a connect or of a publish, told apart by `publish`. Without an error the step
// succeeded.
struct StepEnded {
  bool publish = false;
  // Must repeat the number the rules gave out in "connect N" or "publish N". An older number plays
  // a step that was left behind, and the rules must not act on its result.
  std::uint64_t step = 0;
  std::optional<PresenceConnectError> error;
  std::string owner = kOwner;
};
struct Watched {};
using Event = std::variant<Loaded, LevelSet, Cleared, Synced, StepEnded, Watched>;

Event loaded(PresenceLevel level) { return Loaded{.level = level}; }
Event sync(std::uint16_t agents = 1) {
  return Synced{.context = PresenceContext{.name = std::nullopt, .running_agents = agents, .open_terminals = 0, .mode = domain::WorkMode::Agent}};
}
// Used for the refusal of a foreign owner, so its zero agents never reach a publish.
Event sync_as(std::string owner) {
  return Synced{.context = PresenceContext{.name = std::nullopt, .running_agents = 0, .open_terminals = 0, .mode = domain::WorkMode::Agent}, .owner = std::move(owner)};
}
Event sync_nothing() { return Synced{}; }
Event connected(std::uint64_t step, std::optional<PresenceConnectError> error = std::nullopt) {
  return StepEnded{.step = step, .error = error};
}
Event published(std::uint64_t step, std::optional<PresenceConnectError> error = std::nullopt) {
  return StepEnded{.publish = true, .step = step, .error = error};
}

// Gives "connected (1 agent working)" when the view has a state and the bare status, such as
// "off", when it has none.
std::string said(const PresenceView& view) {
  std::string out(name(view.status));
  if (view.state) out += " (" + *view.state + ")";
  return out;
}

// The actions in a line: "disconnect; answer off", "connect 1",
// "adopt; publish 1 (1 agent working)".
std::string said(const PresenceActions& actions) {
  std::string out;
  for (const PresenceAction& action : actions) {
    if (!out.empty()) out += "; ";
    // The variant holds one alternative at a time, so one of the separate tests below matches. An
    // action type added without a test here would leave an empty piece between the separators.
    const auto& value = action.value;
    if (std::holds_alternative<PresenceAction::Disconnect>(value)) out += "disconnect";
    if (std::holds_alternative<PresenceAction::Adopt>(value)) out += "adopt";
    if (std::holds_alternative<PresenceAction::Watch>(value)) out += "watch";
    if (std::holds_alternative<PresenceAction::Wait>(value)) out += "wait";
    if (std::holds_alternative<PresenceAction::Refuse>(value)) out += "refuse";
    if (const auto* connect = std::get_if<PresenceAction::Connect>(&value)) {
      out += "connect " + std::to_string(connect->step.id);
    }
    if (const auto* publish = std::get_if<PresenceAction::Publish>(&value)) {
      // The text comes from the activity that would be sent, not from the view, so a row checks
      // the content of a publish before the view shows it.
      out += "publish " + std::to_string(publish->step.id) + " (" + publish->activity.at("state").get<std::string>() + ")";
    }
    if (const auto* answer = std::get_if<PresenceAction::Answer>(&value)) out += "answer " + said(answer->view);
  }
  return out;
}

std::string said(PresenceWatch watch) {
  switch (watch) {
    case PresenceWatch::Keep:
      return "keep";
    case PresenceWatch::End:
      return "end";
    case PresenceWatch::Drop:
      return "drop";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

// Makes one rule call for one event and returns its answer as text. The time is read once, after
// the caller has moved the clock, and goes to the calls that depend on it: a sync, the watchdog's
// look and the end of a publish.
std::string feed(PresenceRules& rules, const Event& event, const core::Clock& clock) {
  const core::SteadyTime now = clock.now_monotonic();
  if (const auto* e = std::get_if<Loaded>(&event)) {
    return said(rules.loaded(e->owner, {.level = e->level, .unreadable = e->unreadable}));
  }
  if (const auto* e = std::get_if<LevelSet>(&event)) return said(rules.level_set(kOwner, e->level));
  if (std::holds_alternative<Cleared>(event)) return said(rules.cleared());
  if (const auto* e = std::get_if<Synced>(&event)) return said(rules.sync(e->owner, e->context, now));
  if (std::holds_alternative<Watched>(event)) return said(rules.watched(now));
  // What is left must be a StepEnded. An event type added without its own branch above would throw
  // std::bad_variant_access here.
  const auto& ended = std::get<StepEnded>(event);
  const PresenceStep step{.id = ended.step, .owner = ended.owner};
  // A default std::expected<void, ...> is a success, so it is replaced only when the row names an
  // error.
  platform::PresenceResult<void> result;
  if (ended.error) result = std::unexpected(*ended.error);
  return said(ended.publish ? rules.published(step, result, now) : rules.connected(step, result));
}

// One feed `after` the one before it, and what the rules answer to it.
struct Feed {
  // Counted from the previous feed, not from the start of the case: rows of 5, 9 and 1 seconds are
  // fed at 5, 14 and 15.
  seconds after;
  Event event;
  // Compared as a whole, so the order of the actions counts too: "adopt" has to come before the
  // publish that uses the adopted connection.
  std::string answers;
};

struct Case {
  const char* name;
  std::vector<Feed> feeds;
  // Stands last so that rows can leave it out; false plays a build without an application id.
  bool configured = true;
};

// Loaded at "general", synced, connected and published at once.
std::vector<Feed> connected_at_once(std::vector<Feed> then) {
  // Takes no time and uses up step 1, so the times in `then` count from the first publish, and the
  // next step the rules hand out is 2.
  std::vector<Feed> feeds = {
      {seconds(0), loaded(PresenceLevel::General), "disconnect; answer waitingForDiscord"},
      {seconds(0), sync(), "connect 1"},
      {seconds(0), connected(1), "adopt; publish 1 (1 agent working)"},
      {seconds(0), published(1), "watch; answer connected (1 agent working)"},
  };
  feeds.insert(feeds.end(), then.begin(), then.end());
  return feeds;
}

TEST(PresenceRules, DecideWhatTheServiceDoes) {
  const auto reader = [](PresenceLevel level, bool unreadable) { return Loaded{.level = level, .unreadable = unreadable}; };
  // The limits are tested on both sides. After a publish at 0, a changed activity is held back at
  // 5 and 14 seconds and goes out at 15; an unchanged one is held back at 20, 40 and 59 and goes
  // out at 60. In the watchdog row the last sync comes at 30, so the looks at 45 and 65 (35
  // seconds later) keep the connection and the one at 66 drops it. That sync published nothing,
  // yet it counts as a sign of life.
  const std::vector<Case> cases = {
      {"status: nothing stored shows off; a level asks for Discord; rejected is kept without a connection, "
       "connected with one",
       {{seconds(0), loaded(PresenceLevel::Off), "disconnect; answer off"},
        {seconds(0), loaded(PresenceLevel::General), "answer waitingForDiscord"},
        {seconds(0), sync(), "connect 1"},
        {seconds(0), connected(1, PresenceConnectError::Rejected), "answer rejected"},
        {seconds(0), loaded(PresenceLevel::General), "answer rejected"},
        {seconds(0), sync(), "connect 2"},
        {seconds(0), connected(2), "adopt; publish 2 (1 agent working)"},
        {seconds(0), published(2), "watch; answer connected (1 agent working)"},
        {seconds(0), loaded(PresenceLevel::General), "answer connected (1 agent working)"}}},
      {"an unreadable preference needs recovery and publishes nothing; no activity shows off all the same",
       {{seconds(0), reader(PresenceLevel::Detailed, true), "disconnect; answer recoveryRequired"},
        {seconds(0), sync(), "answer recoveryRequired"},
        {seconds(0), sync_nothing(), "disconnect; answer off"}}},
      {"a build without an application id never connects",
       {{seconds(0), loaded(PresenceLevel::General), "disconnect; answer configurationRequired"},
        {seconds(0), sync(), "answer configurationRequired"},
        {seconds(0), LevelSet{PresenceLevel::Off}, "disconnect; answer configurationRequired"},
        {seconds(0), sync_nothing(), "disconnect; answer configurationRequired"}},
       false},
      {"the level off publishes nothing",
       {{seconds(0), loaded(PresenceLevel::Off), "disconnect; answer off"}, {seconds(0), sync(), "answer off"}}},
      {"at most one publish per 15 seconds",
       connected_at_once({{seconds(5), sync(3), "answer connected (1 agent working)"},
                          {seconds(9), sync(3), "answer connected (1 agent working)"},
                          {seconds(1), sync(3), "publish 2 (3 agents working)"},
                          {seconds(0), published(2), "watch; answer connected (3 agents working)"}})},
      {"an unchanged activity again 60 seconds after its last publish",
       connected_at_once({{seconds(20), sync(), "answer connected (1 agent working)"},
                          {seconds(20), sync(), "answer connected (1 agent working)"},
                          {seconds(19), sync(), "answer connected (1 agent working)"},
                          {seconds(1), sync(), "publish 2 (1 agent working)"}})},
      {"a failed connect or publish shows rejected or waiting, and every next sync connects",
       {{seconds(0), loaded(PresenceLevel::General), "disconnect; answer waitingForDiscord"},
        {seconds(0), sync(), "connect 1"},
        {seconds(0), connected(1, PresenceConnectError::Unavailable), "answer waitingForDiscord"},
        {seconds(0), sync(), "connect 2"},
        {seconds(0), connected(2, PresenceConnectError::Protocol), "answer waitingForDiscord"},
        {seconds(0), sync(), "connect 3"},
        {seconds(0), connected(3), "adopt; publish 3 (1 agent working)"},
        {seconds(0), published(3, PresenceConnectError::Rejected), "disconnect; answer rejected"},
        {seconds(0), sync(), "connect 4"},
        {seconds(0), connected(4), "adopt; publish 4 (1 agent working)"},
        {seconds(0), published(4, PresenceConnectError::Unavailable), "disconnect; answer waitingForDiscord"}}},
      {"a sync without an activity drops the connection and shows off at any level",
       connected_at_once({{seconds(1), sync_nothing(), "disconnect; answer off"}, {seconds(1), sync(), "connect 2"}})},
      {"a level set drops the connection even unchanged, and the next sync publishes at once",
       connected_at_once({{seconds(1), LevelSet{PresenceLevel::General}, "disconnect; answer waitingForDiscord"},
                          {seconds(0), sync(), "connect 2"},
                          {seconds(0), connected(2), "adopt; publish 2 (1 agent working)"}})},
      {"a sync for another owner, or after a clear, is refused",
       connected_at_once({{seconds(1), sync_as("user-2"), "refuse"},
                          {seconds(0), Cleared{}, "disconnect"},
                          {seconds(0), sync(), "refuse"}})},
      {"a sync while a step is on the socket waits for it, and then is throttled",
       {{seconds(0), loaded(PresenceLevel::General), "disconnect; answer waitingForDiscord"},
        {seconds(0), sync(), "connect 1"},
        {seconds(0), sync(3), "wait"},
        {seconds(1), connected(1), "adopt; publish 1 (1 agent working)"},
        {seconds(0), sync(3), "wait"},
        {seconds(1), published(1), "watch; answer connected (1 agent working)"},
        {seconds(0), sync(3), "answer connected (1 agent working)"}}},
      {"a waiting sync whose step failed connects itself",
       {{seconds(0), loaded(PresenceLevel::General), "disconnect; answer waitingForDiscord"},
        {seconds(0), sync(), "connect 1"},
        {seconds(0), sync(), "wait"},
        {seconds(2), connected(1, PresenceConnectError::Unavailable), "answer waitingForDiscord"},
        {seconds(0), sync(), "connect 2"}}},
      {"a connect a level set left behind keeps nothing, and the sync after it connects at once",
       {{seconds(0), loaded(PresenceLevel::General), "disconnect; answer waitingForDiscord"},
        {seconds(0), sync(), "connect 1"},
        {seconds(0), LevelSet{PresenceLevel::Detailed}, "disconnect; answer waitingForDiscord"},
        {seconds(0), sync(), "connect 2"},
        {seconds(1), connected(1), "answer waitingForDiscord"},
        {seconds(0), connected(2), "adopt; publish 2 (1 agent working)"}}},
      {"a publish a sync without an activity left behind answers the view as it is now",
       {{seconds(0), loaded(PresenceLevel::General), "disconnect; answer waitingForDiscord"},
        {seconds(0), sync(), "connect 1"},
        {seconds(0), connected(1), "adopt; publish 1 (1 agent working)"},
        {seconds(0), sync_nothing(), "disconnect; answer off"},
        {seconds(1), published(1), "answer off"},
        {seconds(0), loaded(PresenceLevel::General), "answer waitingForDiscord"}}},
      {"a step another owner left behind is refused",
       {{seconds(0), loaded(PresenceLevel::General), "disconnect; answer waitingForDiscord"},
        {seconds(0), sync(), "connect 1"},
        {seconds(0), Loaded{.level = PresenceLevel::General, .owner = "user-2"}, "disconnect; answer waitingForDiscord"},
        {seconds(1), connected(1), "refuse"}}},
      {"the watchdog keeps a connection synced within 35 seconds and drops one that was not",
       connected_at_once({{seconds(15), Watched{}, "keep"},
                          {seconds(15), sync(), "answer connected (1 agent working)"},
                          {seconds(15), Watched{}, "keep"},
                          {seconds(20), Watched{}, "keep"},
                          {seconds(1), Watched{}, "drop"},
                          {seconds(0), loaded(PresenceLevel::General), "answer waitingForDiscord"},
                          {seconds(15), Watched{}, "end"}})},
  };
  // A step left behind shows in the answer to its end: after a level set and a new "connect 2",
  // the end of connect 1 gives no "adopt", so its connection is not kept, while the end of connect
  // 2 is adopted as usual.
  for (const Case& c : cases) {
    // New for each case, like the rules, so that no time, step number or connection leaks into the
    // next row.
    core::ManualClock clock;
    PresenceRules rules({.configured = c.configured,
                         .start_time = 1700000000,
                         .product_url = "https://velmorazenth.com",
                         .built_at = clock.now_monotonic()});
    std::size_t index = 0;
    for (const Feed& f : c.feeds) {
      // Before the feed, so that the event happens at the new time.
      clock.advance(f.after);
      // A mismatch does not stop the case, so one wrong answer can bring more after it; look at
      // the lowest index first. It counts from 0 and includes the four feeds of connected_at_once,
      // whose first added row is therefore feed 4.
      EXPECT_EQ(feed(rules, f.event, clock), f.answers) << c.name << ", feed " << index;
      ++index;
    }
  }
}

// The service reads this number before and after it feeds the rules, and wakes the waiting syncs
// when it has changed. A number that stayed too long would leave them asleep; one that changed too
// early would wake them while the socket is still in use.
TEST(PresenceRules, AStepOnTheSocketIsNamedUntilItEndsOrIsLeftBehind) {
  core::ManualClock clock;
  PresenceRules rules({.configured = true, .start_time = 0, .product_url = "", .built_at = clock.now_monotonic()});
  rules.loaded(kOwner, {.level = PresenceLevel::General});
  EXPECT_EQ(rules.step_on_socket(), std::nullopt);
  feed(rules, sync(), clock);
  // Named as soon as the rules hand the connect out, before there is any result.
  EXPECT_EQ(rules.step_on_socket(), 1u);
  feed(rules, connected(1), clock);
  EXPECT_EQ(rules.step_on_socket(), 1u) << "its publish is the same step";
  feed(rules, published(1), clock);
  EXPECT_EQ(rules.step_on_socket(), std::nullopt);
  // Lets the changed activity past the 15-second throttle, so that the sync publishes as step 2 on
  // the kept connection. Earlier it would only answer, and no step would be named.
  clock.advance(seconds(15));
  feed(rules, sync(2), clock);
  EXPECT_EQ(rules.step_on_socket(), 2u);
  // Leaves step 2 behind although its end was never fed, which frees the waiting syncs at once
  // rather than when the socket answers.
  rules.level_set(kOwner, PresenceLevel::Detailed);
  EXPECT_EQ(rules.step_on_socket(), std::nullopt);
}

}  // namespace
}  // namespace vz::notifications::rules_table
