/*
 * Drives the command dispatcher end to end: small bodies are bound into a test catalog, called by
 * name with JSON text, and their replies compared as the page would read them. The CommandDispatch
 * fixture keeps one AppState under two dispatchers, one over the test catalog and one over the
 * default catalog, so a state registered through state_ reaches both. Replies come through a
 * callback that may run on another thread, so the helpers turn it into a future with a 60 second
 * limit. CallDrain adds a manual clock for the shutdown path, and RecordingWindow stands in for
 * the calling window.
 */
#include "app/commands/command_dispatcher.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/commands/command_catalog.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/state/app_state.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "domain/failure_reporter_test_support.hpp"
#include "libs/core/async/set_once.hpp"
#include "routines/commands/routine_commands.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::commands {
namespace {

using namespace std::chrono_literals;

// Returns the caller beside the request, so one reply shows both the decoded argument and the
// label that reached the scope.
std::expected<core::Json, domain::CommandError> echo_body(CommandScope& scope, core::Json request) {
  return core::Json{{"request", std::move(request)}, {"caller", std::string(scope.caller())}};
}

// The shared_ptr parameter makes run_task look the state up first; while it is not registered, the
// call fails and this body does not run.
std::expected<bool, domain::CommandError> state_body(CommandScope&, std::shared_ptr<telemetry::TelemetryState> state) {
  return state->environment_disabled();
}

// Each input adds a separate part of the sum: telemetry that is not disabled gives 0, an idle
// coordinator gives 100, and a request of 3 brings the reply to 103.
std::expected<int, domain::CommandError> two_states_body(CommandScope&,
                                                         std::shared_ptr<telemetry::TelemetryState> first,
                                                         std::shared_ptr<QuitCoordinator> second, core::Json request) {
  return (first->environment_disabled() ? 1 : 0) + (second->phase() == QuitPhase::Idle ? 100 : 0) + request.get<int>();
}

// Fails with an AppError where plain_failure_body fails with a CommandError. The tests expect the
// first to be reported and the second only to be answered.
std::expected<std::monostate, domain::AppError> database_failure_body(CommandScope&) {
  return std::unexpected(domain::AppError::database("SQLITE_FULL at /home/ann/db"));
}

std::expected<std::monostate, domain::CommandError> plain_failure_body(CommandScope&) {
  return std::unexpected(domain::CommandError{"chat_conflict", "This chat changed. Reload it before trying again."});
}

boost::asio::awaitable<std::expected<std::monostate, domain::CommandError>> throwing_body(CommandScope&) {
  throw std::runtime_error("a body that panics");
  // Not reached, but it makes the function a coroutine: the throw then happens when the
  // dispatcher's side awaits the body, not while the body is being called.
  co_return std::monostate{};
}

std::expected<std::string, domain::CommandError> no_arguments_body(CommandScope&) { return std::string("done"); }

// A call that runs until its test opens the gate, and one that never ends
// by itself.
core::SetOnce<bool>& call_gate() {
  // A function-local static is one object for the whole process, so the test that sets the gate
  // reaches the same one that gated_body awaits.
  static core::SetOnce<bool> gate;
  return gate;
}
boost::asio::awaitable<std::expected<std::string, domain::CommandError>> gated_body(CommandScope&) {
  co_await call_gate().wait();
  co_return std::string("finished");
}
boost::asio::awaitable<std::expected<std::string, domain::CommandError>> endless_body(CommandScope&) {
  // No other code can name this object, so the wait ends only by cancellation, which is what the
  // drain tests need.
  static core::SetOnce<bool> never;
  co_await never.wait();
  co_return std::string("never");
}

// The routine edits' requests read as the real commands read them; the body
// only says it ran.
std::expected<std::string, domain::CommandError> routine_draft_body(CommandScope&, routines::CreateRoutineRequest) {
  return std::string("read");
}
std::expected<std::string, domain::CommandError> routine_update_body(CommandScope&, routines::UpdateRoutineRequest) {
  return std::string("read");
}

// bind_task checks each line while compiling: a line whose argument count differs from its body's
// parameters after the scope and the states does not build. The trailing 64 and 8 are the limits
// on the argument text that the cap tests measure against; the other lines keep the default.
const std::array kTestCatalog = {
    bind_task<&echo_body>(CommandData{"echo", "test", kRequest, Check::General}),
    bind_task<&echo_body>(CommandData{"echo_small", "test", kRequest, Check::General, Runs::Task, 64}),
    bind_task<&echo_body>(CommandData{"echo_unchecked", "test", kRequest, Check::None}),
    bind_task<&state_body>(CommandData{"needs_state", "test", kNoArguments}),
    bind_task<&two_states_body>(CommandData{"needs_two_states", "test", kRequest}),
    bind_task<&database_failure_body>(CommandData{"database_failure", "test", kNoArguments}),
    bind_task<&plain_failure_body>(CommandData{"plain_failure", "test", kNoArguments}),
    bind_task<&throwing_body>(CommandData{"throws", "test", kNoArguments}),
    bind_task<&no_arguments_body>(CommandData{"no_arguments", "test", kNoArguments, Check::General, Runs::Task, 8}),
    bind_task<&gated_body>(CommandData{"gated", "test", kNoArguments}),
    bind_task<&endless_body>(CommandData{"endless", "test", kNoArguments}),
    bind_task<&routine_draft_body>(CommandData{"routine_draft", "test", kRequest}),
    bind_task<&routine_update_body>(CommandData{"routine_update", "test", kRequest}),
    unbuilt(CommandData{"not_built", "test", kRequest}),
};

using RecordingReporter = domain::testing::RecordingFailureReporter;

class CommandDispatch : public ::testing::Test {
 protected:
  struct Call {
    std::string command;
    std::string arguments = "{}";
    std::string label = "main";
    shell::CallerWindow* window = nullptr;
  };

