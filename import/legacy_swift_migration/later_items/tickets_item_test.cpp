/*
 * Builds boards with a real TicketStore in a separate folder, writes them as tickets.json and
 * checks what the migration leaves in the context's own store. The first test follows a full board
 * through the import and a rerun; the second feeds in boards that must be refused and checks that
 * nothing of them stays. older_board gives the source side and here() the receiving side.
 */
#include "import/legacy_swift_migration/later_items/tickets_item.hpp"

#include "import/legacy_swift_migration/later_items/later_items_test_support.hpp"

namespace vz::import::legacy_swift_migration::testing::ticket_cases {
namespace {

using Reason = MigrationReason;

class Tickets : public LaterItems {
 protected:
  // The older application's board: `count` tasks in a folder of its own,
  // with a tool connection when asked.
  core::Json older_board(int count, bool connection) {
    // Calls within one test use the same folder, so the second call in the test of refused boards
    // opens the board left by the first.
    std::filesystem::create_directories(dir_ / "older-board");
    const tickets::TicketStore older(dir_ / "older-board");
    for (int n = 0; n < count; ++n) {
      // The keys k0, k1 and so on differ, so that no call is taken for a repeat of an earlier one.
      core::Json arguments{{"idempotencyKey", "k" + std::to_string(n)}, {"title", "Task " + std::to_string(n)}};
      EXPECT_TRUE(older.call("save_issue", arguments, tickets::TicketActor::local()).has_value());
    }
    if (connection) EXPECT_TRUE(older.create_connection("Older agent", false).has_value());
    return older.snapshot().value();
  }
  core::Json here() { return context_->tickets->snapshot().value(); }
};

TEST_F(Tickets, TheBoardIsTakenWhereNoTasksAreHereAndOnlyOnce) {
  core::Json board = older_board(12, true);
  // Added by hand to the snapshot. The item looks only at whether the array has entries, so the
  // content of the run does not matter.
  board["taskRuns"] = core::Json::array({core::Json{{"id", "run-1"}}});
  write("tickets.json", core::write_json(board));
  const ItemOutcome outcome = migrate(MigrationItem::Tickets);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 12u);
  // The two notes count kinds, not entries, and do not turn the status into Partial.
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::ConnectionsNotCarried, 1}, {Reason::TaskRunsNotCarried, 1}}));
  EXPECT_EQ(outcome->status(), ItemStatus::Migrated);
  const core::Json carried = here();
  EXPECT_EQ(carried.at("issues"), board.at("issues"));
  // The connection travels with the board that is handed over, yet the store holds none
  // afterwards.
  EXPECT_TRUE(carried.at("connections").empty());
  // Twelve tasks were created, so the next one gets number 13.
  EXPECT_EQ(carried.at("nextNumber"), 13);

  // The tasks are here now: a rerun keeps them.
  const ItemOutcome again = migrate(MigrationItem::Tickets);
  ASSERT_TRUE(again.has_value());
  // The store answers that it did not take the board, which is a Skipped outcome with a value and
  // not an error.
  EXPECT_EQ(again->reasons, (Reasons{{Reason::RustDataExists, 1}}));
  EXPECT_EQ(again->status(), ItemStatus::Skipped);
  EXPECT_EQ(here().at("issues"), carried.at("issues"));
}

TEST_F(Tickets, ABoardThatCannotBeTakenFailsTheItemWithItsReason) {
  core::Json newer = older_board(1, false);
  // Only the version differs from a board the store would take.
  newer["schemaVersion"] = 2;
  core::Json broken = older_board(1, false);
  broken["issues"][0]["state"] = "Somewhere";
  // The third text is valid JSON but not an object, and the fourth is cut off, so it fails before
  // a board can be handed over.
  const std::vector<std::pair<std::string, Reason>> cases = {
      {core::write_json(newer), Reason::RustDataExists},
      {core::write_json(broken), Reason::SourceInvalid},
      {"[1, 2]", Reason::SourceInvalid},
      {"{\"tickets\"", Reason::SourceInvalid},
  };
  for (const auto& [text, reason] : cases) {
    write("tickets.json", text);
    const ItemOutcome outcome = migrate(MigrationItem::Tickets);
    ASSERT_FALSE(outcome.has_value()) << text;
    EXPECT_EQ(outcome.error(), reason) << text;
  }
  // Checked after the four attempts. The store stayed empty throughout, so none of the refusals
  // came from tasks already being here.
  EXPECT_TRUE(here().at("issues").empty());
  // These codes are checked directly, and StoreBusy goes through the default branch of reason_for.
  EXPECT_EQ(boards::reason_for(tickets::Error::CapacityExceeded), Reason::SourceTooLarge);
  EXPECT_EQ(boards::reason_for(tickets::Error::InvalidRelation), Reason::SourceInvalid);
  EXPECT_EQ(boards::reason_for(tickets::Error::RecoveryRequired), Reason::SourceInvalid);
  EXPECT_EQ(boards::reason_for(tickets::Error::StoreBusy), Reason::TargetUnavailable);
}

TEST_F(Tickets, WithoutTheFileNothingIsFound) {
  EXPECT_EQ(migrate(MigrationItem::Tickets)->status(), ItemStatus::NotPresent);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::ticket_cases
