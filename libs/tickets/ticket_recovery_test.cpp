/*
 * Runs restores against real files in a temporary folder and compares the bytes and JSON they
 * leave behind. The history usually comes from the store itself: a change to a stored document
 * first saves the old bytes as the previous copy, which restore_previous later brings back. The
 * tests then check how counters, receipts and connections come out, and that refusals write
 * nothing. The fixture's manual clock makes revisions and timestamps predictable.
 */
#include <filesystem>
#include <set>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/tickets/lock_holder_test_support.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/ticket_test_support.hpp"

namespace vz::tickets {
namespace {

using namespace std::chrono_literals;
using namespace vz::tickets::testing;

// Milliseconds since 1970, that is 2023-11-14T22:13:20Z; one hour later gives the revocation time
// expected below.
constexpr std::int64_t kNowMs = 1'700'000'000'000;

class RecoveryTest : public ::testing::Test {
 protected:
  // Builds a new store on each call, with an empty board cache of its own, so state passes between
  // calls only through the files and the shared clock.
  TicketStore store() const { return TicketStore(temp.path(), StoreOptions{.clock = &clock}); }
  Result<Json> call(std::string_view tool, std::string_view arguments, const TicketActor& actor = kLocal) const {
    return store().call(tool, json(arguments), actor);
  }
  std::string file(std::string_view name) const { return read_file(temp / name); }
  // Matches the prefix alone, so a file that pruning skips for its ending is listed too.
  std::set<std::string> recovered_copies() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with("workspace.recovered-")) names.insert(name);
    }
    return names;
  }
  // Every file of the folder with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
      all[entry.path().filename().string()] = read_file(entry.path());
    }
    return all;
  }

  TempDir temp;
  core::ManualClock clock{kNowMs};
};

TEST_F(RecoveryTest, WithoutAPreviousCopyNothingChanges) {
  ASSERT_TRUE(call("save_issue", R"({"idempotencyKey":"a","title":"One"})").has_value());
  std::filesystem::remove(temp / "workspace.previous.json");
  auto before = files();
  EXPECT_EQ(failure(store().restore_previous()), Error::NotFound);
  EXPECT_EQ(files(), before);
}

TEST_F(RecoveryTest, RestoringMovesEveryCounterForward) {
  ASSERT_TRUE(call("save_issue", R"({"idempotencyKey":"a","title":"One"})").has_value());  // previous: empty board
  ASSERT_TRUE(call("save_issue", R"({"idempotencyKey":"b","title":"Two"})").has_value());  // previous: ZTH-1
  auto agent = store().create_connection("Agent", false);
  ASSERT_TRUE(agent.has_value());
  TicketActor as_agent = TicketActor::connection((*agent)["id"].get<std::string>());
  // This save moves the board with two tasks and the connection into the previous copy, at next
  // number 3, and leaves the current document at 4.
  ASSERT_TRUE(call("save_issue", R"({"idempotencyKey":"c","title":"Three"})", as_agent).has_value());
  std::string current = file("workspace.json");
  std::string previous = file("workspace.previous.json");

  clock.advance(1h);
  auto restored = store().restore_previous();
  ASSERT_TRUE(restored.has_value());
  Json document = json(file("workspace.json"));
  EXPECT_EQ(document, *restored);
  // The previous copy had ZTH-1 and ZTH-2; numbers given out since stay used.
  EXPECT_EQ(document["issues"].size(), 2u);
  EXPECT_EQ(document["nextNumber"], 4);
  std::uint64_t revision = document["revision"].get<std::uint64_t>();
  // One hour is 3'600'000 ms; the counted revisions are tiny beside the clock, so the restored one
  // comes from the time.
  EXPECT_GE(revision, static_cast<std::uint64_t>(kNowMs + 3'600'000));
  for (const Json& task : document["issues"]) EXPECT_GE(task["revision"].get<std::uint64_t>(), revision);
  for (const Json& receipt : document["receipts"]) EXPECT_EQ(receipt["invalidated"], true);
  EXPECT_EQ(document["receipts"].size(), 3u);  // a and b from the copy, c from the current document
  EXPECT_EQ(document["connections"][0]["revokedAt"], "2023-11-14T23:13:20.000Z");

  // The current bytes are set aside unchanged; the previous copy stays.
  std::set<std::string> copies = recovered_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(file(*copies.begin()), current);
  EXPECT_EQ(file("workspace.previous.json"), previous);

  // Key b has a receipt in the copy, but it is now marked invalidated, so repeating the request is
  // a conflict.
  EXPECT_EQ(failure(call("save_issue", R"({"idempotencyKey":"b","title":"Two"})")), Error::RecoveryConflict);
  EXPECT_EQ(failure(call("save_issue", R"({"idempotencyKey":"d","id":"ZTH-1","expectedRevision":1,"title":"x"})")),
            Error::RevisionConflict);
  EXPECT_EQ(failure(call("get_workspace", "{}", as_agent)), Error::ConnectionRevoked);
  auto fresh = call("save_issue", R"({"idempotencyKey":"e","title":"Four"})");
  ASSERT_TRUE(fresh.has_value());
  // ZTH-3 was given out in the document that was set aside, so its number is not used again.
  EXPECT_EQ((*fresh)["id"], "ZTH-4");
}

