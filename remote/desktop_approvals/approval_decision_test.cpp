/*
 * Runs `decide` against a real `Approvals` mirror, a clock set by hand and a scripted host, and
 * checks the two proof functions `proof_accepted` and `ProofReply::read` on their own. The fixture
 * starts from a mirrored command approval and a decision that names it correctly; a test then
 * changes one thing and looks at the answer, at what the run was told and at what the mirror
 * keeps. Changes made before `decided()` meet the first checks, while changes made in
 * `during_proof` can be noticed only by the recheck under the lock.
 */
#include "remote/desktop_approvals/approval_decision.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "tests/support/async_test.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;
using domain::RemoteApprovalRisk;
using wire::RemoteApprovalDecision;
using wire::RemoteCommandOutcome;

// Unix seconds; the clock and the mirror both start here, so the tests' offsets count from the
// moment the approval opened.
constexpr std::int64_t kOpened = 1'800'000'000;
// The sentences are written out again here, so a changed wording in the answers makes the tests
// fail.
constexpr std::string_view kOutOfDate = "This approval is out of date. Refresh it on your phone and try again.";
constexpr std::string_view kAnswered = "That request was already answered or closed.";
constexpr std::string_view kExpired = "This approval expired. Decide it on the computer.";
constexpr std::string_view kOff = "Phone approvals are off. Turn them on in Settings → Remote on the computer.";
constexpr std::string_view kNoSessionScope = "This phone can't approve for a whole session.";
constexpr std::string_view kNoSessionRisk = "Session approval isn't available for commands or external writes.";
constexpr std::string_view kUnverified = "Phone verification failed. Confirm again, or decide it on the computer.";
constexpr std::string_view kChanged = "The request changed while your phone verified it. Review it again.";
constexpr std::string_view kNotApplied = "The computer couldn't apply that decision. Decide it on the computer.";

// The ids are fixed, so two approvals made here differ only in their risk and title.
LiveApproval pending(RemoteApprovalRisk risk, std::string title = "Run the tests") {
  return LiveApproval{.approval = {.id = "acp-perm-77",
                                   .tool_name = "execute",
                                   .title = std::move(title),
                                   .detail = std::nullopt,
                                   .risk = risk,
                                   .impact = "Runs a command."},
                      .thread_id = *core::Uuid::parse("0190b3a1-0000-7000-8000-00000000abcd"),
                      .run_id = *core::Uuid::parse("0190b3a1-0000-7000-8000-000000000777")};
}

// The application as a decision sees it, scripted by the test. `during_proof`
// runs while the relay would be checking the attestation.
class ScriptedHost final : public DecideHost {
 public:
  // `live` and `armed_until` read these fields when they run, so a change made between two calls
  // shows up in the second.
  std::optional<LiveApproval> live_approval;
  Arming arming;
  bool link_stands = true;
  bool proof_verifies = false;
  bool run_takes_it = true;
  // Called inside `verify_proof`, which puts it after the first round of checks and before the
  // decision lock is taken.
  std::function<void()> during_proof;
  int proofs_asked = 0;
  // What the run was given, including decisions it then refused.
  std::vector<std::pair<LiveApproval, RemoteApprovalDecision>> responses;

  boost::asio::awaitable<std::optional<LiveApproval>> live(core::Uuid thread_id) override {
    // An approval on another thread is reported as none.
    if (live_approval && live_approval->thread_id == thread_id) co_return live_approval;
    co_return std::nullopt;
  }
  boost::asio::awaitable<Arming> armed_until() override { co_return arming; }
  boost::asio::awaitable<bool> link_unchanged(Link) override { co_return link_stands; }
  boost::asio::awaitable<bool> verify_proof(kit::SignedCommand, Link) override {
    ++proofs_asked;
    if (during_proof) during_proof();
    // Read after the callback, so `during_proof` could still change the relay's answer.
    co_return proof_verifies;
  }
  boost::asio::awaitable<bool> respond(LiveApproval approval, RemoteApprovalDecision decision) override {
    responses.emplace_back(std::move(approval), decision);
    co_return run_takes_it;
  }
};

