// The Auto controller's registry: one request per pane, generations, turn
// counts, cancel permits and the three ways requests go.

#include "hosted/autopilot_controller.hpp"

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "tests/support/async_test.hpp"

namespace vz::hosted {
namespace {

// Every test gets a controller of its own and four fresh identifiers that stay fixed for its
// length, so two calls of `authority(3)` name the same request.
class AutopilotControllerTest : public ::testing::Test {
 protected:
  // A nil `run` stands for the fixture's own run, so a nil run id cannot be asked for here; the
  // test of invalid values blanks the fields afterwards.
  AutopilotAuthority authority(std::uint16_t generation, core::Uuid run = {}) const {
    return {.agent_id = agent_,
            .pane_id = pane_,
            .session_id = session_,
            .run_id = run.is_nil() ? run_ : run,
            .generation = generation};
  }
  // Takes no transition guard. A test that registers while a cancel is running has to hold the
  // guard first.
  AutopilotRequestLease begin(const AutopilotAuthority& request) {
    auto lease = controller_.begin(request);
    EXPECT_TRUE(lease.has_value());
    return std::move(*lease);
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(runtime_.executor(), std::move(operation));
  }
  void run(boost::asio::awaitable<void> operation) { vz::testing::run_on(runtime_.executor(), std::move(operation)); }
  // Gives the wait a value, so that a test can hold it as a future. The lease is taken by
  // reference and must outlive the wait.
  static boost::asio::awaitable<bool> ends(const AutopilotRequestLease& lease) {
    auto waiting = lease.cancelled();
    co_await std::move(waiting);
    co_return true;
  }