TEST_F(RecoveryTest, ADamagedCurrentDocumentIsSetAsideAndNumbersSkipAhead) {
  // Creates the empty document. A transaction copies only bytes it loaded into the previous file,
  // so a first save in an empty folder would leave no previous copy to restore.
  ASSERT_TRUE(store().snapshot().has_value());
  ASSERT_TRUE(call("save_issue", R"({"idempotencyKey":"a","title":"One"})").has_value());
  temp.write("workspace.json", "{\"issues\": [oops");
  auto restored = store().restore_previous();
  ASSERT_TRUE(restored.has_value());
  // The copy is the empty board at 1 and the damaged document gives no number, so the result is 1
  // + 1'000.
  EXPECT_EQ((*restored)["nextNumber"], 1'001);
  std::set<std::string> copies = recovered_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(file(*copies.begin()), "{\"issues\": [oops");
  EXPECT_EQ(std::filesystem::status(temp / *copies.begin()).permissions(), std::filesystem::perms(0600));
}

TEST_F(RecoveryTest, AMissingCurrentDocumentIsWrittenFromTheCopy) {
  ASSERT_TRUE(store().snapshot().has_value());
  ASSERT_TRUE(call("save_issue", R"({"idempotencyKey":"a","title":"One"})").has_value());
  std::filesystem::remove(temp / "workspace.json");
  auto restored = store().restore_previous();
  ASSERT_TRUE(restored.has_value());
  // With nothing to set aside there is no recovered copy and no merge, so the next number stays as
  // in the previous copy, without the gap.
  EXPECT_TRUE(recovered_copies().empty());
  EXPECT_EQ((*restored)["nextNumber"], 1);
  EXPECT_EQ((*restored)["revision"], kNowMs);
}

TEST_F(RecoveryTest, RefusalsLeaveEveryFileAsItWas) {
  struct Case {
    std::string name;
    std::function<void(Json& current)> change;
    Error error;
  };
  // Each change leaves a current document that still parses but that check_current refuses; one
  // that did not parse would be set aside and replaced.
  const Case cases[] = {
      {"newer build", [](Json& d) { d["schemaVersion"] = 2; }, Error::UnsupportedSchema},
      {"revision at the limit", [](Json& d) { d["revision"] = kLargestRevision; }, Error::RecoveryRequired},
      {"negative next number", [](Json& d) { d["nextNumber"] = -1; }, Error::RecoveryRequired},
  };
  for (const Case& c : cases) {
    TempDir folder;
    TicketStore here(folder.path());
    ASSERT_TRUE(here.snapshot().has_value());
    ASSERT_TRUE(here.call("save_issue", json(R"({"idempotencyKey":"a","title":"One"})"), kLocal).has_value());
    Json current = json(read_file(folder / "workspace.json"));
    c.change(current);
    folder.write("workspace.json", encode(current).value());
    std::string bytes = read_file(folder / "workspace.json");
    EXPECT_EQ(failure(here.restore_previous()), c.error) << c.name;
    EXPECT_EQ(read_file(folder / "workspace.json"), bytes) << c.name;
    // The three entries are the document, its previous copy and the lock file; a recovered copy
    // would be a fourth.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 3) << c.name;
  }
  // A damaged previous copy is reported as its own failure.
  TempDir folder;
  // Text that does not parse fails in decoding; the `{}` below parses but is refused by
  // Workspace::from_value, hence the different errors.
  folder.write("workspace.previous.json", "[1,");
  EXPECT_EQ(failure(TicketStore(folder.path()).restore_previous()), Error::InvalidRequest);
  folder.write("workspace.previous.json", "{}");
  EXPECT_EQ(failure(TicketStore(folder.path()).restore_previous()), Error::RecoveryRequired);
}

TEST_F(RecoveryTest, OnlyTheFourNewestOlderCopiesAreKept) {
  ASSERT_TRUE(store().snapshot().has_value());
  ASSERT_TRUE(call("save_issue", R"({"idempotencyKey":"a","title":"One"})").has_value());
  for (int i = 0; i < 6; ++i) {
    std::string name = "workspace.recovered-0000000" + std::to_string(i) + "-0000-4000-8000-000000000000.json";
    temp.write(name, "old");
    // Sets times ten seconds apart, so file 0 is the oldest and the order does not depend on how
    // fast the loop runs.
    struct timespec times[2] = {{1'000'000 + i * 10, 0}, {1'000'000 + i * 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (temp / name).c_str(), times, 0), 0);
  }
  temp.write("workspace.recovered-notes.txt", "not a copy");
  ASSERT_TRUE(store().restore_previous().has_value());
  std::set<std::string> copies = recovered_copies();
  EXPECT_EQ(copies.size(), 6u);  // the new copy, four older ones and the text file
  for (int gone : {0, 1}) {
    EXPECT_FALSE(
        copies.contains("workspace.recovered-0000000" + std::to_string(gone) + "-0000-4000-8000-000000000000.json"));
  }
  EXPECT_TRUE(copies.contains("workspace.recovered-notes.txt"));
}

TEST_F(RecoveryTest, ARestoreWaitsForTheWriterLockOfAnotherProcess) {
  ASSERT_TRUE(store().snapshot().has_value());
  ASSERT_TRUE(call("save_issue", R"({"idempotencyKey":"a","title":"One"})").has_value());
  auto before = files();
  {
    testing::LockHolder other(temp / "writer.lock", 0ms);
    // The deadline is on the system's monotonic clock here: the manual one never moves.
    TicketStore impatient(temp.path(), StoreOptions{.lock_timeout = 200ms});
    EXPECT_EQ(failure(impatient.restore_previous()), Error::StoreBusy);
  }
  // The lock is taken before the documents are read or written, so giving up changes nothing.
  EXPECT_EQ(files(), before);
  {
    testing::LockHolder other(temp / "writer.lock", 300ms);
    // This store waits on the manual clock, which stands still, so its timeout cannot run out
    // while the lock is held.
    EXPECT_TRUE(store().restore_previous().has_value());
  }
}

}  // namespace
}  // namespace vz::tickets