  // Not handled: nullopt. Otherwise the reply, as the page would read it.
  std::optional<core::Json> call(Dispatcher& dispatcher, Call c) {
    // Shared with the callback, so a reply that comes after the 60 second wait has given up still
    // finds a live promise to set.
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    const bool handled =
        dispatcher.handle(shell::CommandCall{c.command, c.arguments, c.label, c.window},
                          [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); });
    // The dispatcher does not know the name, so no reply is to be waited for; a known command that
    // fails gives an "error" object instead.
    if (!handled) return std::nullopt;
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << c.command << " never answered";
      return core::Json("no answer");
    }
    shell::CommandReply reply = future.get();
    return reply ? core::Json{{"ok", *reply}} : core::Json{{"error", reply.error()}};
  }
  std::optional<core::Json> call(Call c) { return call(test_dispatcher_, std::move(c)); }

  // Builds the same shape that call() makes of a failed reply, so a test can compare the code and
  // the sentence in one step.
  static core::Json error(std::string_view code, std::string_view message) {
    return core::Json{{"error", {{"code", code}, {"message", message}}}};
  }

  // Uses the hub and clock of state_ but does not register the result; a test passes it to
  // set_telemetry when it wants the state to be found.
  std::shared_ptr<telemetry::TelemetryState> started_telemetry() {
    telemetry::TelemetryStartup startup;
    startup.app_data_dir = dir_.path();
    startup.hub = state_.shared_telemetry_hub();
    startup.clock = state_.shared_clock();
    return telemetry::start_telemetry(std::move(startup));
  }

  // Members are destroyed in reverse order, so the directory outlives the state and dispatchers
  // below it, including telemetry that was started with its path.
  vz::testing::TempDir dir_;
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  // The initializer reads reporter_, so reporter_ must stay declared above this member.
  AppState state_{[this] {
    AppStateOptions options;
    options.failure_reporter = reporter_;
    return options;
  }()};
  // Both dispatchers take state_ in their constructors, so they stay below it. Only this one knows
  // the test bodies; dispatcher_ names no catalog and answers the application's own commands.
  Dispatcher test_dispatcher_{state_, {.catalog = kTestCatalog}};
  Dispatcher dispatcher_{state_};
};

