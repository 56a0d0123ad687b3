/*
 * Checks the status view in two ways: build_status and startup_notice are fed journals made in
 * memory, and the service is asked for its status with a real marker file in its folder. The
 * in-memory cases start from a journal in which all items are `notPresent` and override a few
 * records, so that just the named items can affect the result. The expected lists follow the
 * display order, not the order in which a case names its records.
 */
#include "import/legacy_swift_migration/migration_status.hpp"

#include <gtest/gtest.h>

#include "import/legacy_swift_migration/legacy_swift_migration_test_support.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

using Item = MigrationItem;
using Status = ItemStatus;

// Every item `notPresent`, then the given records.
Journal journal_of(RunState state, std::vector<std::pair<Item, ItemRecord>> records) {
  // `notPresent` counts as done, carries nothing and needs no look, so an item that a case leaves
  // out is neutral. Overriding must come after this reset, and of two records for one item the
  // later wins.
  Journal journal = Journal::fresh();
  journal.state = state;
  for (auto& [item, record] : journal.items) record.status = Status::NotPresent;
  for (auto& [item, record] : records) journal.items[item] = std::move(record);
  return journal;
}

ItemRecord record(Status status, std::uint32_t migrated = 0, std::uint32_t skipped = 0,
                  std::vector<ReasonCount> reasons = {}) {
  return ItemRecord{.status = status, .migrated = migrated, .skipped = skipped, .reasons = std::move(reasons)};
}

// Leaves the flags at their usual values, enabled, idle and not dismissed, so a test names just
// the one it changes.
LegacySwiftMigrationStatus enabled_status(const Journal& journal, bool dismissed = false, bool running = false) {
  return build_status({.enabled = true, .run_in_progress = running, .journal = journal, .dismissed = dismissed});
}

TEST(MigrationStatus, TheSummaryNamesWhatCarriedAndWhatNeedsALook) {
  struct Case {
    const char* name;
    Journal journal;
    SummaryOutcome outcome;
    std::vector<Item> carried;
    std::vector<Item> attention;
    std::vector<ReasonCount> gaps;
  };
  const ReasonCount rust{MigrationReason::RustDataExists, 2};
  const ReasonCount unavailable{MigrationReason::TargetUnavailable, 1};
  // The quiet reason with no skip gives Complete, and one skip turns the same record into
  // CompleteWithGaps; the gap list stays empty because the reason is still quiet. A `skipped`
  // record with 3 migrated is not even carried. In the last row the skip makes chats an attention
  // item, but the running state sets the outcome.
  const std::vector<Case> cases = {
      {"two migrated",
       journal_of(RunState::Completed, {{Item::Chats, record(Status::Migrated, 2)},
                                        {Item::SignIn, record(Status::Migrated, 1)}}),
       SummaryOutcome::Complete, {Item::SignIn, Item::Chats}, {}, {}},
      {"partial only by a quiet reason",
       journal_of(RunState::Completed, {{Item::Tickets, record(Status::Partial, 1, 0, {rust})}}),
       SummaryOutcome::Complete, {Item::Tickets}, {}, {}},
      {"a skipped count",
       journal_of(RunState::Completed, {{Item::Tickets, record(Status::Partial, 1, 1, {rust})}}),
       SummaryOutcome::CompleteWithGaps, {Item::Tickets}, {Item::Tickets}, {}},
      {"a failed item",
       journal_of(RunState::NeedsAttention, {{Item::Chats, record(Status::Failed, 0, 0, {unavailable})}}),
       SummaryOutcome::NeedsAttention, {}, {Item::Chats}, {unavailable}},
      {"gaps add up by reason",
       journal_of(RunState::Completed,
                  {{Item::Chats, record(Status::Partial, 4, 0, {{MigrationReason::FieldReset, 2}})},
                   {Item::ArchivedChats, record(Status::Partial, 1, 0, {{MigrationReason::FieldReset, 3}, rust})}}),
       SummaryOutcome::CompleteWithGaps, {Item::Chats, Item::ArchivedChats}, {Item::Chats, Item::ArchivedChats},
       {{MigrationReason::FieldReset, 5}}},
      {"skipped and waiting items are never looked at",
       journal_of(RunState::Completed, {{Item::Chats, record(Status::Skipped, 3, 1, {unavailable})},
                                        {Item::Prompts, record(Status::WaitingForSignIn, 0, 2)}}),
       SummaryOutcome::Complete, {}, {}, {}},
      {"a stored running state",
       journal_of(RunState::Running, {{Item::Chats, record(Status::Running, 0, 1)}}), SummaryOutcome::InProgress, {},
       {Item::Chats}, {}},
  };
  for (const Case& c : cases) {
    const MigrationSummary summary = enabled_status(c.journal).summary;
    EXPECT_EQ(summary.outcome, c.outcome) << c.name;
    EXPECT_EQ(summary.carried_items, c.carried) << c.name;
    EXPECT_EQ(summary.attention_items, c.attention) << c.name;
    EXPECT_EQ(summary.gaps, c.gaps) << c.name;
  }
  const Journal two = cases[0].journal;
  // 2 chats and 1 sign-in make 3: sign-in is left out of the attention checks but not of the
  // carried count.
  EXPECT_EQ(enabled_status(two).summary.carried, 3u);
  EXPECT_TRUE(enabled_status(two).summary.notice);
  EXPECT_FALSE(enabled_status(two, true).summary.notice) << "dismissed";
  EXPECT_FALSE(enabled_status(journal_of(RunState::Completed, {})).summary.notice) << "nothing to report";
  // The journal holds a migrated item, yet the state `notPresent` keeps the summary at its empty
  // default.
  EXPECT_EQ(enabled_status(journal_of(RunState::NotPresent, {{Item::Chats, record(Status::Migrated, 2)}}))
                .summary.outcome,
            SummaryOutcome::None);
}

