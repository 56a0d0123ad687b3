/*
 * Plays passes of the link work by hand: a test passes the mirror a list of live approvals and a
 * time in seconds, then checks the events returned and the entries left behind. The mirror carries
 * its entries from one pass to the next, so the order of the passes within a test is part of what
 * is tested. Opening and expiry follow the time passed in, while ids take theirs from a manual
 * clock that the tests leave still. A random source that runs dry covers a pass that fails midway.
 */
#include "remote/desktop/approvals.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "remote/kit/link_encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

namespace wire = kit::wire;
using vz::testing::error_of;

constexpr std::int64_t kMirrorNow = 1'700'000'000;

// Equal arguments give equal approvals, which is how the tests say "still the same one". The
// offset keeps the tail at twelve digits, the length of a UUID's last group: 33 gives
// "100000000033". The parse results are dereferenced unchecked, so the tail must stay well formed.
LiveApproval live(int n, std::string title = "Run the tests") {
  const std::string tail = std::to_string(100'000'000'000 + n);
  return LiveApproval{.approval = {.id = "acp-perm-" + std::to_string(n),
                                   .tool_name = "Bash",
                                   .title = std::move(title),
                                   .detail = std::nullopt,
                                   .risk = domain::RemoteApprovalRisk::Command,
                                   .impact = "Runs a command"},
                      .thread_id = *core::Uuid::parse("0190b3a1-0000-7000-8000-" + tail),
                      .run_id = *core::Uuid::parse("0190b3a1-0000-7000-9000-" + tail)};
}

// Numbered from 1, so the element at index 0 is live(1).
std::vector<LiveApproval> live_list(int count) {
  std::vector<LiveApproval> list;
  for (int n = 1; n <= count; ++n) list.push_back(live(n));
  return list;
}

// An event of another kind makes std::get throw, which fails the test. The reference points into
// the event, so the event must outlive its use.
const wire::ApprovalOpened& opened(const wire::RemoteEvent& event) {
  return std::get<wire::ApprovalOpened>(event.value);
}
const wire::ApprovalResolved& resolved(const wire::RemoteEvent& event) {
  return std::get<wire::ApprovalResolved>(event.value);
}

class ApprovalsTest : public ::testing::Test {
 protected:
  // One pass that must succeed: value() throws on an error, and the test fails there.
  std::vector<wire::RemoteEvent> observe(const std::vector<LiveApproval>& now_live, std::int64_t now = kMirrorNow) {
    return mirror_.observe(now_live, now).value();
  }

  // In milliseconds, unlike the times given to observe. Declared before the mirror because members
  // are initialised in that order and the mirror takes the clock.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kMirrorNow * 1'000 + 250);
  Approvals mirror_{clock_};
};

TEST_F(ApprovalsTest, ANewApprovalOpensOnceWithItsOwnIdNonceAndLifetime) {
  const std::vector<wire::RemoteEvent> first = observe({live(1)});
  ASSERT_EQ(first.size(), 1u);
  const wire::RemoteApproval& shown = opened(first[0]).approval;
  EXPECT_EQ(shown.opened_at, kMirrorNow);
  EXPECT_EQ(shown.expires_at, kMirrorNow + 1'800);
  // 16 bytes are 128 bits; at six bits a character that takes 22 characters, without padding.
  EXPECT_EQ(shown.nonce.size(), 22u);
  EXPECT_TRUE(kit::is_b64url_alphabet(shown.nonce));
  ASSERT_EQ(shown.id.size(), 36u);
  // The version digit of a UUID's text: eight digits, a hyphen, four digits and a hyphen come
  // before it.
  EXPECT_EQ(shown.id[14], '7');
  EXPECT_EQ(core::Uuid::parse(shown.id).value().to_string(), shown.id);
  EXPECT_EQ(shown.thread_id, "0190b3a1-0000-7000-8000-100000000001");
  EXPECT_EQ(shown.risk, wire::RemoteApprovalRisk::Command);
  EXPECT_EQ(shown.title, "Run the tests");
  EXPECT_FALSE(shown.detail.has_value());
  // The second pass sees an equal approval and so has nothing to tell.
  EXPECT_TRUE(observe({live(1)}).empty());

  const auto minted = mirror_.minted(shown.id);
  ASSERT_TRUE(minted.has_value());
  EXPECT_EQ(minted->approval, live(1));
  EXPECT_EQ(minted->nonce, shown.nonce);
  EXPECT_EQ(minted->opened_at, kMirrorNow);
  EXPECT_FALSE(mirror_.minted("0190b3a1-0000-7000-8000-000000000000").has_value());
}

TEST_F(ApprovalsTest, AnApprovalThatLeavesIsResolvedByWhoeverDecidedIt) {
  const std::vector<wire::RemoteEvent> opening = observe({live(1), live(2)});
  ASSERT_EQ(opening.size(), 2u);
  const std::string on_mac = opened(opening[0]).approval.id;
  const std::string on_phone = opened(opening[1]).approval.id;
  // Marking sends nothing by itself; it settles what the resolving event says once the approval
  // leaves the live list.
  mirror_.mark_decided(on_phone, wire::RemoteApprovalDecision::AllowForSession);
  // An id the mirror does not hold is ignored.
  mirror_.mark_decided("no-such-approval", wire::RemoteApprovalDecision::Deny);

  // Both leave in the same pass, and the unmarked one counts as decided on the computer.
  const std::vector<wire::RemoteEvent> gone = observe({});
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(resolved(gone[0]).approval_id, on_mac);
  EXPECT_EQ(resolved(gone[0]).thread_id, "0190b3a1-0000-7000-8000-100000000001");
  EXPECT_EQ(resolved(gone[0]).by, wire::DecidedBy::Mac);
  EXPECT_FALSE(resolved(gone[0]).decision.has_value());
  EXPECT_EQ(resolved(gone[1]).approval_id, on_phone);
  EXPECT_EQ(resolved(gone[1]).by, wire::DecidedBy::Phone);
  EXPECT_EQ(resolved(gone[1]).decision, wire::RemoteApprovalDecision::AllowForSession);
  EXPECT_TRUE(mirror_.entries().empty());
}

TEST_F(ApprovalsTest, AnApprovalExpiresOnceAndLeavesSilently) {
  // The id is copied out before the temporary event list dies at the end of the statement.
  const std::string id = opened(observe({live(1)})[0]).approval.id;
  // The last second of the lifetime still counts as open; the entry expires when the full 1,800
  // seconds have passed.
  EXPECT_TRUE(observe({live(1)}, kMirrorNow + 1'799).empty());
  EXPECT_EQ(mirror_.projected(kMirrorNow + 1'799).size(), 1u);
  const std::vector<wire::RemoteEvent> expiry = observe({live(1)}, kMirrorNow + 1'800);
  ASSERT_EQ(expiry.size(), 1u);
  EXPECT_EQ(resolved(expiry[0]).approval_id, id);
  // With neither a decider nor a decision, a phone can tell an expiry from a resolution.
  EXPECT_FALSE(resolved(expiry[0]).by.has_value());
  EXPECT_FALSE(resolved(expiry[0]).decision.has_value());
  // Still pending: not mirrored again, and not listed.
  EXPECT_TRUE(observe({live(1)}, kMirrorNow + 5'000).empty());
  EXPECT_TRUE(mirror_.projected(kMirrorNow + 5'000).empty());
  // The phones heard of the end at the expiry, so the entry is removed without a second event.
  EXPECT_TRUE(observe({}, kMirrorNow + 5'001).empty());
  EXPECT_TRUE(mirror_.entries().empty());
}

TEST_F(ApprovalsTest, AChangedTitleIsANewApproval) {
  const std::string old_id = opened(observe({live(1)})[0]).approval.id;
  // The approval id is the same, but entries are matched on the whole value, so the old title
  // counts as gone and the new one as new. The resolution comes first.
  const std::vector<wire::RemoteEvent> changed = observe({live(1, "Run the tests again")});
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(resolved(changed[0]).approval_id, old_id);
  EXPECT_NE(opened(changed[1]).approval.id, old_id);
  EXPECT_EQ(opened(changed[1]).approval.title, "Run the tests again");
}

TEST_F(ApprovalsTest, AtMostThirtyTwoApprovalsAreMirrored) {
  EXPECT_EQ(observe(live_list(33)).size(), 32u);
  // The 33rd still finds no room, and waiting for it is not an error.
  EXPECT_TRUE(observe(live_list(33)).empty());
  std::vector<LiveApproval> later = live_list(33);
  // Takes live(1) out. Resolving runs before opening, so the freed place goes to live(33) in the
  // same pass.
  later.erase(later.begin());
  const std::vector<wire::RemoteEvent> events = observe(later);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wire::ApprovalResolved>(events[0].value));
  EXPECT_EQ(opened(events[1]).approval.thread_id, "0190b3a1-0000-7000-8000-100000000033");
}

TEST(ApprovalTexts, LongTextsAreBoundedWithAnEllipsis) {
  const std::string ellipsis = "\xe2\x80\xa6";
  EXPECT_EQ(bounded(std::string(512, 'a'), 512), std::string(512, 'a'));
  EXPECT_EQ(bounded(std::string(600, 'a'), 512), std::string(512, 'a') + ellipsis);
  // The two-byte character would take bytes 512 and 513, so the cut falls back to 511 bytes.
  EXPECT_EQ(bounded(std::string(511, 'a') + "\xc3\xa9 and more", 512), std::string(511, 'a') + ellipsis);

  // Ten seconds below the largest value: adding the lifetime would overflow, so the expiry must
  // stop at the maximum.
  Entry entry{.id = "id", .nonce = "n", .approval = live(1), .opened_at = INT64_MAX - 10};
  entry.approval.approval.tool_name = std::string(200, 't');
  entry.approval.approval.impact = std::string(513, 'i');
  entry.approval.approval.detail = std::string(3'000, 'd');
  const wire::RemoteApproval shown = entry.wire();
  EXPECT_EQ(shown.tool_name, std::string(128, 't') + ellipsis);
  EXPECT_EQ(shown.impact, std::string(512, 'i') + ellipsis);
  EXPECT_EQ(shown.detail, std::string(2'048, 'd') + ellipsis);
  EXPECT_EQ(shown.expires_at, INT64_MAX);
}

TEST_F(ApprovalsTest, TheSnapshotListsTheOldestOpenApprovalsWithinItsBudget) {
  // Each pass opens one more, older than those before it, so the mirror
  // holds them newest first.
  std::vector<LiveApproval> all = live_list(20);
  Approvals listed{clock_};
  // The first pass opens live(20) at +20 and the last opens live(1) at +1. The snapshot must
  // therefore sort by opening time: taking the first sixteen entries as stored would list +20 down
  // to +5 instead of +1 to +16.
  for (int n = 20; n >= 1; --n) {
    std::vector<LiveApproval> growing(all.begin() + (n - 1), all.end());
    ASSERT_TRUE(listed.observe(growing, kMirrorNow + n).has_value());
  }
  const std::vector<wire::RemoteApproval> shown = listed.projected(kMirrorNow + 100);
  ASSERT_EQ(shown.size(), 16u);
  for (std::size_t at = 0; at < shown.size(); ++at) EXPECT_EQ(shown[at].opened_at, kMirrorNow + 1 + std::int64_t(at));
}

TEST_F(ApprovalsTest, EscapedTextsFillTheBudgetAfterThirteen) {
  std::vector<LiveApproval> heavy = live_list(20);
  // Control characters take six bytes each in JSON: pad every approval's
  // form to exactly 5,000 bytes.
  Approvals probe{clock_};
  ASSERT_TRUE(probe.observe({heavy[0]}, kMirrorNow).has_value());
  const std::size_t bare = core::write_json(wire::to_json(probe.projected(kMirrorNow)[0])).size();
  // What is left for the detail's content once its key, quotes and comma are counted; the probe's
  // approval has no detail.
  const std::size_t padding = 5'000 - bare - std::string(R"(,"detail":"")").size();
  for (LiveApproval& one : heavy) {
    // Six bytes for each control character plus the remainder as plain letters come to exactly the
    // padding. In raw bytes the detail stays far below its 2,048-byte cut.
    one.approval.detail = std::string(padding / 6, '\x01') + std::string(padding % 6, 'd');
  }
  ASSERT_TRUE(mirror_.observe(heavy, kMirrorNow).has_value());
  const std::vector<wire::RemoteApproval> shown = mirror_.projected(kMirrorNow);
  ASSERT_EQ(core::write_json(wire::to_json(shown.at(0))).size(), 5'000u);
  // 13 forms take 65,000 bytes and a 14th would make 70,000, past 65,536. The byte budget stops
  // the list here before the limit of 16 does.
  EXPECT_EQ(shown.size(), 13u);
}

// Succeeds for the fills it is allowed, then fails.
class RationedRandom final : public kit::RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    if (allowed == 0) return false;
    --allowed;
    // A fixed byte makes the nonce predictable, so the test can compare it.
    std::fill(out.begin(), out.end(), std::uint8_t(0x5a));
    return true;
  }
  int allowed = 0;
};

TEST_F(ApprovalsTest, AFailingRandomSourceLeavesOpenedEntriesUnannounced) {
  RationedRandom random;
  random.allowed = 2;  // one id and one nonce
  Approvals mirror{clock_, &random};
  // The first approval uses up both fills and the second finds none, so the pass fails and the
  // first one's opening event is lost with it.
  EXPECT_EQ(error_of(mirror.observe({live(1), live(2)}, kMirrorNow)), RemoteError::Unverified);
  ASSERT_EQ(mirror.entries().size(), 1u);
  EXPECT_EQ(mirror.entries()[0].nonce, kit::b64url_encode(core::Bytes(16, 0x5a)));
  // The snapshot lists it; the next pass announces only the other one.
  EXPECT_EQ(mirror.projected(kMirrorNow).size(), 1u);
  // Enough for the second approval alone; the first already has its entry and draws nothing.
  random.allowed = 2;
  const std::vector<wire::RemoteEvent> next = mirror.observe({live(1), live(2)}, kMirrorNow).value();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(opened(next[0]).approval.thread_id, "0190b3a1-0000-7000-8000-100000000002");
}

TEST_F(ApprovalsTest, TheLastPhoneDecisionIsKeptUntilDismissed) {
  EXPECT_FALSE(mirror_.last_decision().has_value());
  const RemoteDecision first{.decision = wire::RemoteApprovalDecision::Deny, .title = "Run", .phone = "Pixel", .at = 1};
  const RemoteDecision second{
      .decision = wire::RemoteApprovalDecision::AllowOnce, .title = "Edit", .phone = "Pixel", .at = 2};
  mirror_.record_decision(first);
  mirror_.record_decision(second);
  // There is room for one decision, so the later replaces the earlier.
  EXPECT_EQ(mirror_.last_decision(), second);
  mirror_.dismiss_decision();
  EXPECT_FALSE(mirror_.last_decision().has_value());
}

TEST_F(ApprovalsTest, ADecisionCanBeWithdrawn) {
  const std::string id = opened(observe({live(1)})[0]).approval.id;
  mirror_.mark_decided(id, wire::RemoteApprovalDecision::Deny);
  // Clearing the mark puts the entry back as if no phone had decided, so its end is told as the
  // computer's.
  mirror_.mark_decided(id, std::nullopt);
  const std::vector<wire::RemoteEvent> gone = observe({});
  EXPECT_EQ(resolved(gone.at(0)).by, wire::DecidedBy::Mac);
}

}  // namespace
}  // namespace vz::remote