TEST_F(CommandDispatch, NamesMatchExactly) {
  // Each name is a near miss of telemetry_preferences: another case, a space on either side, a
  // hyphen, one letter too few or one too many. None may be trimmed or folded into a match.
  for (std::string name : {"", "Telemetry_preferences", "telemetry_preferences ", " telemetry_preferences",
                           "telemetry-preferences", "telemetry_preference", "telemetry_preferencesx"}) {
    EXPECT_FALSE(call(dispatcher_, {.command = name}).has_value()) << "'" << name << "'";
  }
  // Having a value only means the name was found. Telemetry is not registered here, so the reply
  // itself is an error.
  EXPECT_TRUE(call(dispatcher_, {.command = "telemetry_preferences"}).has_value());
  EXPECT_EQ(dispatcher_.find("list_routines")->data.permission, "routine-data");
}

TEST_F(CommandDispatch, CommandsWithoutABodyAnswerUnavailableAndNeverSucceed) {
  for (const CommandEntry& entry : command_catalog()) {
    // Compares function addresses, since unbuilt() points each of its lines at the one
    // run_unbuilt. A main-thread command has a null task and passes as well.
    EXPECT_NE(entry.task, &detail::run_unbuilt) << entry.data.name << " has no body in this build";
  }
  EXPECT_EQ(call({.command = "not_built", .arguments = R"({"request":{}})"}),
            error("unavailable", "This build of Velmora does not have that feature yet."));
  // For an argument named "request", run_unbuilt asks for an object and not just for presence, so
  // an array is refused before the unavailable answer is reached.
  EXPECT_EQ(call({.command = "not_built", .arguments = R"({"request":[]})"}),
            error("invalid_request", "The request could not be read."))
      << "arguments are checked before the answer";
  EXPECT_TRUE(reporter_->reports().empty());
}

TEST_F(CommandDispatch, EveryCheckedCommandRefusesAnotherSurfaceBeforeReadingAnything) {
  for (const CommandEntry& entry : command_catalog()) {
    if (is_shell_command(entry.data.name)) continue;
    auto refusal = surface_refusal(entry.data.check);
    // The text is not JSON on purpose. If the caller were checked after parsing, a guarded command
    // would answer that its request could not be read instead of giving the surface refusal.
    auto reply =
        call(dispatcher_,
             {.command = std::string(entry.data.name), .arguments = "not even json", .label = "browser-pane-1"});
    ASSERT_TRUE(reply.has_value()) << entry.data.name;
    if (refusal) {
      EXPECT_EQ(*reply, (core::Json{{"error", domain::to_json(*refusal)}})) << entry.data.name;
    } else if (entry.data.arguments.count == 0) {
      EXPECT_NE(reply->dump().find("could not be read"), std::string::npos) << entry.data.name << ": no caller check";
      // With nothing to read, the body runs: a built one finds none of its
      // states here.
      reply =
          call(dispatcher_, {.command = std::string(entry.data.name), .arguments = "{}", .label = "browser-pane-1"});
      ASSERT_TRUE(reply.has_value()) << entry.data.name;
      EXPECT_EQ(*reply, entry.task == &detail::run_unbuilt
                            ? error("unavailable", "This build of Velmora does not have that feature yet.")
                            : error("state_not_registered", "Velmora is still starting. Try again in a moment."))
          << entry.data.name << ": no caller check, no arguments";
    } else {
      // Matches only part of the sentence because its subject depends on the argument's name, such
      // as "The preferences" or "The event name".
      EXPECT_NE(reply->dump().find("could not be read"), std::string::npos) << entry.data.name << ": no caller check";
    }
  }
  EXPECT_EQ(call({.command = "echo", .arguments = R"({"request":{}})", .label = "main"}),
            (core::Json{{"ok", {{"request", core::Json::object()}, {"caller", "main"}}}}));
  // With Check::None a foreign label gets through, and the body still receives that label as its
  // caller.
  EXPECT_EQ(call({.command = "echo_unchecked", .arguments = R"({"request":{}})", .label = "other"}),
            (core::Json{{"ok", {{"request", core::Json::object()}, {"caller", "other"}}}}));
}