// One mirrored approval, armed for a day, and a phone's decision on it.
// Public: the tables' rows change the fixture.
class ApprovalDecision : public ::testing::Test {
 public:
  void SetUp() override { mirror(pending(RemoteApprovalRisk::Command)); }

  // Starts over with one approval: the clock goes back to the opening, the arming is renewed, and
  // `asked_` takes the id and nonce the mirror minted. The link, the responses and the host's
  // other switches keep their values, so tests that loop reset those themselves.
  void mirror(LiveApproval approval) {
    clock_.set_unix_ms(kOpened * 1'000);
    // A failed assertion leaves only this function, not the test that called it.
    ASSERT_TRUE(mirror_.observe({approval}, kOpened).has_value());
    const Entry entry = mirror_.entries().back();
    host_.live_approval = approval;
    // 86,400 seconds is one day, far beyond the approval's 1,800, so the arming doesn't end first
    // unless a test changes it.
    host_.arming = {.armed = true, .until = kOpened + 86'400};
    asked_ = wire::ApprovalDecide{.approval_id = entry.id,
                                  .thread_id = approval.thread_id.to_string(),
                                  .decision = RemoteApprovalDecision::AllowOnce,
                                  .nonce = entry.nonce};
  }

  // Issued at the clock's current time and valid for 30 seconds, so a test that first moves the
  // clock still sends a fresh command. At 1,800 seconds after opening it would expire at 1,830,
  // and only the approval is too old.
  kit::SignedCommand command() const {
    const std::int64_t now = clock_.now_unix_ms() / 1'000;
    return kit::SignedCommand{.cmd_id = "0190b3a1-0000-7000-8000-0000000000c1",
                              .link_id = link_.grant.link_id,
                              .command = {asked_},
                              .issued_at = now,
                              .expires_at = now + 30,
                              .attestation = "0190b3a1-0000-7000-8000-0000000000a7"};
  }
  // The command is built before `decide` starts, so time that passes during the proof counts
  // against its 30 seconds.
  wire::RemoteCommandResult decided() {
    return vz::testing::run_to_completion(io_, decide(mirror_, command(), link_, host_, clock_));
  }
  std::optional<RemoteApprovalDecision> entry_decision() const { return mirror_.entries().at(0).decision; }

  static Link phone_link(std::vector<kit::RemoteScope> scopes) {
    Link link;
    link.grant.link_id = "0190b3a1-0000-7000-8000-00000000000l";
    link.grant.phone_id = "0190b3a1-0000-7000-8000-00000000000f";
    link.grant.scopes = std::move(scopes);
    link.name = "Pixel 8";
    return link;
  }

  boost::asio::io_context io_;
  core::ManualClock clock_;
  // The pointer has no owner: it refers to the member `clock_` without ever deleting it. `clock_`
  // must stay declared before `mirror_`, so that it is destroyed after it.
  Approvals mirror_{std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock_)};
  ScriptedHost host_;
  // Lacks the session scope on purpose of the refusal table; tests that allow for a session add
  // it.
  Link link_ = phone_link({kit::RemoteScope::Read, kit::RemoteScope::Approve});
  wire::ApprovalDecide asked_;
};

// Each refusal must also leave no trace: nothing given to the run, no last decision and no mark on
// the entry.
TEST_F(ApprovalDecision, EveryFailedCheckAnswersWithItsOwnRow) {
  struct Row {
    const char* what;
    std::function<void(ApprovalDecision&)> change;
    RemoteCommandOutcome outcome;
    std::string_view message;
  };
  using T = ApprovalDecision;
  // Gives back a change that sets the decision; `d` is captured by value, because the change
  // outlives this call.
  const auto decision = [](RemoteApprovalDecision d) { return [d](T& t) { t.asked_.decision = d; }; };
  // The rows follow the order of the checks, and each leaves the earlier checks passing. The wrong
  // nonce differs only in its last character and so keeps its length, while the shortened one
  // fails on length. The last row changes nothing, since a proof doesn't verify by default.
  const Row rows[] = {
      {"a thread id that is no UUID", [](T& t) { t.asked_.thread_id = "thread-1"; }, RemoteCommandOutcome::Failed,
       kOutOfDate},
      {"the nil thread id", [](T& t) { t.asked_.thread_id = "00000000-0000-0000-0000-000000000000"; },
       RemoteCommandOutcome::Failed, kOutOfDate},
      {"an approval the mirror never minted",
       [](T& t) { t.asked_.approval_id = "0190b3a1-0000-7000-8000-0000000000ff"; }, RemoteCommandOutcome::Refused,
       kOutOfDate},
      {"another approval's thread", [](T& t) { t.asked_.thread_id = "0190b3a1-0000-7000-8000-00000000abce"; },
       RemoteCommandOutcome::Refused, kOutOfDate},
      {"a wrong nonce", [](T& t) { t.asked_.nonce.back() = t.asked_.nonce.back() == 'A' ? 'B' : 'A'; },
       RemoteCommandOutcome::Refused, kOutOfDate},
      {"a nonce cut short", [](T& t) { t.asked_.nonce.pop_back(); }, RemoteCommandOutcome::Refused, kOutOfDate},
      {"an approval decided on the computer meanwhile", [](T& t) { t.host_.live_approval.reset(); },
       RemoteCommandOutcome::Refused, kAnswered},
      {"an approval that changed on the computer", [](T& t) { t.host_.live_approval->approval.title = "Other"; },
       RemoteCommandOutcome::Refused, kAnswered},
      {"1,800 seconds after it opened", [](T& t) { t.clock_.set_unix_ms((kOpened + 1'800) * 1'000); },
       RemoteCommandOutcome::Expired, kExpired},
      {"phone approvals disarmed", [](T& t) { t.host_.arming = {}; }, RemoteCommandOutcome::Refused, kOff},
      {"armed until exactly now", [](T& t) { t.host_.arming.until = kOpened; }, RemoteCommandOutcome::Refused, kOff},
      {"a session allowance without its scope", decision(RemoteApprovalDecision::AllowForSession),
       RemoteCommandOutcome::Refused, kNoSessionScope},
      {"a session allowance of a command",
       [&](T& t) {
         decision(RemoteApprovalDecision::AllowForSession)(t);
         // Without the added scope the answer would be the one about the missing scope, which is
         // checked first.
         t.link_.grant.scopes.push_back(kit::RemoteScope::ApproveSession);
       },
       RemoteCommandOutcome::Refused, kNoSessionRisk},
      {"allowing a command once without a verified attestation", [](T&) {}, RemoteCommandOutcome::Refused, kUnverified},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Undoes the previous row's change to the clock, the approval, the arming or the request. The
    // scope added to the link stays, which doesn't matter to the last row, as it allows once.
    SetUp();
    host_.responses.clear();
    row.change(*this);
    const wire::RemoteCommandResult result = decided();
    EXPECT_EQ(result.cmd_id, "0190b3a1-0000-7000-8000-0000000000c1");
    EXPECT_EQ(result.outcome, row.outcome);
    EXPECT_EQ(result.message, std::string(row.message));
    EXPECT_FALSE(result.thread_id.has_value());
    EXPECT_TRUE(host_.responses.empty()) << "the run is never told";
    EXPECT_FALSE(mirror_.last_decision().has_value());
    EXPECT_FALSE(entry_decision().has_value());
  }
}

TEST_F(ApprovalDecision, AnAllowedDecisionReachesTheRunAndBecomesTheLastDecision) {
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // The sink refers to the two locals above, so it has to be replaced before they go out of scope.
  core::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  host_.proof_verifies = true;
  // Braces and capitals spell the same UUID; the expected result below shows it in its plain
  // lower-case form.
  asked_.thread_id = "{" + asked_.thread_id + "}";
  for (char& c : asked_.thread_id) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The last second in which the approval can still be decided, one before the 1,800 at which it
  // expires.
  clock_.set_unix_ms((kOpened + 1'799) * 1'000);
  const wire::RemoteCommandResult result = decided();
  core::set_log_sink({});
  // Comparing the whole result also shows that a success carries no message.
  EXPECT_EQ(result, (wire::RemoteCommandResult{.cmd_id = "0190b3a1-0000-7000-8000-0000000000c1",
                                               .outcome = RemoteCommandOutcome::Ok,
                                               .thread_id = "0190b3a1-0000-7000-8000-00000000abcd"}));
  ASSERT_EQ(host_.responses.size(), 1u);
  EXPECT_EQ(host_.responses[0].first, *host_.live_approval);
  EXPECT_EQ(host_.responses[0].second, RemoteApprovalDecision::AllowOnce);
  EXPECT_EQ(host_.proofs_asked, 1);
  EXPECT_EQ(entry_decision(), RemoteApprovalDecision::AllowOnce);
  EXPECT_EQ(mirror_.last_decision(), (RemoteDecision{.decision = RemoteApprovalDecision::AllowOnce,
                                                     .title = "Run the tests",
                                                     .phone = "Pixel 8",
                                                     .at = kOpened + 1'799}));
  std::size_t logged = 0;
  for (const std::string& line : lines) {
    // Other log lines are passed over; exactly one line may name the event.
    if (line.find("remote.approval_decided") == std::string::npos) continue;
    ++logged;
    EXPECT_NE(line.find("allowOnce"), std::string::npos) << line;
    EXPECT_NE(line.find("command"), std::string::npos) << line;
  }
  EXPECT_EQ(logged, 1u);
}

// Covers both directions: where a proof is asked for, a failed one stops the decision, and where
// none is asked for, the relay's answer has no effect.
TEST_F(ApprovalDecision, OnlyAllowingACommandOrAnExternalWriteOnceAsksForTheAttestation) {
  struct Row {
    RemoteApprovalRisk risk;
    RemoteApprovalDecision decision;
    bool asks_proof;
  };
  const Row rows[] = {
      {RemoteApprovalRisk::Command, RemoteApprovalDecision::Deny, false},
      {RemoteApprovalRisk::Command, RemoteApprovalDecision::DenyAndStop, false},
      {RemoteApprovalRisk::Command, RemoteApprovalDecision::AllowOnce, true},
      {RemoteApprovalRisk::ExternalWrite, RemoteApprovalDecision::AllowOnce, true},
      {RemoteApprovalRisk::ExternalWrite, RemoteApprovalDecision::Deny, false},
      {RemoteApprovalRisk::FileChange, RemoteApprovalDecision::AllowOnce, false},
      {RemoteApprovalRisk::FileChange, RemoteApprovalDecision::AllowForSession, false},
      {RemoteApprovalRisk::CreditUse, RemoteApprovalDecision::AllowOnce, false},
      {RemoteApprovalRisk::Unknown, RemoteApprovalDecision::AllowForSession, false},
  };
  // Added once for the whole table, since `mirror` leaves the link alone; without it the rows that
  // allow for a session would be refused for the missing scope.
  link_.grant.scopes.push_back(kit::RemoteScope::ApproveSession);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(domain::remote_approval_risk_name(row.risk)) + " " +
                 std::string(wire::name_of(row.decision)));
    // Running each row with both answers shows whether the answer matters: denying a command
    // succeeds either way, allowing it once only with `true`.
    for (const bool verifies : {false, true}) {
      // The two numbers give each pair of risk and decision a title of its own.
      mirror(pending(row.risk, "Approval " + std::to_string(int(row.risk)) + std::to_string(int(row.decision))));
      asked_.decision = row.decision;
      host_.proof_verifies = verifies;
      host_.proofs_asked = 0;
      host_.responses.clear();
      const wire::RemoteCommandResult result = decided();
      EXPECT_EQ(host_.proofs_asked, row.asks_proof ? 1 : 0);
      // Only a failed proof that was really asked for stops a row: allowing a command once with
      // `verifies` false is refused, and denying it with the same value is not.
      const bool carried_out = verifies || !row.asks_proof;
      EXPECT_EQ(result.outcome, carried_out ? RemoteCommandOutcome::Ok : RemoteCommandOutcome::Refused);
      // An assertion and not an expectation, because the next line reads the first response.
      ASSERT_EQ(host_.responses.size(), carried_out ? 1u : 0u);
      if (carried_out) EXPECT_EQ(host_.responses[0].second, row.decision);
    }
  }
}

// The first checks all pass here, and the change comes while the proof is being verified. The
// answer must therefore be the one of the recheck, not the one the same condition gets when it
// fails at the start.
TEST_F(ApprovalDecision, WhatChangesWhileTheProofIsCheckedIsCaughtUnderTheLock) {
  struct Row {
    const char* what;
    std::function<void(ApprovalDecision&)> meanwhile;
    // Seconds between the approval's opening and the phone's decision.
    std::int64_t starts_after = 0;
  };
  using T = ApprovalDecision;
  // Covers what the recheck looks at: the approval itself, where a changed impact alone is enough,
  // then the link, the arming and both lifetimes.
  const Row rows[] = {
      {"decided on the computer", [](T& t) { t.host_.live_approval.reset(); }},
      {"asked anew by the run", [](T& t) { t.host_.live_approval->approval.impact = "Runs another command."; }},
      {"the link revoked or changed", [](T& t) { t.host_.link_stands = false; }},
      {"approvals disarmed", [](T& t) { t.host_.arming = {}; }},
      {"the arming ran out",
       [](T& t) {
         // The arming is set to end one second from now and the clock moves by that second, so the
         // time equals `until`, which already counts as ended.
         t.host_.arming.until = t.clock_.now_unix_ms() / 1'000 + 1;
         t.clock_.advance(std::chrono::seconds(1));
       }},
      {"the command expired", [](T& t) { t.clock_.advance(std::chrono::seconds(30)); }},
      {"the approval expired", [](T& t) { t.clock_.advance(std::chrono::seconds(10)); }, 1'790},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    mirror(pending(RemoteApprovalRisk::Command));
    // Must follow `mirror`, which sets the clock back. For the last row the decision starts at
    // 1,790 and the proof takes 10 seconds: the approval ends at 1,800, while the command would
    // last until 1,820.
    clock_.set_unix_ms((kOpened + row.starts_after) * 1'000);
    // An earlier row may have cleared this, and `mirror` doesn't restore it.
    host_.link_stands = true;
    host_.proof_verifies = true;
    host_.responses.clear();
    // Holds `row` by reference, which is valid because it is called only within `decided()` below,
    // in the same turn of the loop.
    host_.during_proof = [this, &row] { row.meanwhile(*this); };
    const wire::RemoteCommandResult result = decided();
    EXPECT_EQ(result.outcome, RemoteCommandOutcome::Refused);
    EXPECT_EQ(result.message, std::string(kChanged));
    EXPECT_TRUE(host_.responses.empty());
    EXPECT_FALSE(entry_decision().has_value());
  }
}

TEST_F(ApprovalDecision, ARunThatRefusesTheDecisionLeavesItUndecided) {
  const RemoteDecision earlier{
      .decision = RemoteApprovalDecision::Deny, .title = "Earlier", .phone = "Pixel 8", .at = 1};
  // Put in place first, so that a refused decision can be seen to leave the earlier one standing.
  mirror_.record_decision(earlier);
  // Denying needs no proof, so the decision gets as far as the run.
  asked_.decision = RemoteApprovalDecision::Deny;
  host_.run_takes_it = false;
  const wire::RemoteCommandResult result = decided();
  EXPECT_EQ(result.outcome, RemoteCommandOutcome::Failed);
  EXPECT_EQ(result.message, std::string(kNotApplied));
  // The run was asked once and refused; the failure is not retried.
  EXPECT_EQ(host_.responses.size(), 1u);
  EXPECT_FALSE(entry_decision().has_value()) << "a later resolution counts as the computer's";
  EXPECT_EQ(mirror_.last_decision(), earlier);
  // Another try once the run takes it.
  host_.run_takes_it = true;
  // The same id and nonce work again, because the mark was cleared and the host still reports the
  // approval as pending.
  EXPECT_EQ(decided().outcome, RemoteCommandOutcome::Ok);
  EXPECT_EQ(entry_decision(), RemoteApprovalDecision::Deny);
}

// Shows that a decision which passed its first checks still yields to a change made by whoever
// holds the lock before it.
TEST_F(ApprovalDecision, ADisarmHoldingTheDecisionLockComesBeforeTheFinalChecks) {
  asked_.decision = RemoteApprovalDecision::Deny;
  // Held in an optional so that the lock can be released at a chosen moment with `reset`.
  std::optional<core::AsyncMutex::Guard> disarming;
  disarming.emplace(vz::testing::run_to_completion(io_, mirror_.decision_lock().lock()));
  // Only queues the decision; nothing of it runs until `io_` does.
  auto result = boost::asio::co_spawn(io_, decide(mirror_, command(), link_, host_, clock_), boost::asio::use_future);
  // An `io_context` that has run out of work stays stopped, and running it again would return at
  // once without this.
  io_.restart();
  // Long enough for the decision to pass its first checks, which saw the arming still on, and to
  // reach the lock held above.
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "waits for the lock";
  // Cleared while the lock is still held, so the waiting decision can notice it only in its
  // recheck.
  host_.arming = {};
  disarming.reset();
  io_.restart();
  io_.run();
  const wire::RemoteCommandResult answered = result.get();
  EXPECT_EQ(answered.outcome, RemoteCommandOutcome::Refused);
  // This sentence, and not the one about approvals being off, shows that the refusal came from
  // under the lock.
  EXPECT_EQ(answered.message, std::string(kChanged));
  EXPECT_TRUE(host_.responses.empty());
}

TEST_F(ApprovalDecision, TheLastDecisionKeepsTheFirst512BytesOfTheTitle) {
  // Replaces the command approval from `SetUp`; allowing a file change once needs no proof.
  mirror(pending(RemoteApprovalRisk::FileChange, std::string(600, 't')));
  ASSERT_EQ(decided().outcome, RemoteCommandOutcome::Ok);
  // The ellipsis is added after the 512 bytes and not counted within them.
  EXPECT_EQ(mirror_.last_decision()->title, std::string(512, 't') + "\u2026");
}

// Each row changes a reply that would be accepted, so a refusal comes from that change.
TEST(ApprovalProof, OnlyAVerifiedFreshAttestationOfThisVeryCommandIsAccepted) {
  constexpr std::int64_t kNow = 1'800'000'000;
  Link link;
  link.grant.link_id = "link-1";
  link.grant.phone_id = "phone-1";
  // Runs from 10 seconds ago to 110 seconds ahead, which is exactly the longest lifetime allowed,
  // 120 seconds.
  const ProofReply good{.verified = true,
                        .proof_id = "0190b3a1-0000-7000-8000-0000000000a7",
                        .link_id = "link-1",
                        .phone_id = "phone-1",
                        .command_digest = "digest",
                        .issued_at = kNow - 10,
                        .expires_at = kNow + 110,
                        .mode = "app_attest"};
  struct Row {
    const char* what;
    std::function<void(ProofReply&)> change;
    bool accepted;
  };
  // The row with another proof holds the same UUID in capitals, which must not match. The reply
  // expiring now has a permitted lifetime and fails only because the end is exclusive.
  const Row rows[] = {
      {"as sent", [](ProofReply&) {}, true},
      {"not verified", [](ProofReply& r) { r.verified = false; }, false},
      {"another proof", [](ProofReply& r) { r.proof_id = "0190B3A1-0000-7000-8000-0000000000A7"; }, false},
      {"another link", [](ProofReply& r) { r.link_id = "link-2"; }, false},
      {"another phone", [](ProofReply& r) { r.phone_id = "phone-2"; }, false},
      {"another command", [](ProofReply& r) { r.command_digest = "digest2"; }, false},
      {"a development attestation", [](ProofReply& r) { r.mode = "development"; }, false},
      {"living 120 seconds", [](ProofReply& r) { r.expires_at = r.issued_at + 120; }, true},
      {"living 121 seconds", [](ProofReply& r) { r.expires_at = r.issued_at + 121; }, false},
      {"issued 30 seconds ahead",
       [](ProofReply& r) {
         // Exactly at the permitted lead. The expiry moves as well, so that the reply lives 30
         // seconds and only the lead is tested.
         r.issued_at = kNow + 30;
         r.expires_at = kNow + 60;
       },
       true},
      {"issued 31 seconds ahead",
       [](ProofReply& r) {
         // One second past the lead; with a lifetime of 29 seconds nothing else is wrong.
         r.issued_at = kNow + 31;
         r.expires_at = kNow + 60;
       },
       false},
      {"expiring now", [](ProofReply& r) { r.expires_at = kNow; }, false},
      {"expiring before it was issued",
       [](ProofReply& r) {
         // The plain difference of these two would overflow a signed 64-bit integer. The reply is
         // refused because its issue time lies far beyond the permitted lead.
         r.issued_at = INT64_MAX;
         r.expires_at = INT64_MIN;
       },
       false},
  };
  for (const Row& row : rows) {
    // A fresh copy for each row, so the changes don't add up.
    ProofReply reply = good;
    row.change(reply);
    EXPECT_EQ(proof_accepted(reply, "0190b3a1-0000-7000-8000-0000000000a7", link, "digest", kNow), row.accepted)
        << row.what;
  }
}

TEST(ApprovalProof, TheRelaysReplyReadsAsAnObjectOrAnArrayWithEveryMember) {
  // The `extra` member shows that an object may hold members the reader doesn't know.
  const core::Json object = {{"verified", true}, {"proof_id", "p"},       {"link_id", "l"},
                             {"phone_id", "f"},  {"command_digest", "d"}, {"issued_at", 10},
                             {"expires_at", 20}, {"mode", "app_attest"},  {"extra", {1, 2}}};
  const ProofReply expected{.verified = true,
                            .proof_id = "p",
                            .link_id = "l",
                            .phone_id = "f",
                            .command_digest = "d",
                            .issued_at = 10,
                            .expires_at = 20,
                            .mode = "app_attest"};
  const auto read = [](const core::Json& value) { return ProofReply::read(value); };
  ASSERT_TRUE(read(object).has_value());
  EXPECT_EQ(read(object)->proof_id, "p");
  EXPECT_EQ(read(object)->expires_at, 20);
  // An array has no names, so the values must stand in the order the reader expects.
  const auto as_array = read(core::Json::array({true, "p", "l", "f", "d", 10, 20, "app_attest"}));
  ASSERT_TRUE(as_array.has_value());
  EXPECT_EQ(as_array->mode, expected.mode);
  EXPECT_EQ(as_array->issued_at, expected.issued_at);

  // Each member is tried twice, once left out and once with a wrong type, so none of them is
  // optional.
  for (const char* member :
       {"verified", "proof_id", "link_id", "phone_id", "command_digest", "issued_at", "expires_at", "mode"}) {
    core::Json missing = object;
    missing.erase(member);
    EXPECT_FALSE(read(missing).has_value()) << member;
    core::Json mistyped = object;
    // The text "true" is not taken for a boolean; null is neither a string nor an integer, so it
    // is wrong for the other seven.
    mistyped[member] = std::string_view(member) == "verified" ? core::Json("true") : core::Json(nullptr);
    EXPECT_FALSE(read(mistyped).has_value()) << member;
  }
  core::Json fractional = object;
  fractional["issued_at"] = 10.5;
  EXPECT_FALSE(read(fractional).has_value());
  core::Json huge = object;
  // 2^63 is one more than the largest signed 64-bit value.
  huge["expires_at"] = std::uint64_t(1) << 63;
  EXPECT_FALSE(read(huge).has_value());
  // The array lacks the mode; seven values are refused outright, not filled up with a default.
  EXPECT_FALSE(read(core::Json::array({true, "p", "l", "f", "d", 10, 20})).has_value());
  EXPECT_FALSE(read(core::Json("verified")).has_value());
  EXPECT_FALSE(read(core::Json(nullptr)).has_value());
}

}  // namespace
}  // namespace vz::remote