TEST(MigrationStatus, RetryIsOfferedOnlyWhereItWouldDoSomething) {
  // Routines and chats have the same partial record with opposite results, because a retry helps a
  // partial item of some kinds only. Prompts that wait for a sign-in are settled but not done, so
  // they offer a retry. The failed sign-in does not, as it isn't part of the run order.
  const std::vector<std::tuple<const char*, Journal, bool>> cases = {
      {"all done", journal_of(RunState::Completed, {}), false},
      {"a partial routines", journal_of(RunState::Completed, {{Item::Routines, record(Status::Partial, 1, 1)}}),
       false},
      {"a partial chats", journal_of(RunState::Completed, {{Item::Chats, record(Status::Partial, 1, 1)}}), true},
      {"prompts waiting", journal_of(RunState::Completed, {{Item::Prompts, record(Status::WaitingForSignIn)}}), true},
      {"a blocked item", journal_of(RunState::NeedsAttention, {{Item::Layouts, record(Status::Blocked)}}), true},
      {"a failed signIn alone", journal_of(RunState::Completed, {{Item::SignIn, record(Status::Failed)}}), false},
  };
  for (const auto& [name, journal, expected] : cases) EXPECT_EQ(enabled_status(journal).can_retry, expected) << name;
  // Picks the blocked row by position, so a row added before it means this index must change too.
  const Journal blocked = std::get<1>(cases[4]);
  EXPECT_FALSE(enabled_status(blocked, false, true).can_retry) << "while a run holds the lock";
  EXPECT_EQ(enabled_status(blocked, false, true).state, RunState::Running);
  // The same blocked journal offers no retry while the service is disabled.
  EXPECT_FALSE(build_status({.enabled = false, .journal = blocked}).can_retry);
  // With no journal the stored state is taken as `notStarted`; a held run lock still shows as
  // running, as the next check has it.
  EXPECT_EQ(build_status({.enabled = true}).state, RunState::NotStarted);
  EXPECT_EQ(build_status({.enabled = true, .run_in_progress = true}).state, RunState::Running);
}

TEST(MigrationStatus, TheStartupNoticeFollowsTheState) {
  // Dismissed by default, so that the report notice is out of the way and the state alone decides.
  // The failed record with 1 migrated gives the report something to tell, which the case with
  // `dismissed` false relies on.
  const auto notice = [](RunState state, bool items_started, bool dismissed = true) {
    return startup_notice(enabled_status(journal_of(state, {{Item::Chats, record(Status::Failed, 1)}}), dismissed),
                          items_started);
  };
  EXPECT_EQ(notice(RunState::Running, false), kRunningNotice);
  EXPECT_EQ(notice(RunState::WaitingForMacApp, false), kWaitingNotice);
  EXPECT_EQ(notice(RunState::NeedsAttention, false), std::nullopt) << "no run of this process began items";
  EXPECT_EQ(notice(RunState::NeedsAttention, true), kAttentionNotice);
  EXPECT_EQ(notice(RunState::NeedsAttention, true, false), std::nullopt) << "the report notice is shown instead";
  EXPECT_EQ(notice(RunState::Completed, true), std::nullopt);
  // With items started but the service disabled, the state matches none of the notices.
  EXPECT_EQ(startup_notice(build_status({.enabled = false}), true), std::nullopt);
}

class StatusFiles : public ::testing::Test, public testing::MigrationFixture {};

TEST_F(StatusFiles, OnlyARegularMarkerFileDismissesTheNotice) {
  // A migrated item in a completed run is what makes the notice due; without it the first check
  // below would fail for want of anything to report.
  seed(journal_of(RunState::Completed, {{Item::Chats, record(Status::Migrated, 2)}}));
  EXPECT_TRUE(service_->status().summary.notice);
  std::filesystem::create_directory(folder() / "notice-dismissed.json");
  EXPECT_TRUE(service_->status().summary.notice) << "a folder of that name";
  // The folder has to go before the real marker can take its name.
  std::filesystem::remove(folder() / "notice-dismissed.json");
  ASSERT_TRUE(write_private_atomically(folder() / "notice-dismissed.json", kNoticeMarkerBytes));
  // The same service object sees the marker at once, because the file is looked up again on each
  // status call.
  EXPECT_FALSE(service_->status().summary.notice);
  EXPECT_EQ(service_->status().items.size(), 23u);
  EXPECT_EQ(service_->status().items.front().item, Item::SignIn);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
