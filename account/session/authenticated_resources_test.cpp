/*
 * Runs AuthenticatedResources::teardown against recording fakes on one io_context and checks the
 * order of the steps, the result, the log lines and what stays tracked. work() builds an
 * AccountWork whose functions write into the fixture's calls_ and recorded_ and take their
 * outcomes from its flags and containers, so a test steers a teardown by changing those members
 * before it runs. Most tests attach that work, track some ids, call tear_down() and read the
 * registries back. The last test goes through a signed-in session instead, to see that beginning
 * an effect starts the scheduler.
 */
#include "account/session/authenticated_resources.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "account/session/signed_in_session.hpp"
#include "libs/core/log.hpp"
#include "tests/support/async_test.hpp"

namespace vz::account {
namespace {

enum class PostMode { Runs, Refuses, Drops };

// The window's main thread, played by the test's loop: a task runs later on
// the loop, is refused, or is accepted and then dropped unrun.
class LoopPoster final : public MainThreadPoster {
 public:
  LoopPoster(boost::asio::io_context& io, PostMode mode) : io_(io), mode_(mode) {}
  bool post(std::function<void()> task) override {
    // Drops matches neither test: the caller is told true while the task is destroyed with the
    // parameter, so nothing but that destruction can show it that the task will not run.
    if (mode_ == PostMode::Refuses) return false;
    if (mode_ == PostMode::Runs) boost::asio::post(io_, std::move(task));
    return true;
  }

 private:
  boost::asio::io_context& io_;
  PostMode mode_;
};

// Every collaborator of the teardown as a recording fake; `calls_` holds
// the order they were reached in.
class TeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  // The sink captures the fixture, so it is replaced before log_ is destroyed; a line logged later
  // would otherwise be written through a dangling pointer.
  void TearDown() override { core::set_log_sink({}); }

  // The name is recorded when the returned coroutine is first resumed, not when the function is
  // called, so calls_ shows what was really awaited. The coroutine reads its captures from the
  // closure, which therefore has to outlive it; here the std::function stored in the AccountWork
  // keeps it.
  std::function<boost::asio::awaitable<void>()> step(std::string name) {
    return [this, name]() -> boost::asio::awaitable<void> {
      calls_.push_back(name);
      co_return;
    };
  }

  AccountWork work(PostMode mode) {
    AccountWork w;
    w.interrupt_account_requests = step("interrupt_account_requests");
    w.close_live_voice = step("close_live_voice");
    w.interrupt_task_executions = step("interrupt_task_executions");
    w.stop_scheduler = step("stop_scheduler");
    w.stop_plugins = step("stop_plugins");
    w.stop_message_wakes = step("stop_message_wakes");
    w.cancel_reflections = step("cancel_reflections");
    w.end_terminals = [this](std::vector<core::Uuid> ids) -> boost::asio::awaitable<TerminalsEnded> {
      calls_.push_back("end_terminals");
      // all_ended starts as the result of the host's kill_all and one failing id turns it false.
      // For ids {ends, stuck} with stuck in failing_terminals_, the answer is ended = {ends},
      // all_ended = false.
      TerminalsEnded outcome{.ended = {}, .all_ended = host_kill_ok_};
      for (const core::Uuid& id : ids) {
        if (failing_terminals_.contains(id)) outcome.all_ended = false;
        else outcome.ended.push_back(id);
      }
      co_return outcome;
    };
    w.cancel_chat_run = [this](core::Uuid, core::Uuid run) -> boost::asio::awaitable<ChatRunCancel> {
      calls_.push_back("cancel_chat_run");
      // A run without an entry in chat_outcomes_ ends normally, so a test lists only the runs that
      // should answer otherwise.
      auto it = chat_outcomes_.find(run);
      co_return it == chat_outcomes_.end() ? ChatRunCancel::Ended : it->second;
    };
    w.begin_renderer_navigation = [this] {
      calls_.push_back("begin_renderer_navigation");
      return navigation_ok_;
    };
    w.reset_native_browser_surfaces = [this] {
      calls_.push_back("reset_native_browser_surfaces");
      return true;
    };
    // The poster shares the loop that tear_down() runs, so a posted browser reset gets its turn
    // while the teardown is waiting for it.
    w.main_thread = std::make_shared<LoopPoster>(io_, mode);
    w.cancel_account_scoped_work = step("cancel_account_scoped_work");
    // Only the name is kept, because the elapsed time differs from run to run.
    w.record_duration = [this](std::string_view name, std::chrono::nanoseconds) { recorded_.emplace_back(name); };
    return w;
  }