  // Declared before the controller, which takes its executor: members are destroyed in reverse
  // order, so the runtime outlives the controller.
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  AutopilotController controller_{runtime_.executor()};
  const core::Uuid agent_ = core::Uuid::v4();
  const core::Uuid pane_ = core::Uuid::v4();
  const core::Uuid session_ = core::Uuid::v4();
  const core::Uuid run_ = core::Uuid::v4();
};

TEST_F(AutopilotControllerTest, ANewerGenerationReplacesTheOlderAndCarriesItsCount) {
  const AutopilotRequestLease third = begin(authority(3));
  ASSERT_TRUE(controller_.complete_turn(third));
  ASSERT_TRUE(controller_.complete_turn(third));
  const AutopilotRequestLease fourth = begin(authority(4));
  EXPECT_TRUE(third.is_cancelled()) << "the third answers \"Auto was cancelled.\"";
  EXPECT_EQ(controller_.turns_used(fourth), 2);
  EXPECT_EQ(controller_.turns_used(third), std::unexpected(AutopilotRefusal::NotActive));
  EXPECT_EQ(controller_.complete_turn(third), std::unexpected(AutopilotRefusal::NotActive)) << "stale";

  // An equal or older generation of the run leaves the registered one be.
  for (std::uint16_t generation : {4, 2}) {
    // Generation 4 is registered: 4 is its equal and 2 is older. Neither may signal it or touch
    // its count, as the next two checks show.
    EXPECT_EQ(controller_.begin(authority(generation)).error(), AutopilotRefusal::NotActive);
  }
  EXPECT_FALSE(fourth.is_cancelled());
  EXPECT_EQ(controller_.turns_used(fourth), 2);

  // A run continues over a restarted terminal; a new run starts at 0.
  AutopilotAuthority moved = authority(5);
  // Only the session differs in kind here; agent, pane and run stay, so the count of 2 is
  // inherited once more.
  moved.session_id = core::Uuid::v4();
  const AutopilotRequestLease fifth = begin(moved);
  EXPECT_EQ(controller_.turns_used(fifth), 2);
  const AutopilotRequestLease other_run = begin(authority(1, core::Uuid::v4()));
  EXPECT_TRUE(fifth.is_cancelled());
  EXPECT_EQ(controller_.turns_used(other_run), 0);
  AutopilotAuthority other_agent = authority(9, other_run.authority().run_id);
  other_agent.agent_id = core::Uuid::v4();
  EXPECT_EQ(controller_.turns_used(begin(other_agent)), 0);
  // Six requests were registered in turn or refused on one pane, and each accepted one took the
  // place of the last.
  EXPECT_EQ(controller_.active_requests(), 1u);
}

TEST_F(AutopilotControllerTest, NilIdentifiersAndGenerationZeroAreInvalid) {
  // The unary plus turns each lambda into a plain function pointer. Without it every lambda has a
  // type of its own and the list has no common element type.
  for (auto edit : {+[](AutopilotAuthority& a) { a.agent_id = {}; }, +[](AutopilotAuthority& a) { a.pane_id = {}; },
                    +[](AutopilotAuthority& a) { a.session_id = {}; }, +[](AutopilotAuthority& a) { a.run_id = {}; },
                    +[](AutopilotAuthority& a) { a.generation = 0; }}) {
    AutopilotAuthority request = authority(1);
    edit(request);
    EXPECT_EQ(controller_.begin(request).error(), AutopilotRefusal::Invalid);
    EXPECT_EQ(controller_.authority_refusal(request), AutopilotRefusal::Invalid);
    EXPECT_EQ(run(controller_.cancel_request(request)).error(), AutopilotRefusal::Invalid);
  }
  EXPECT_EQ(controller_.active_requests(), 0u);
}

TEST_F(AutopilotControllerTest, TheCountStopsAtItsEnd) {
  const AutopilotRequestLease lease = begin(authority(1));
  // The count ends at 65,535, the largest 16-bit value. The last five calls still succeed but
  // leave it there; wrapped, it would read 65,540 - 65,536 = 4.
  for (int i = 0; i < 65'540; ++i) ASSERT_TRUE(controller_.complete_turn(lease));
  EXPECT_EQ(controller_.turns_used(lease), 65'535);
}

TEST_F(AutopilotControllerTest, ACancelMatchesAllFiveValuesAndLeavesAPermitForTheWait) {
  const AutopilotRequestLease lease = begin(authority(3));
  // Each differs from the registered request in one value, the generation or the run. Even a newer
  // generation of the same run cancels nothing.
  for (AutopilotAuthority other : {authority(4), authority(3, core::Uuid::v4())}) {
    EXPECT_EQ(run(controller_.cancel_request(other)).error(), AutopilotRefusal::NotActive);
  }
  EXPECT_FALSE(lease.is_cancelled());
  EXPECT_TRUE(run(controller_.cancel_request(authority(3))).has_value());
  EXPECT_EQ(run(controller_.cancel_request(authority(3))).error(), AutopilotRefusal::NotActive) << "once only";
  // Cancelled before anybody waits: the wait ends at once.
  run(lease.cancelled());
  EXPECT_FALSE(controller_.ensure_authority(authority(3)));
}

TEST_F(AutopilotControllerTest, AnEndedTerminalCancelsOnlyItsAgentsRequestOnIt) {
  const AutopilotRequestLease lease = begin(authority(1));
  // First another agent on the same session, then the same agent on another session: one mismatch
  // is enough to keep the request.
  run(controller_.cancel_for_terminal(core::Uuid::v4(), pane_, session_));
  run(controller_.cancel_for_terminal(agent_, pane_, core::Uuid::v4()));
  EXPECT_FALSE(lease.is_cancelled());
  EXPECT_TRUE(controller_.ensure_authority(authority(1)));
  run(controller_.cancel_for_terminal(agent_, pane_, session_));
  EXPECT_TRUE(lease.is_cancelled());
  EXPECT_EQ(controller_.active_requests(), 0u);
}

TEST_F(AutopilotControllerTest, CancelAllEndsEveryWaitAndEmptiesTheRegistry) {
  const AutopilotRequestLease first = begin(authority(1));
  AutopilotAuthority elsewhere = authority(1);
  elsewhere.pane_id = core::Uuid::v4();
  const AutopilotRequestLease second = begin(elsewhere);
  // The wait may begin before or after the cancel below. Both orders must end it, by waking it or
  // by the permit left behind.
  auto waiting = vz::testing::start_future(runtime_.executor(), ends(first));
  run(controller_.cancel_all());
  // The time limit turns a lost signal into a failed test; without it the test would hang.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_EQ(controller_.active_requests(), 0u);
}

TEST_F(AutopilotControllerTest, TheRequestMovesToANewSessionOnlyWhileItHolds) {
  const AutopilotRequestLease lease = begin(authority(2));
  const core::Uuid next = core::Uuid::v4();
  // Generation 1 is not the registered one, so the session stays as it was and the move on the
  // next line can still match.
  EXPECT_FALSE(controller_.move_to_session(authority(1), next));
  EXPECT_TRUE(controller_.move_to_session(authority(2), next));
  AutopilotAuthority moved = authority(2);
  moved.session_id = next;
  EXPECT_TRUE(controller_.ensure_authority(moved));
  EXPECT_FALSE(controller_.ensure_authority(authority(2)));
  // The lease holds its own copy of the authority with the old session, so it no longer equals the
  // moved record.
  EXPECT_EQ(controller_.turns_used(lease), std::unexpected(AutopilotRefusal::NotActive))
      << "a waiting command of the old session ends as stale";
}

}  // namespace
}  // namespace vz::hosted