// The size is compared before the text is parsed, and parsing comes before the members are
// matched; the cases follow that order, so each expected sentence shows how far a call got.
TEST_F(CommandDispatch, ArgumentsAreCappedThenReadStrictly) {
  const core::Json unreadable = error("invalid_request", "The request could not be read.");
  struct Case {
    std::string name;
    Call call;
    core::Json reply;
  };
  // The text around the string takes 14 bytes: 12 for the opening up to its quote and 2 for the
  // end. With 50 letters that makes exactly 64, which is accepted; with 64 letters it makes 78,
  // which is over. For no_arguments the limit is 8, so "whatever" just fits and fails as JSON,
  // while the nine digits are valid JSON and fail by size.
  const std::vector<Case> cases = {
      {"over the cap",
       {"echo_small", R"({"request":")" + std::string(64, 'x') + R"("})"},
       error("invalid_request", "The request is too large.")},
      {"at the cap",
       {"echo_small", R"({"request":")" + std::string(50, 'x') + R"("})"},
       core::Json{{"ok", {{"request", std::string(50, 'x')}, {"caller", "main"}}}}},
      {"not JSON", {"echo", "{"}, unreadable},
      {"not an object", {"echo", "[1]"}, unreadable},
      {"a repeated member", {"echo", R"({"request":1,"request":2})"}, unreadable},
      {"the argument missing", {"echo", R"({"requests":{}})"}, unreadable},
      {"a member the command does not declare", {"echo", R"({"request":1,"extra":2})"}, unreadable},
      {"no arguments: an empty object", {"no_arguments", "{}"}, core::Json{{"ok", "done"}}},
      {"no arguments: no text", {"no_arguments", ""}, core::Json{{"ok", "done"}}},
      {"no arguments: not JSON", {"no_arguments", "whatever"}, unreadable},
      {"no arguments: a member", {"no_arguments", R"({"a":1})"}, unreadable},
      {"no arguments: still capped",
       {"no_arguments", "123456789"},
       error("invalid_request", "The request is too large.")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.call), c.reply) << c.name;
}

// A value of the right shape that its type's check refuses answers with that
// check's own code and sentence; a value of the wrong shape stays unreadable.
TEST_F(CommandDispatch, AValueCheckInsideARequestAnswersWithItsOwnSentence) {
  // Splices a cadence into an otherwise valid creation request, so the cadence alone decides the
  // outcome. The three closing braces end the draft, the request and the outer object.
  const auto draft = [](std::string_view cadence) {
    return R"({"request":{"supportedSchemaVersion":1,"agentId":"3e5d9c1b-7a2f-4c8e-9b6d-1f0a2e4c6d88",)"
           R"("expectedRevision":"","draft":{"name":"Digest","prompt":"Sum up the day.","cadence":)" +
           std::string(cadence) + "}}}";
  };
  // The same for an edit, which also names a routine and carries its fields under "update" instead
  // of "draft".
  const auto update = [](std::string_view cadence) {
    return R"({"request":{"supportedSchemaVersion":1,"agentId":"3e5d9c1b-7a2f-4c8e-9b6d-1f0a2e4c6d88",)"
           R"("routineId":"6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01","expectedRevision":"",)"
           R"("update":{"name":"Digest","prompt":"Sum up the day.","cadence":)" +
           std::string(cadence) + "}}}";
  };
  const core::Json unreadable = error("invalid_request", "The request could not be read.");
  struct Case {
    std::string name;
    Call call;
    core::Json reply;
  };
  // The limits in numbers: 300 seconds is 5 minutes, below the 900 that make 15; 900.0005 seconds
  // is 900000.5 milliseconds, not a whole count; in [2,8] the 2 is allowed and the 8 is not. The
  // last two cases fail on shape, so their error carries no refusal and refused_argument falls
  // back to the general sentence.
  const std::vector<Case> cases = {
      {"every 5 minutes",
       {"routine_draft", draft(R"({"kind":"interval","seconds":300})")},
       error("invalid_request", "The tightest schedule is every 15 minutes.")},
      {"every 5 minutes, as an edit",
       {"routine_update", update(R"({"kind":"interval","seconds":300})")},
       error("invalid_request", "The tightest schedule is every 15 minutes.")},
      {"a part of a millisecond",
       {"routine_draft", draft(R"({"kind":"interval","seconds":900.0005})")},
       error("invalid_request", "Routine intervals must resolve to whole milliseconds.")},
      {"hour 24",
       {"routine_draft", draft(R"({"kind":"clock","hour":24,"minute":0,"weekdays":null})")},
       error("invalid_request", "A routine clock must use an hour from 0 to 23 and a minute from 0 to 59.")},
      {"weekday 8",
       {"routine_update", update(R"({"kind":"clock","hour":9,"minute":0,"weekdays":[2,8]})")},
       error("invalid_request", "Routine weekdays must use numbers from 1 through 7.")},
      {"every 15 minutes",
       {"routine_draft", draft(R"({"kind":"interval","seconds":900})")},
       core::Json{{"ok", "read"}}},
      {"seconds as text", {"routine_draft", draft(R"({"kind":"interval","seconds":"300"})")}, unreadable},
      {"an unknown kind", {"routine_draft", draft(R"({"kind":"cron","seconds":900})")}, unreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.call), c.reply) << c.name;
}