  TeardownResult tear_down() { return vz::testing::run_to_completion(io_, resources_.teardown(TeardownScope::SignedOut)); }
  void run(boost::asio::awaitable<void> task) { vz::testing::run_to_completion(io_, std::move(task)); }
  std::vector<core::Uuid> tracked_terminals() { return vz::testing::run_to_completion(io_, resources_.terminals()); }
  std::vector<std::pair<core::Uuid, core::Uuid>> tracked_runs() {
    return vz::testing::run_to_completion(io_, resources_.chat_runs());
  }
  bool logged(std::string_view text) {
    return std::ranges::any_of(log_, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Declared first and so destroyed last: resources_ holds the attached work, and with it a poster
  // that refers to this loop.
  boost::asio::io_context io_;
  AuthenticatedResources resources_;
  // Grows over every teardown of a test; a test that runs several and looks at the order has to
  // clear it in between.
  std::vector<std::string> calls_;
  std::vector<std::string> log_;
  std::vector<std::string> recorded_;
  std::set<core::Uuid> failing_terminals_;
  std::map<core::Uuid, ChatRunCancel> chat_outcomes_;
  bool host_kill_ok_ = true;
  bool navigation_ok_ = true;
};

TEST_F(TeardownTest, StopsEveryServiceInOrderAndRecordsItsDuration) {
  resources_.attach_work(work(PostMode::Runs));
  EXPECT_EQ(tear_down(), TeardownResult::Complete);
  // The three branches run side by side, so only the steps around them
  // have a fixed order.
  const std::vector<std::string> before{"interrupt_account_requests", "close_live_voice",
                                        "interrupt_task_executions",  "stop_scheduler",
                                        "stop_plugins",               "stop_message_wakes",
                                        "cancel_reflections"};
  // Stops the test before the iterator arithmetic below can pass the end: before has 7 names and
  // the last step comes after them, so at least 8 calls are needed.
  ASSERT_GE(calls_.size(), before.size() + 1);
  EXPECT_EQ(std::vector<std::string>(calls_.begin(), calls_.begin() + static_cast<long>(before.size())), before);
  EXPECT_EQ(calls_.back(), "cancel_account_scoped_work");
  for (const char* branch : {"end_terminals", "begin_renderer_navigation", "reset_native_browser_surfaces"})
    EXPECT_NE(std::ranges::find(calls_, branch), calls_.end()) << branch;
  EXPECT_EQ(recorded_, std::vector<std::string>{"auth.teardown"});
  EXPECT_TRUE(logged("auth.privileged_resources_revoked reason=signed_out"));
  EXPECT_TRUE(logged("performance.auth_teardown"));
  EXPECT_TRUE(logged("terminal_count=0 chat_count=0 ok=true"));
}

// Each way the browser reset can fail makes the teardown incomplete and
// records no duration, while the terminals and chats still end.
TEST_F(TeardownTest, BrowserResetFailuresLeaveTheTeardownIncomplete) {
  struct Case {
    const char* name;
    PostMode mode;
    bool navigation_ok;
  };
  for (const Case& c : {Case{"poster refuses", PostMode::Refuses, true},
                        Case{"task dropped unrun", PostMode::Drops, true},
                        Case{"navigation fails", PostMode::Runs, false}}) {
    SCOPED_TRACE(c.name);
    // The three cases share one fixture. Without clearing, a log line or a call left by an earlier
    // case could satisfy the checks of the next one.
    calls_.clear();
    recorded_.clear();
    log_.clear();
    // The fake reads this flag through the fixture when it is called, so it has to be set before
    // the teardown, not before work() builds the functions.
    navigation_ok_ = c.navigation_ok;
    resources_.attach_work(work(c.mode));
    const core::Uuid terminal = core::Uuid::v4();
    run(resources_.track_terminal(terminal));
    run(resources_.track_chat_run(core::Uuid::v4(), core::Uuid::v4()));
    EXPECT_EQ(tear_down(), TeardownResult::Incomplete);
    EXPECT_TRUE(recorded_.empty());
    EXPECT_TRUE(logged("auth.privileged_resource_teardown_failed"));
    // The counts are 1 in each pass because the previous pass ended its terminal and its chat
    // turn, as the two registry checks below confirm.
    EXPECT_TRUE(logged("terminal_count=1 chat_count=1"));
    EXPECT_TRUE(tracked_terminals().empty());
    EXPECT_TRUE(tracked_runs().empty());
    EXPECT_EQ(calls_.back(), "cancel_account_scoped_work");
  }
}

TEST_F(TeardownTest, WhatDidNotEndStaysTrackedForTheNextTeardown) {
  resources_.attach_work(work(PostMode::Runs));
  const core::Uuid ends = core::Uuid::v4();
  const core::Uuid stuck = core::Uuid::v4();
  failing_terminals_.insert(stuck);
  run(resources_.track_terminal(ends));
  run(resources_.track_terminal(stuck));
  const core::Uuid finished_thread = core::Uuid::v4(), finished_run = core::Uuid::v4();
  const core::Uuid failed_thread = core::Uuid::v4(), failed_run = core::Uuid::v4();
  // NotFound counts as ended: a turn its owner no longer knows cannot be stopped again, so its
  // entry goes. Failed keeps the entry for another try.
  chat_outcomes_[finished_run] = ChatRunCancel::NotFound;
  chat_outcomes_[failed_run] = ChatRunCancel::Failed;
  run(resources_.track_chat_run(finished_thread, finished_run));
  run(resources_.track_chat_run(failed_thread, failed_run));

  EXPECT_EQ(tear_down(), TeardownResult::Incomplete);
  // The counts cover what was tracked when the teardown started, 2 and 2, and not the one of each
  // that is left afterwards.
  EXPECT_TRUE(logged("terminal_count=2 chat_count=2"));
  EXPECT_EQ(tracked_terminals(), std::vector<core::Uuid>{stuck});
  EXPECT_EQ(tracked_runs(), (std::vector<std::pair<core::Uuid, core::Uuid>>{{failed_thread, failed_run}}));

  // Once they can end, the next teardown ends them and is complete.
  failing_terminals_.clear();
  // With no entry left, the fake answers Ended for failed_run. Nothing is tracked again before the
  // second teardown, so it works from what the first one kept.
  chat_outcomes_.clear();
  EXPECT_EQ(tear_down(), TeardownResult::Complete);
  EXPECT_TRUE(tracked_terminals().empty());
  EXPECT_TRUE(tracked_runs().empty());
}

TEST_F(TeardownTest, AFailedHostKillAllFailsTheTerminalsEvenWhenEachEnded) {
  resources_.attach_work(work(PostMode::Runs));
  run(resources_.track_terminal(core::Uuid::v4()));
  // The fake now reports ended = {id} together with all_ended = false: the id is forgotten, yet
  // the result is still Incomplete.
  host_kill_ok_ = false;
  EXPECT_EQ(tear_down(), TeardownResult::Incomplete);
  EXPECT_TRUE(tracked_terminals().empty()) << "the terminal that ended is forgotten";
}

TEST_F(TeardownTest, WaitsForAnEffectInFlightBeforeStoppingServices) {
  resources_.attach_work(work(PostMode::Runs));
  EffectGate::SharedGuard effect = vz::testing::run_to_completion(io_, resources_.gate().shared());
  std::optional<TeardownResult> result;
  // Spawned rather than run to completion, since the teardown cannot finish while this test holds
  // the shared side. The lambda captures nothing and takes references as parameters: they are
  // copied into the coroutine's frame, whereas captures would die with the temporary closure at
  // the end of this statement.
  boost::asio::co_spawn(
      io_,
      [](AuthenticatedResources& resources, std::optional<TeardownResult>& out) -> boost::asio::awaitable<void> {
        out = co_await resources.teardown(TeardownScope::SignedOut);
      }(resources_, result),
      boost::asio::detached);
  // An io_context that ran out of work stays stopped until restart(), and poll() would then run
  // nothing. poll() returns once no handler is ready, so it does not block on the waiting
  // teardown.
  io_.restart();
  io_.poll();
  // Interrupting the account requests is the one step that comes before the wait for the gate.
  EXPECT_EQ(calls_, std::vector<std::string>{"interrupt_account_requests"});
  effect.release();
  io_.restart();
  io_.run();
  // An empty optional compares unequal to a value, so this also fails when the teardown did not
  // finish.
  EXPECT_EQ(result, TeardownResult::Complete);
  EXPECT_NE(std::ranges::find(calls_, "close_live_voice"), calls_.end());
  EXPECT_EQ(resources_.gate().shared_holders(), 0u);
}

// Without native browser surfaces nothing is posted to the main thread: the
// new renderer document alone decides the browser branch.
TEST_F(TeardownTest, WithoutNativeSurfacesTheNewDocumentDecidesTheBrowserBranch) {
  for (const bool navigation_ok : {true, false}) {
    navigation_ok_ = navigation_ok;
    AccountWork w = work(PostMode::Refuses);
    w.reset_native_browser_surfaces = nullptr;
    w.main_thread = nullptr;
    resources_.attach_work(std::move(w));
    EXPECT_EQ(tear_down(), navigation_ok ? TeardownResult::Complete : TeardownResult::Incomplete) << navigation_ok;
  }
}

// A program that built none of the services still tears down; tracked work
// it has no service to end makes the result incomplete and stays tracked.
TEST_F(TeardownTest, AbsentServicesAreSkipped) {
  // attach_work is not called in this test, so the members of work_ are empty; calling an empty
  // std::function without checking it first would throw std::bad_function_call.
  EXPECT_EQ(tear_down(), TeardownResult::Complete);
  const core::Uuid terminal = core::Uuid::v4();
  run(resources_.track_terminal(terminal));
  EXPECT_EQ(tear_down(), TeardownResult::Incomplete);
  EXPECT_EQ(tracked_terminals(), std::vector<core::Uuid>{terminal});
}

// One signed-in session whose leases hold while `signed_in` does.
class Leases final : public SessionLeases, public std::enable_shared_from_this<Leases> {
 public:
  bool signed_in = true;
  std::expected<SessionLease, domain::AuthServiceError> issue_lease() const override {
    if (!signed_in) return std::unexpected(domain::AuthServiceError::AuthenticationRequired);
    SessionLease lease;
    lease.user_id = "owner";
    // Needs the object to be owned by a shared_ptr, as the test's make_shared does; otherwise
    // weak_from_this() gives an empty pointer and the lease names no issuer.
    lease.issuer = weak_from_this();
    return lease;
  }
  // Ignores which lease is asked about: clearing signed_in invalidates the ones already issued
  // too.
  bool revalidate_lease(const SessionLease&) const override { return signed_in; }
  void revoke_lease(std::uint64_t) const override {}
};

// Whatever command begins an effect for the signed-in session starts the
// routine scheduler that a sign-out stopped; an effect refused starts
// nothing.
TEST_F(TeardownTest, EveryEffectBegunForTheSessionStartsTheScheduler) {
  auto resources = std::make_shared<AuthenticatedResources>();
  int starts = 0;
  AccountWork started = work(PostMode::Runs);
  started.start_scheduler = [&starts] { ++starts; };
  resources->attach_work(std::move(started));
  auto leases = std::make_shared<Leases>();
  const SignedInSession session{.sign_in = leases, .resources = resources};
  // Command and effect are locals, so the shared side is given back when begin returns. If it were
  // kept, the teardown below would wait for the gate without end.
  const auto begin = [&] {
    EntitledCommand command = session.entitle();
    auto effect = vz::testing::run_to_completion(io_, command.begin_effect(*resources));
    return effect.has_value();
  };
  EXPECT_TRUE(begin());
  EXPECT_TRUE(begin());
  // One start for each effect, not one for the session; AccountWork leaves it to start_scheduler
  // to do nothing when the scheduler already runs.
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(vz::testing::run_to_completion(io_, resources->teardown(TeardownScope::SignedOut)), TeardownResult::Complete);
  EXPECT_EQ(std::ranges::count(calls_, "stop_scheduler"), 1);
  // From here issue_lease fails, so the effect is refused and the count stays at 2.
  leases->signed_in = false;
  EXPECT_FALSE(begin());
  EXPECT_EQ(starts, 2);
}

}  // namespace
}  // namespace vz::account
