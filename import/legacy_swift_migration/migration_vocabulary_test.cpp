/*
 * Pins the contract that stored migration records rest on: names must read back to the same code,
 * and a tally's counts and reasons must turn into one predictable status and record. The tests
 * work on local tallies and share nothing but the saturation limit, so they can run in any order.
 * They start with the name tables and the benign set, since the status rules build on the latter,
 * and then follow a tally from noting reasons to the finished record.
 */
#include "import/legacy_swift_migration/migration_vocabulary.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vz::import::legacy_swift_migration {
namespace {

// The ceiling at which counts stop: one more on top of it would wrap to 0 in plain 32-bit
// arithmetic.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The round trip finds a missing or doubled name, because two codes that share a name cannot both
// read back as themselves. Two names that swapped places would still pass it, so a few names are
// also compared with literal text.
TEST(MigrationVocabulary, NamesReadBackExactlyAndNothingElseReads) {
  for (std::size_t code = 0; code < kItemCount; ++code) {
    const auto item = static_cast<MigrationItem>(code);
    EXPECT_EQ(item_named(name(item)), item) << code;
  }
  for (std::size_t code = 0; code < kReasonCount; ++code) {
    const auto reason = static_cast<MigrationReason>(code);
    EXPECT_EQ(reason_named(name(reason)), reason) << code;
  }
  // ItemStatus and RunState have no count constant like kItemCount, so 9 and 7 are written out.
  // Adding an enumerator means raising the number here, or the new code goes untested.
  for (std::size_t code = 0; code < 9; ++code) {
    EXPECT_EQ(status_named(name(static_cast<ItemStatus>(code))), static_cast<ItemStatus>(code));
  }
  for (std::size_t code = 0; code < 7; ++code) {
    EXPECT_EQ(state_named(name(static_cast<RunState>(code))), static_cast<RunState>(code));
  }
  EXPECT_EQ(name(MigrationItem::SshKnownHosts), "sshKnownHosts");
  // The last reason, code 91: a name dropped from or added to the middle of the table would shift
  // this one.
  EXPECT_EQ(name(MigrationReason::VoiceLibraryFull), "voiceLibraryFull");
  EXPECT_EQ(name(MigrationReason::ItemMalformed), "itemMalformed") << "code 49";
  EXPECT_EQ(name(ItemStatus::WaitingForSignIn), "waitingForSignIn");
  EXPECT_EQ(name(RunState::WaitingForMacApp), "waitingForMacApp");
  for (const char* other : {"ProfileData", "profile_data", "PROFILEDATA", "", "signin"}) {
    EXPECT_EQ(item_named(other), std::nullopt) << other;
  }
  EXPECT_EQ(reason_named("TargetUnavailable"), std::nullopt);
  EXPECT_EQ(status_named("not_present"), std::nullopt);
}

// Each true adds 1, so the total moves when a code joins or leaves the set. Exchanging one code
// for another keeps 18, hence the codes checked by name below.
TEST(MigrationVocabulary, TheBenignSetHasItsEighteenCodes) {
  std::size_t benign = 0;
  for (std::size_t code = 0; code < kReasonCount; ++code) benign += is_benign(static_cast<MigrationReason>(code));
  EXPECT_EQ(benign, 18u);
  EXPECT_TRUE(is_benign(MigrationReason::AlreadyPresent));
  EXPECT_TRUE(is_benign(MigrationReason::UsageRefreshes));
  EXPECT_FALSE(is_benign(MigrationReason::RustDataExists));
}

TEST(MigrationVocabulary, ATallysStatusFollowsItsCountsAndReasons) {
  struct Case {
    const char* name;
    std::uint32_t migrated;
    std::uint32_t skipped;
    std::vector<MigrationReason> noted;
    std::optional<ItemStatus> status_override;
    ItemStatus expected;
  };
  // "only benign" has both counts at 0 and is still migrated, because a noted reason means
  // something was found. "a skipped row" has a skipped count of 0 and is partial through its
  // reason alone. "the override wins" would be partial by its counts.
  const std::vector<Case> cases = {
      {"fresh", 0, 0, {}, std::nullopt, ItemStatus::NotPresent},
      {"mixed counts", 3, 1, {}, std::nullopt, ItemStatus::Partial},
      {"only benign", 0, 0, {MigrationReason::AlreadyPresent}, std::nullopt, ItemStatus::Migrated},
      {"a skipped row", 5, 0, {MigrationReason::RowSkipped}, std::nullopt, ItemStatus::Partial},
      {"a rescheduled routine", 5, 0, {MigrationReason::RoutineRescheduled}, std::nullopt, ItemStatus::Migrated},
      {"carried", 2, 0, {}, std::nullopt, ItemStatus::Migrated},
      {"the override wins", 9, 9, {MigrationReason::RowSkipped}, ItemStatus::WaitingForSignIn,
       ItemStatus::WaitingForSignIn},
  };
  for (const Case& c : cases) {
    Tally tally;
    tally.migrated = c.migrated;
    tally.skipped = c.skipped;
    tally.status_override = c.status_override;
    for (MigrationReason reason : c.noted) tally.note(reason);
    EXPECT_EQ(tally.status(), c.expected) << c.name;
  }
}

TEST(MigrationVocabulary, CountsSaturateAndOverridesAreNotAbsorbed) {
  Tally full;
  full.reasons[MigrationReason::RowSkipped] = kMax;
  full.note(MigrationReason::RowSkipped);
  EXPECT_EQ(full.reasons[MigrationReason::RowSkipped], kMax);

  Tally into;
  // Absorbing 5 here passes the limit by 4, which would wrap to 3 without saturation. TitleTaken,
  // at 2 plus the maximum, would wrap to 1.
  into.skipped = kMax - 1;
  into.reasons[MigrationReason::TitleTaken] = 2;
  Tally other = Tally::with_status(ItemStatus::Failed);
  other.skipped = 5;
  other.migrated = 7;
  other.reasons[MigrationReason::TitleTaken] = kMax;
  other.note(MigrationReason::LibraryFull);
  into.absorb(other);
  EXPECT_EQ(into.skipped, kMax);
  EXPECT_EQ(into.migrated, 7u);
  EXPECT_EQ(into.reasons[MigrationReason::TitleTaken], kMax);
  // The target had no entry for this reason, so absorbing has to create one as well as add to
  // existing ones.
  EXPECT_EQ(into.reasons[MigrationReason::LibraryFull], 1u);
  // The other tally was made as failed; taking that over would hide the status that the merged
  // counts give.
  EXPECT_EQ(into.status_override, std::nullopt);
  // The sum must not be formed first and clamped afterwards: even in 64 bits it wraps, to one
  // below the 32-bit maximum.
  EXPECT_EQ(saturating_add(kMax, std::numeric_limits<std::uint64_t>::max()), kMax);
}

// The reasons are noted as code 54, 10, 54. The map keeps its keys in enumerator order, so the
// record lists 10 with count 1 and then 54 with count 2.
TEST(MigrationVocabulary, ARecordListsEachNotedReasonOnceInCodeOrder) {
  Tally tally;
  tally.migrated = 4;
  tally.note(MigrationReason::FieldReset);
  tally.note(MigrationReason::AlreadyPresent);
  tally.note(MigrationReason::FieldReset);
  // into_record is callable on an rvalue only, so the tally is given up here and must not be read
  // afterwards. The negative time shows that the value is passed through as signed.
  const ItemRecord record = std::move(tally).into_record(3, -5);
  // Nothing was skipped and AlreadyPresent is benign, so FieldReset is what makes this partial.
  EXPECT_EQ(record.status, ItemStatus::Partial);
  EXPECT_EQ(record.migrated, 4u);
  EXPECT_EQ(record.reasons, (std::vector<ReasonCount>{{MigrationReason::AlreadyPresent, 1},
                                                      {MigrationReason::FieldReset, 2}}));
  EXPECT_EQ(record.attempts, 3u);
  EXPECT_EQ(record.updated_at_unix_ms, -5);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