TEST_F(CommandDispatch, AStateThatIsNotRegisteredFailsAtOnce) {
  EXPECT_EQ(call({.command = "needs_state"}),
            error("state_not_registered", "Velmora is still starting. Try again in a moment."));
  state_.set_telemetry(started_telemetry());
  EXPECT_EQ(call({.command = "needs_state"}), (core::Json{{"ok", false}}));
  // One registered state of two is not enough: fetch_states needs each pointer to be non-null
  // before any argument is decoded.
  EXPECT_EQ(call({.command = "needs_two_states", .arguments = R"({"request":3})"}),
            error("state_not_registered", "Velmora is still starting. Try again in a moment."));
  state_.set_quit_coordinator(std::make_shared<QuitCoordinator>(state_.shared_clock(), QuitCoordinator::Options{}));
  EXPECT_EQ(call({.command = "needs_two_states", .arguments = R"({"request":3})"}), (core::Json{{"ok", 103}}));
}

TEST_F(CommandDispatch, AFailureIsReportedOnceByTheDispatcherAndNeverByItsReply) {
  // The body's error carries the database's own text, while the reply holds only the fixed
  // sentence, so that detail does not reach the page.
  EXPECT_EQ(call({.command = "database_failure"}),
            error("internal_error", "Velmora could not complete that operation."));
  EXPECT_EQ(reporter_->reports(), std::vector<std::string>{"failure database_failed"});
  EXPECT_EQ(call({.command = "plain_failure"}),
            error("chat_conflict", "This chat changed. Reload it before trying again."));
  EXPECT_EQ(call({.command = "throws"}), error("internal_error", "Velmora could not complete that operation."));
  // The reports add up over the test. Two entries after three failures show that plain_failure
  // added none and that the exception was reported once, under its own code.
  EXPECT_EQ(reporter_->reports(),
            (std::vector<std::string>{"failure database_failed", "failure background_task_failed"}));
}

