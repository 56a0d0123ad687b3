// Wake intents and wake runs on a real database file and a manual clock.

#include "persistence/agents/agent_message_wake_runs.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/agents/agent_mail_test_support.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::mail_testing {
namespace {

using State = AgentMessageWakeRunState;
using vz::testing::error_of;

// Lease expectations are written against this value. With the clock still at its start, a claim's
// lease must end at kStart + 120'000, and the sweeps are given kStart-based times directly.
constexpr std::int64_t kStart = 1'700'000'000'000;
// The owner that authority() fills in by default. Tests use mail_id(901) when they need a second,
// different owner.
const core::Uuid kOwner = mail_id(900);

// Every test starts with Agents 1 and 2. Agent 2 is the default recipient of both add_intent and
// authority, so a test names an Agent only when it needs another one.
class WakeRuns : public MailStoreFile {
 protected:
  void SetUp() override {
    MailStoreFile::SetUp();
    add_agent(1);
    add_agent(2);
  }

  // An intent of message `n` for Agent `agent`, written at `at`.
  void add_intent(std::int64_t n, std::int64_t agent = 2, std::int64_t at = 1) {
    // Written straight to the table without a column list, so the values must keep the column
    // order: message, recipient, time.
    exec("INSERT INTO agent_message_wake_intents VALUES ('" + mail_id(n).to_string() + "', '" +
         agent_id(agent).to_string() + "', " + std::to_string(at) + ")");
  }
  // The claim number fixes both the claim id and the chat: claim 3 is mail_id(5'003) with
  // chat_id(3). Two calls with the same number therefore name the same run, and the offset of
  // 5'000 keeps claim ids apart from the small message numbers and from owners 900 and 901.
  static AgentMessageWakeAuthority authority(std::int64_t claim, std::vector<std::int64_t> messages,
                                             std::int64_t agent = 2, core::Uuid owner = kOwner) {
    AgentMessageWakeAuthority out{mail_id(5'000 + claim), owner, agent_id(agent), chat_id(claim), {}};
    for (std::int64_t n : messages) out.message_ids.push_back(mail_id(n));
    return out;
  }
  // Throws on a database error, so an empty result here means that the claim was refused without
  // error. Tests that expect an error call claim_agent_message_wake_run themselves.
  std::optional<AgentMessageWakeRun> claim(const AgentMessageWakeAuthority& a) {
    auto claimed = claim_agent_message_wake_run(database(), a);
    if (!claimed) throw std::runtime_error(claimed.error().to_string() + " " + std::string(claimed.error().sentence()));
    return *claimed;
  }
  // The inner SELECT is NULL when the run has no row, and COALESCE turns that into "gone", which
  // is none of the four state names.
  std::string state_of(std::int64_t claim) {
    return text("SELECT COALESCE((SELECT state FROM agent_message_wake_runs WHERE claim_id = '" +
                mail_id(5'000 + claim).to_string() + "'), 'gone')");
  }
  std::int64_t intents() { return count("SELECT count(*) FROM agent_message_wake_intents"); }
  // The setter refuses a stale revision, so the current one is loaded first. The function returns
  // void because the ASSERT macros need that.
  void switch_messaging(bool enabled) {
    auto current = load_agent_messaging_preference(database());
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(set_agent_messaging_preference(database(), current->revision, enabled).has_value());
  }
};

TEST_F(WakeRuns, RefusesABadAuthorityBeforeAnyLock) {
  auto with = [](std::vector<std::int64_t> ids, core::Uuid owner = kOwner) { return authority(1, ids, 2, owner); };
  auto nil_claim = with({1});
  nil_claim.claim_id = core::Uuid{};
  auto nil_message = with({1});
  nil_message.message_ids.push_back(core::Uuid{});
  // Six is one more than kMaxAgentMessageWakeMessages. The nil owner is a separate rule:
  // validate_agent_message_wake_run_identity takes no owner, yet these three operations must
  // refuse a nil one too.
  const std::vector<std::pair<const char*, AgentMessageWakeAuthority>> cases = {
      {"six messages", with({1, 2, 3, 4, 5, 6})},
      {"no messages", with({})},
      {"repeated message", with({1, 1})},
      {"nil message", nil_message},
      {"nil claim", nil_claim},
      {"nil owner", with({1}, core::Uuid{})},
  };
  for (const auto& [what, bad] : cases) {
    SCOPED_TRACE(what);
    const std::string_view kInvalid = "The Agent message wake authority is invalid.";
    EXPECT_EQ(error_of(claim_agent_message_wake_run(database(), bad)).sentence(), kInvalid);
    EXPECT_EQ(error_of(mark_agent_message_wake_run_launching(database(), bad)).sentence(), kInvalid);
    EXPECT_EQ(error_of(mark_agent_message_wake_run_started(database(), bad)).sentence(), kInvalid);
  }
  // The operations that take no authority check their own arguments, each with its own sentence: a
  // nil recipient, a nil message id, and a time below zero.
  EXPECT_EQ(error_of(agent_message_wake_intent_ids(database(), core::Uuid{})).sentence(),
            "The Agent message recipient is invalid.");
  EXPECT_EQ(error_of(retire_agent_message_wake_intent(database(), agent_id(2), core::Uuid{})).sentence(),
            "The Agent message wake intent is invalid.");
  EXPECT_EQ(error_of(release_expired_agent_message_wake_runs(database(), -1)).sentence(),
            "The Agent message wake time is invalid.");
  EXPECT_EQ(error_of(quarantine_expired_agent_message_wake_handoffs(database(), -1)).sentence(),
            "The Agent message wake time is invalid.");
}

TEST_F(WakeRuns, AClaimHoldsItsLeaseFor120Seconds) {
  add_intent(1);
  add_intent(2);
  // The ids are passed as 2, 1 on purpose: the run must keep the caller's order and not sort them.
  auto first = claim(authority(1, {2, 1}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (AgentMessageWakeRun{
                        mail_id(5'001), kOwner, agent_id(2), chat_id(1), State::Claimed, {mail_id(2), mail_id(1)}}));
  EXPECT_EQ(count("SELECT lease_expires_at_unix_ms FROM agent_message_wake_runs"), kStart + 120'000);

  // One millisecond before the lease ends, the run still blocks a second owner's claim. The answer
  // is the existing run, so a caller must compare the claim id to learn whether it won.
  clock_->advance(std::chrono::milliseconds(119'999));
  auto other = claim(authority(2, {1}, 2, mail_id(901)));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->claim_id, mail_id(5'001)) << "the active run comes back, whoever asks";
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_wake_runs"), 1);

  // Now exactly 120'000 ms have passed. The end itself counts as expired, so the new claim
  // replaces the old run.
  clock_->advance(std::chrono::milliseconds(1));
  auto renewed = claim(authority(3, {1}, 2, mail_id(901)));
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->claim_id, mail_id(5'003)) << "at the lease's end the old claim is gone";
  EXPECT_EQ(state_of(1), "gone");
  // The old run had two items and the new one has one, so a count of 1 shows that the old items
  // went with their run.
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_wake_run_items"), 1);
  EXPECT_EQ(intents(), 2) << "claims never touch intents";
}

TEST_F(WakeRuns, AClaimAnswersNoneWhenItMayNotWake) {
  add_agent(3, false);
  add_intent(1);
  add_intent(7, 3);
  EXPECT_FALSE(claim(authority(1, {7}, 3)).has_value()) << "recipient does not allow messaging";
  // One missing intent refuses the whole claim; it is not cut down to message 1.
  EXPECT_FALSE(claim(authority(1, {1, 2})).has_value()) << "message 2 has no intent";
  // An unknown recipient is an error, unlike a known one that does not allow messaging, which
  // gives none.
  EXPECT_EQ(error_of(claim_agent_message_wake_run(database(), authority(1, {1}, 77))).sentence(),
            "The agent no longer exists.");

  // Three minutes outlast the 120 s lease, and retiring the intent makes the next claim fail. The
  // expired run must be gone even so: the deletion has to be kept when the claim itself answers
  // none.
  ASSERT_TRUE(claim(authority(2, {1})).has_value());
  clock_->advance(std::chrono::minutes(3));
  ASSERT_TRUE(retire_agent_message_wake_intent(database(), agent_id(2), mail_id(1)).value());
  EXPECT_FALSE(claim(authority(3, {1})).has_value());
  EXPECT_EQ(state_of(2), "gone") << "expired claims go all the same";

  add_intent(4);
  switch_messaging(false);
  EXPECT_FALSE(claim(authority(4, {4})).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_wake_runs"), 0);
}

TEST_F(WakeRuns, ARunMovesThroughLaunchingAndStarted) {
  add_intent(1);
  add_intent(2);
  add_intent(3);
  ASSERT_TRUE(claim(authority(1, {1, 2})).has_value());
  // The message list must match the run's items in order as well as in content.
  EXPECT_EQ(error_of(mark_agent_message_wake_run_launching(database(), authority(1, {2, 1}))).sentence(),
            "The Agent message wake authority is invalid.")
      << "another order";
  EXPECT_EQ(error_of(mark_agent_message_wake_run_started(database(), authority(1, {1, 2}))).sentence(),
            "The Agent message wake authority is invalid.")
      << "not launching yet";
  // A run that is still claimed cannot be completed; the owner gives it up with a release.
  EXPECT_EQ(error_of(complete_agent_message_wake_run(database(), authority(1, {1, 2}))).sentence(),
            "The Agent message wake authority is invalid.");

  // With messaging off, the hand-off answers false, not an error, and leaves the run claimed. The
  // same owner can therefore try again once messaging is back on, as happens below.
  switch_messaging(false);
  EXPECT_EQ(outcome(mark_agent_message_wake_run_launching(database(), authority(1, {1, 2}))), "false");
  EXPECT_EQ(state_of(1), "claimed");
  switch_messaging(true);
  EXPECT_EQ(
      error_of(mark_agent_message_wake_run_launching(database(), authority(1, {1, 2}, 2, mail_id(901)))).sentence(),
      "The Agent message wake authority is invalid.")
      << "another owner";
  EXPECT_EQ(outcome(mark_agent_message_wake_run_launching(database(), authority(1, {1, 2}))), "true");
  // The empty message list is not what stops this release, since release ignores the ids. The
  // launching state does.
  EXPECT_EQ(outcome(release_agent_message_wake_run(database(), authority(1, {}))), "false")
      << "a launching run is never released";
  // Message 3 has a free intent, but the recipient's launching run is still active and comes back
  // instead.
  EXPECT_EQ(claim(authority(2, {3}))->claim_id, mail_id(5'001));

  EXPECT_EQ(outcome(mark_agent_message_wake_run_started(database(), authority(1, {1, 2}))), "true");
  EXPECT_EQ(intents(), 1) << "the run's intents are gone";
  // Repeating the call on a started run succeeds, although its intents were already deleted by the
  // first one.
  EXPECT_EQ(outcome(mark_agent_message_wake_run_started(database(), authority(1, {1, 2}))), "true");
  auto started = list_started_agent_message_wake_runs(database());
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->size(), 1u);
  EXPECT_EQ(started->front().state, State::Started);

  clock_->advance(std::chrono::hours(1));
  EXPECT_EQ(release_expired_agent_message_wake_runs(database(), clock_->now_unix_ms()).value(), 0u)
      << "a started run never expires";
  EXPECT_EQ(outcome(complete_agent_message_wake_run(database(), authority(1, {1, 2}, 2, mail_id(901)))), "true")
      << "completion does not look at the owner";
  EXPECT_EQ(state_of(1), "gone");
  EXPECT_EQ(outcome(complete_agent_message_wake_run(database(), authority(1, {1, 2}))), "true") << "already gone";
}

TEST_F(WakeRuns, ReleaseAndSweepDropOnlyClaims) {
  add_intent(1);
  add_intent(2, 1);
  ASSERT_TRUE(claim(authority(1, {1})).has_value());
  // A release by another owner answers false, where the mark operations report an error.
  EXPECT_EQ(outcome(release_agent_message_wake_run(database(), authority(1, {}, 2, mail_id(901)))), "false");
  EXPECT_EQ(outcome(release_agent_message_wake_run(database(), authority(1, {}))), "true");
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_wake_run_items"), 0);

  // Claiming message 1 again works because the release removed only the run and left the intent.
  ASSERT_TRUE(claim(authority(2, {1})).has_value());
  ASSERT_TRUE(claim(authority(3, {2}, 1)).has_value());
  // Runs 2 and 3 have the same lease end and differ only in state, so the sweep's count of 1 below
  // shows that it skips launching runs.
  ASSERT_TRUE(mark_agent_message_wake_run_launching(database(), authority(3, {2}, 1)).value());
  EXPECT_EQ(release_expired_agent_message_wake_runs(database(), kStart + 119'999).value(), 0u);
  EXPECT_EQ(release_expired_agent_message_wake_runs(database(), kStart + 120'000).value(), 1u);
  EXPECT_EQ(state_of(2), "gone");
  EXPECT_EQ(state_of(3), "launching");
}

TEST_F(WakeRuns, AnExpiredHandOffIsSetAsideAndNeverWokenAgain) {
  add_intent(1, 2, 10);
  add_intent(2, 2, 20);
  ASSERT_TRUE(claim(authority(1, {1})).has_value());
  ASSERT_TRUE(mark_agent_message_wake_run_launching(database(), authority(1, {1})).value());

  // The hand-off uses the lease taken at the claim, so the same limit applies: nothing at 119'999
  // ms, set aside at 120'000 ms.
  auto early = quarantine_expired_agent_message_wake_handoffs(database(), kStart + 119'999);
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->empty());
  EXPECT_EQ(state_of(1), "launching");

  auto set_aside = quarantine_expired_agent_message_wake_handoffs(database(), kStart + 120'000);
  ASSERT_TRUE(set_aside.has_value());
  ASSERT_EQ(set_aside->size(), 1u);
  EXPECT_EQ(set_aside->front().state, State::Ambiguous);
  // Without this deletion the recipient would be listed for message 1 again and could be woken
  // twice for it.
  EXPECT_EQ(
      count("SELECT count(*) FROM agent_message_wake_intents WHERE message_id = '" + mail_id(1).to_string() + "'"), 0);
  auto recipients = agent_message_wake_recipients(database());
  ASSERT_TRUE(recipients.has_value());
  EXPECT_EQ(*recipients, std::vector<core::Uuid>{agent_id(2)}) << "listed again for its newer message only";
  auto newer = claim(authority(2, {2}));
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->claim_id, mail_id(5'002)) << "an ambiguous run is not active";

  // At kStart no lease has ended, so this call sets nothing aside; the one run it returns was made
  // ambiguous by the call before.
  auto again = quarantine_expired_agent_message_wake_handoffs(database(), kStart);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 1u) << "earlier ambiguous runs are still reported";
  EXPECT_EQ(outcome(complete_agent_message_wake_run(database(), authority(1, {1}))), "true");
  EXPECT_EQ(state_of(1), "gone");
}

TEST_F(WakeRuns, ListsPendingWorkOldestFirst) {
  EXPECT_FALSE(agent_message_wake_work_pending(database()).value());
  add_agent(3);
  // Times fall as the numbers rise: message 1 is written at 99 and message 7 at 93. The oldest
  // five are therefore 7, 6, 5, 4, 3, which also shows that order follows time and not the message
  // number.
  for (std::int64_t n = 1; n <= 7; ++n) add_intent(n, 2, 100 - n);
  add_intent(20, 3, 200);
  add_intent(21, 1, 50);
  EXPECT_TRUE(agent_message_wake_work_pending(database()).value());
  EXPECT_EQ(agent_message_wake_intent_ids(database(), agent_id(2)).value(),
            (std::vector<core::Uuid>{mail_id(7), mail_id(6), mail_id(5), mail_id(4), mail_id(3)}));
  // Recipients are ranked by their oldest intent: Agent 1 at 50, Agent 2 at 93, Agent 3 at 200.
  EXPECT_EQ(agent_message_wake_recipients(database()).value(),
            (std::vector<core::Uuid>{agent_id(1), agent_id(2), agent_id(3)}));
  // Agent 1 leaves the list because it now has an active run; its intent is still there.
  ASSERT_TRUE(claim(authority(1, {21}, 1)).has_value());
  EXPECT_EQ(agent_message_wake_recipients(database()).value(), (std::vector<core::Uuid>{agent_id(2), agent_id(3)}));
}

TEST_F(WakeRuns, DeletingTheRecipientRemovesItsRunsAndIntents) {
  add_intent(1);
  add_intent(2);
  ASSERT_TRUE(claim(authority(1, {1, 2})).has_value());
  // Deleting the Agent must clear the run, its items and both intents, or pending work would be
  // reported for a recipient that no longer exists.
  delete_agent(2);
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_wake_runs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM agent_message_wake_run_items"), 0);
  EXPECT_EQ(intents(), 0);
  EXPECT_FALSE(agent_message_wake_work_pending(database()).value());
}

}  // namespace
}  // namespace vz::persistence::mail_testing