TEST_F(CommandDispatch, CallsOfOneCommandRunSideBySideAndAllAnswer) {
  std::vector<std::shared_ptr<std::promise<shell::CommandReply>>> answers;
  std::vector<std::future<shell::CommandReply>> futures;
  // All 64 calls are sent before any is waited for, so many can be in flight together. Each
  // carries its index as the request, which ties a reply to its own future in the second loop.
  for (int i = 0; i < 64; ++i) {
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    futures.push_back(answer->get_future());
    ASSERT_TRUE(test_dispatcher_.handle({"echo", R"({"request":)" + std::to_string(i) + "}", "main", nullptr},
                                        [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
  }
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(futures[i].wait_for(60s), std::future_status::ready);
    auto reply = futures[i].get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["request"], i);
  }
}

// The quit's drain of the calls in flight, on a manual clock.
class CallDrain : public CommandDispatch {
 protected:
  // Unlike call(), this returns without waiting for the reply, so a test can keep the call in
  // flight while it starts a drain or moves the clock.
  std::future<shell::CommandReply> send(Dispatcher& dispatcher, std::string command) {
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher.handle({std::move(command), "{}", "main", nullptr},
                                  [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
    return future;
  }
  // Starts the drain on the runtime and returns once it waits for its bound.
  std::future<bool> start_drain(Dispatcher& dispatcher, std::chrono::milliseconds within) {
    // Counted before the drain is spawned, because the drain may register its wait on a runtime
    // thread right away. A count taken later could include that wait, and the loop below would
    // then spin until it gives up.
    const std::size_t waits = clock_.pending_waits();
    // The deadline is worked out here, on the test's thread, from the manual clock; only
    // clock_.advance() brings it nearer.
    auto drained =
        boost::asio::co_spawn(state_.runtime().executor(), dispatcher.drain(clock_, clock_.now_monotonic() + within),
                              boost::asio::use_future);
    // Real time, since the manual clock stands still while this loop runs and could not end it.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (clock_.pending_waits() == waits && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_GT(clock_.pending_waits(), waits) << "the drain never waited for its bound";
    return drained;
  }
  // Takes the future by reference but consumes it with get(), so each answer can be read once.
  static core::Json page_reads(std::future<shell::CommandReply>& answer) {
    if (answer.wait_for(60s) != std::future_status::ready) return core::Json("no answer");
    shell::CommandReply reply = answer.get();
    return reply ? core::Json{{"ok", *reply}} : core::Json{{"error", reply.error()}};
  }

  // What the page reads for a call that was refused during a drain, cancelled at its bound, or
  // left behind by a dispatcher that was destroyed.
  const core::Json not_finished_ = error("internal_error", "Velmora could not complete that operation.");
  // Handed to drain() directly. It is not the clock of state_, so advancing it moves only the
  // drain's bound.
  core::ManualClock clock_;
};

TEST_F(CallDrain, ACallInFlightFinishesWithinTheBoundAndIsAnsweredWhileNewCallsAreRefused) {
  // Sent before the drain begins, since a call that comes later is refused, as the echo below
  // shows.
  auto gated = send(test_dispatcher_, "gated");
  auto drained = start_drain(test_dispatcher_, 1000ms);
  EXPECT_EQ(call({.command = "echo", .arguments = R"({"request":1})"}), not_finished_)
      << "a call that comes once the drain has begun does not start";
  // Leaves 1 of the 1000 milliseconds, so the drain cannot end by time and only the opened gate
  // lets it finish with true.
  clock_.advance(999ms);
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout) << "the call still runs and has time left";
  call_gate().set(true);
  EXPECT_EQ(page_reads(gated), (core::Json{{"ok", "finished"}}));
  ASSERT_EQ(drained.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(test_dispatcher_.calls_running(), 0u);
}

TEST_F(CallDrain, ACallThatDoesNotFinishIsCancelledAtTheBoundAndAnsweredWithTheShellsFailure) {
  testing::LogCapture log;
  auto endless = send(test_dispatcher_, "endless");
  auto drained = start_drain(test_dispatcher_, 1000ms);
  clock_.advance(999ms);
  EXPECT_EQ(endless.wait_for(0s), std::future_status::timeout);
  // 999 + 1 reaches the bound of 1000 exactly; the step before showed that the call was still
  // unanswered one millisecond earlier.
  clock_.advance(1ms);
  EXPECT_EQ(page_reads(endless), not_finished_);
  ASSERT_EQ(drained.wait_for(60s), std::future_status::ready);
  // False tells that at least one call had to be cut short; the count of running calls is zero all
  // the same.
  EXPECT_FALSE(drained.get());
  EXPECT_EQ(test_dispatcher_.calls_running(), 0u);
  EXPECT_TRUE(log.contains("event=command.call_unfinished command=endless"));
  EXPECT_TRUE(reporter_->reports().empty()) << "a call cut short by a quit is no failure of the feature";
}

TEST_F(CallDrain, NothingInFlightDrainsAtOnceAndADispatcherThatGoesAnswersItsCalls) {
  Dispatcher idle(state_, {.catalog = kTestCatalog});
  // Spawned without start_drain, which expects the drain to wait on the clock. With no call in
  // flight it ends although the clock is never advanced.
  auto drained = boost::asio::co_spawn(state_.runtime().executor(), idle.drain(clock_, clock_.now_monotonic() + 1000ms),
                                       boost::asio::use_future);
  ASSERT_EQ(drained.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(drained.get());

  // Declared outside the block so that it outlives the dispatcher; the answer must be there even
  // though that dispatcher is gone.
  std::future<shell::CommandReply> endless;
  {
    Dispatcher going(state_, {.catalog = kTestCatalog});
    endless = send(going, "endless");
  }
  EXPECT_EQ(page_reads(endless), not_finished_);
}

// Records what a window command asks for: calls on the window go to requests through the fake
// window, and subscriptions go to events with "+" for listen and "-" for unlisten, so one list
// keeps their order.
class RecordingWindow final : public shell::CallerWindow {
 public:
  shell::Window& window() override { return window_; }
  bool maximizable() const override { return maximizable_; }
  void listen(std::string event) override { events.push_back("+" + event); }
  void unlisten(const std::string& event) override { events.push_back("-" + event); }

  // Must stay above window_, whose initializer copies this pointer; both then write to and read
  // from the same list.
  std::shared_ptr<std::vector<std::string>> requests = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> events;
  bool maximizable_ = true;

 private:
  testing::FakeWindow window_{"main", requests};
};

TEST_F(CommandDispatch, WindowCommandsRunAtOnceAgainstTheCallingWindow) {
  RecordingWindow window;
  std::optional<shell::CommandReply> answered;
  // The callback captures a local by reference, which holds only because a window command answers
  // before handle() returns. Commands that run as tasks need the shared promise of call().
  ASSERT_TRUE(dispatcher_.handle({"plugin:window|minimize", "{}", "main", &window},
                                 [&](shell::CommandReply reply) { answered = std::move(reply); }));
  ASSERT_TRUE(answered.has_value()) << "answered before handle returns, on the calling thread";
  EXPECT_EQ(*answered, core::Json(nullptr));

  EXPECT_EQ(call(dispatcher_, {"plugin:event|listen", R"({"event":"task-execution-changed"})", "main", &window}),
            (core::Json{{"ok", nullptr}}));
  EXPECT_EQ(call(dispatcher_, {"plugin:event|unlisten", R"({"event":"app://prepare-quit"})", "main", &window}),
            (core::Json{{"ok", nullptr}}));
  EXPECT_EQ(call(dispatcher_, {"plugin:event|listen", R"({"event":"no spaces"})", "main", &window}),
            error("invalid_request", "The request could not be read."));
  EXPECT_EQ(call(dispatcher_, {"plugin:event|listen", R"({})", "main", &window}),
            error("invalid_request", "The event name could not be read."));
  EXPECT_EQ(call(dispatcher_, {"plugin:window|is_maximized", "{}", "main", &window}), (core::Json{{"ok", false}}));
  // Wraps 1 in 100 pairs of brackets. The call is refused, and the request list at the end of the
  // test holds a single minimize, so the window was not touched.
  std::string deep = "1";
  for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
  EXPECT_EQ(call(dispatcher_, {"plugin:window|minimize", R"({"junk":)" + deep + "}", "main", &window}),
            error("invalid_request", "The request could not be read."));
  EXPECT_EQ(
      call(dispatcher_, {"plugin:event|listen", R"({"event":"task-execution-changed","label":"x"})", "main", &window}),
      error("invalid_request", "The event name could not be read."));
  // Set only now, so that the four commands below meet a window that may not be maximized.
  // internal_toggle_maximize still answers null but leaves no request, which is why four calls add
  // three entries.
  window.maximizable_ = false;
  for (std::string name : {"plugin:window|close", "plugin:window|toggle_maximize",
                           "plugin:window|internal_toggle_maximize", "plugin:window|start_dragging"}) {
    EXPECT_EQ(call(dispatcher_, {name, "{}", "main", &window}), (core::Json{{"ok", nullptr}})) << name;
  }
  // The refused listen calls left no trace: only the one accepted listen and the one accepted
  // unlisten are recorded.
  EXPECT_EQ(window.events, (std::vector<std::string>{"+task-execution-changed", "-app://prepare-quit"}));
  EXPECT_EQ(*window.requests,
            (std::vector<std::string>{"main:minimize", "main:close", "main:toggle_maximize", "main:start_dragging"}))
      << "the drag region's double click leaves a window that may not be maximized alone";
  EXPECT_EQ(call(dispatcher_, {"plugin:window|close", "{}", "main", nullptr}),
            error("invalid_request", "This request is not allowed from this surface."))
      << "no calling window, no window command";
}

TEST_F(CommandDispatch, TheUrgencyHintIsAskedForAndTakenBack) {
  RecordingWindow window;
  const std::string command = "plugin:window|request_user_attention";
  // Both urgency levels end in the same "attention" request, and null takes the hint back.
  for (const char* value : {R"({"value":"critical"})", R"({"value":"informational"})", R"({"value":null})"}) {
    EXPECT_EQ(call(dispatcher_, {command, value, "main", &window}), (core::Json{{"ok", nullptr}})) << value;
  }
  for (const char* value : {R"({"value":"loud"})", R"({"value":true})"}) {
    EXPECT_EQ(call(dispatcher_, {command, value, "main", &window}),
              error("invalid_request", "The request could not be read."))
        << value;
  }
  // Three entries for five calls: the unknown word and the boolean were refused before they
  // reached the window.
  EXPECT_EQ(*window.requests, (std::vector<std::string>{"main:attention", "main:attention", "main:no_attention"}));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class TelemetryCommands : public CommandDispatch {};

TEST_F(TelemetryCommands, ReadAndSaveThePreferencesOnceTheStateIsRegistered) {
  EXPECT_EQ(call(dispatcher_, {.command = "telemetry_preferences"}),
            error("state_not_registered", "Velmora is still starting. Try again in a moment."));
  state_.set_telemetry(started_telemetry());
  EXPECT_EQ(call(dispatcher_, {.command = "telemetry_preferences"}),
            (core::Json{{"ok", {{"diagnostics", true}, {"analytics", true}}}}));
  EXPECT_EQ(call(dispatcher_, {.command = "telemetry_set_preferences",
                               .arguments = R"({"preferences":{"analytics":false,"diagnostics":false}})"}),
            (core::Json{{"ok", {{"diagnostics", false}, {"analytics", false}}}}));
  // The file is written with diagnostics first although the request named analytics first, so its
  // text does not depend on the order the page sent.
  EXPECT_EQ(vz::testing::read_file(dir_ / "telemetry-preferences.json"), R"({"diagnostics":false,"analytics":false})");
  EXPECT_EQ(call(dispatcher_, {.command = "telemetry_preferences"}),
            (core::Json{{"ok", {{"diagnostics", false}, {"analytics", false}}}}));
  EXPECT_EQ(
      call(dispatcher_, {.command = "telemetry_set_preferences", .arguments = R"({"preferences":{"diagnostics":1}})"}),
      error("invalid_request", "The preferences could not be read."));
  // These preferences are malformed as well, yet the answer is the surface refusal, since the
  // caller is checked before the argument is read.
  EXPECT_EQ(call(dispatcher_, {.command = "telemetry_set_preferences",
                               .arguments = R"({"preferences":[true,true]})",
                               .label = "browser-pane-1"}),
            error("invalid_request", "This request is not allowed from this surface."));
  // Neither of the two refused saves changed the file.
  EXPECT_EQ(vz::testing::read_file(dir_ / "telemetry-preferences.json"), R"({"diagnostics":false,"analytics":false})");
}

}  // namespace
}  // namespace vz::app::commands
