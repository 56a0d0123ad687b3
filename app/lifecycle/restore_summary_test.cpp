// The restore summary: the reason table over every kind of record, and the
// once-cell over a real main database, which takes the record once however
// many ask.

#include "app/lifecycle/restore_summary.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/test_support/fake_app_handle.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json.hpp"
#include "libs/pty_host/client/host_discovery.hpp"
#include "persistence/connection.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using domain::AppExitIntent;
using persistence::app_lifecycle::AppLifecycleRecord;

// Builds a record that by default comes from "boot-a", the boot most tests treat as the current
// one. The time is fixed, as no reason depends on it.
AppLifecycleRecord record(bool clean, AppExitIntent intent, std::string version,
                          std::optional<std::string> boot_id = "boot-a", std::uint16_t agents = 0,
                          bool in_process_ended = false) {
  AppLifecycleRecord made;
  made.clean = clean;
  made.intent = intent;
  made.app_version = std::move(version);
  made.at_unix_ms = 1'700'000'000'000;
  made.boot_id = std::move(boot_id);
  made.agents_kept_running = agents;
  made.in_process_ended = in_process_ended;
  return made;
}

// Each row is judged as if version 1.2.3 were running, so a row changes only the record and the
// boot id known now. The row's text is printed when it fails.
TEST(RestoreReasons, EachRecordGivesItsReason) {
  const RestoreReason quit{.kind = RestoreReasonKind::Quit};
  const RestoreReason unclean{.kind = RestoreReasonKind::Unclean};
  const RestoreReason reboot{.kind = RestoreReasonKind::Reboot};
  const RestoreReason update{.kind = RestoreReasonKind::Update, .from = "1.2.2", .to = "1.2.3"};
  struct Case {
    const char* what;
    std::optional<AppLifecycleRecord> record;
    std::optional<std::string> boot_now;
    RestoreReason reason;
  };
  // Several rows fix the order of the rules. An unclean record of 1.2.2 is an update, so the
  // version is looked at before the clean flag. The external quit has another boot as well and
  // still reads as unclean, so the intent comes before the boot. A boot id missing on either side
  // cannot prove a reboot, and a clean quit stays a quit.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, "boot-a", unclean},
      {"a clean quit on this boot", record(true, AppExitIntent::Detach, "1.2.3"), "boot-a", quit},
      {"an update", record(true, AppExitIntent::Update, "1.2.2"), "boot-a", update},
      {"another version after an unclean end", record(false, AppExitIntent::External, "1.2.2"), "boot-a", update},
      {"another boot", record(true, AppExitIntent::EndSessions, "1.2.3"), "boot-b", reboot},
      {"a boot id of the host's fallback form, the same boot", record(true, AppExitIntent::Detach, "1.2.3", "boot-100"),
       "boot-101", quit},
      {"a record without a boot id", record(true, AppExitIntent::Detach, "1.2.3", std::nullopt), "boot-b", quit},
      {"a boot id unknown now", record(true, AppExitIntent::Detach, "1.2.3"), std::nullopt, quit},
      {"an unclean end of this version", record(false, AppExitIntent::Detach, "1.2.3"), "boot-a", unclean},
      {"an external quit", record(true, AppExitIntent::External, "1.2.3"), "boot-b", unclean},
      {"versions compared byte-wise",
       record(true, AppExitIntent::Detach, "1.2.3 "),
       "boot-a",
       {.kind = RestoreReasonKind::Update, .from = "1.2.3 ", .to = "1.2.3"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore_reason(c.record, "1.2.3", c.boot_now), c.reason) << c.what;
  }
  EXPECT_EQ(debug_text(update), R"(Update { from: "1.2.2", to: "1.2.3" })");
  EXPECT_EQ(debug_text(reboot), "Reboot");
}

TEST(RestoreReasons, SessionsEndedAndAgentsKeptFollowTheIntent) {
  struct Case {
    AppLifecycleRecord record;
    bool sessions_ended;
    std::uint16_t agents;
  };
  // The second row is a detach that also ended in-process sessions: both facts are reported. In
  // the last row the 4 agents of an update are dropped, as the count belongs to a detach.
  const std::vector<Case> cases = {
      {record(true, AppExitIntent::Detach, "1.2.3", "boot-a", 3), false, 3},
      {record(true, AppExitIntent::Detach, "1.2.3", "boot-a", 2, true), true, 2},
      {record(true, AppExitIntent::EndSessions, "1.2.3"), true, 0},
      {record(true, AppExitIntent::Update, "1.2.3", "boot-a", 4), false, 0},
  };
  for (const Case& c : cases) {
    const RestoreSummary summary = summary_of(c.record, "1.2.3", "boot-a");
    EXPECT_EQ(summary.sessions_ended, c.sessions_ended) << to_json_text(c.record);
    EXPECT_EQ(summary.agents_kept_running, c.agents) << to_json_text(c.record);
    EXPECT_FALSE(summary.interrupted_task_attempts.has_value());
  }
  const RestoreSummary none = summary_of(std::nullopt, "1.2.3", "boot-a");
  EXPECT_FALSE(none.sessions_ended);
  EXPECT_EQ(none.agents_kept_running, 0);
}

// A plain function, since the cell takes a function pointer. It gives the same id as the default
// of record(), so a stored record reads as this boot's unless a test says otherwise.
std::optional<std::string> boot_a() { return "boot-a"; }

// Runs the cell over a real database file in a temporary folder. The coroutines are driven on io_
// by the test's own thread, and the database gets pool_ for its work. pool_ is declared before
// persistence_ and so outlives it. persistence_ is optional so that a test can close the database
// and open it again.
class RestoreSummaryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", pool_);
    ASSERT_TRUE(database.has_value());
    persistence_.emplace(std::move(*database));
  }
  // A failed ASSERT leaves only this helper; the calling test goes on and is marked as failed.
  void store(const AppLifecycleRecord& stored) {
    ASSERT_TRUE(
        vz::testing::run_to_completion(io_, persistence::app_lifecycle::write_app_lifecycle(*persistence_, stored))
            .has_value());
  }
  // Always asks as version 1.2.3, so a record of that version is never an update.
  RestoreSummary load(RestoreSummaryState& cell) {
    return vz::testing::run_to_completion(io_, cell.get_or_load(*persistence_, "1.2.3"));
  }
  // Looking takes the record too: after this call there is none left. A failed read fails the test
  // and comes back as no record.
  std::optional<AppLifecycleRecord> left() {
    auto taken = vz::testing::run_to_completion(io_, persistence::app_lifecycle::take_app_lifecycle(*persistence_));
    EXPECT_TRUE(taken.has_value());
    return taken.value_or(std::nullopt);
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<persistence::PersistenceService> persistence_;
};

TEST_F(RestoreSummaryLoad, TheRecordIsTakenOnceAndEveryCallerGetsTheSameSummary) {
  store(record(true, AppExitIntent::Detach, "1.2.3", "boot-a", 3));
  RestoreSummaryState cell(&boot_a);
  // Two first callers side by side: one load, both wait for it.
  std::vector<RestoreSummary> answers;
  // Nothing runs yet, as co_spawn only queues. Both callers therefore start with an empty cell. If
  // the second did a load of its own, it would find the record gone and answer Unclean, which the
  // comparison below would catch.
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(io_, cell.get_or_load(*persistence_, "1.2.3"),
                          [&answers](std::exception_ptr, RestoreSummary summary) { answers.push_back(summary); });
  }
  // The earlier run for store() may have left the context stopped, and a stopped context makes
  // run_one return 0 without running anything.
  io_.restart();
  // Ends when both have answered or when no work is left, so a lost answer fails the next check
  // and does not hang the test.
  while (answers.size() < 2 && io_.run_one() > 0) {
  }
  ASSERT_EQ(answers.size(), 2u);
  // first_start stays false although the database is new, because a record was found.
  const RestoreSummary expected{.reason = {.kind = RestoreReasonKind::Quit}, .agents_kept_running = 3};
  EXPECT_EQ(answers[0], expected);
  EXPECT_EQ(answers[1], expected);
  // The record is gone by now, so this answer can come only from the cell.
  EXPECT_EQ(load(cell), expected) << "a later call answers the kept summary";
  EXPECT_FALSE(left().has_value()) << "the record was deleted as it was read";

  // The next process without a quit in between finds nothing.
  RestoreSummaryState next(&boot_a);
  // The database still counts as made by this open, so first_start would be true here; only the
  // reason is compared.
  EXPECT_EQ(load(next).reason.kind, RestoreReasonKind::Unclean);
}

TEST_F(RestoreSummaryLoad, AFirstStartIsToldApartFromARunThatLeftNoRecord) {
  // The fixture's database was made by its open: the data folder is new.
  RestoreSummaryState first(&boot_a);
  const RestoreSummary made = load(first);
  EXPECT_TRUE(made.first_start);
  // The reason does not change for a first start; only the extra flag tells it from a run that was
  // killed.
  EXPECT_EQ(made.reason.kind, RestoreReasonKind::Unclean);
  EXPECT_EQ(to_json(made).dump(),
            R"({"schemaVersion":2,"reason":{"kind":"unclean"},"sessionsEnded":false,)"
            R"("agentsKeptRunning":0,"interruptedTaskAttempts":null,"firstStart":true})");

  // The same folder started again after a run that left no record (it was
  // killed, say): an unclean end, and no first start.
  persistence_.reset();
  // The file exists this time, so the open does not make it, and a missing record now means that a
  // run left none. A new cell is needed as well, since the first one keeps its answer.
  auto reopened = persistence::PersistenceService::open(dir_ / "main.sqlite3", pool_);
  ASSERT_TRUE(reopened.has_value());
  persistence_.emplace(std::move(*reopened));
  RestoreSummaryState again(&boot_a);
  const RestoreSummary after_kill = load(again);
  EXPECT_FALSE(after_kill.first_start);
  EXPECT_EQ(after_kill.reason.kind, RestoreReasonKind::Unclean);
  EXPECT_FALSE(to_json(after_kill).contains("firstStart"));
  store(record(true, AppExitIntent::Detach, "1.2.3", "boot-a"));
  RestoreSummaryState after_quit(&boot_a);
  EXPECT_FALSE(load(after_quit).first_start);
}

TEST_F(RestoreSummaryLoad, AnUnreadableRecordCountsAsNoneAndIsLogged) {
  testing::LogCapture log;
  store(record(true, AppExitIntent::Detach, "1.2.3", "boot-a", 3));
  // Renaming the table makes the read fail while the database stays open, which is how an
  // unreadable record is produced.
  ASSERT_TRUE(vz::testing::run_to_completion(io_, persistence_->write([](persistence::Connection& writer) {
                return writer.execute("ALTER TABLE documents RENAME TO kept_aside");
              })).has_value());
  RestoreSummaryState cell(&boot_a);
  const RestoreSummary summary = load(cell);
  // Equal to a default summary in every field: the 3 stored agents are lost, the reason is
  // unclean, and first_start is false although the database is new, because the read failed.
  EXPECT_EQ(summary, RestoreSummary{});
  EXPECT_TRUE(log.contains("event=restore.lifecycle_unreadable"));
}

// The cells here get no function and so ask the machine. A machine that cannot tell its boot id
// passes too: the first record then has none and reads as a quit, and the expected reason of the
// second is chosen by whether an id is known.
TEST_F(RestoreSummaryLoad, TheMachinesOwnBootIdIsReadWhenNoneIsGiven) {
  auto stored = record(true, AppExitIntent::Detach, "1.2.3", pty::cached_boot_identity());
  store(stored);
  RestoreSummaryState cell;
  EXPECT_EQ(load(cell).reason.kind, RestoreReasonKind::Quit);
  store(record(true, AppExitIntent::Detach, "1.2.3", "boot-of-another-day"));
  // A second cell, because the first would answer its kept summary and never see the new record.
  RestoreSummaryState after_reboot;
  EXPECT_EQ(load(after_reboot).reason.kind,
            pty::cached_boot_identity() ? RestoreReasonKind::Reboot : RestoreReasonKind::Quit);
}

TEST_F(RestoreSummaryLoad, TheCommandChecksItsVersionAndAnswersInItsFixedOrder) {
  store(record(true, AppExitIntent::Update, "1.2.2", "boot-a"));
  auto source = std::make_shared<const RestoreSummarySource>(RestoreSummarySource{
      .cell = std::make_shared<RestoreSummaryState>(&boot_a), .persistence = *persistence_, .app_version = "1.2.3"});
  // One version below and one above the supported 2: both are refused, with the same code and
  // message.
  for (std::uint16_t version : {1, 3}) {
    auto answer = vz::testing::run_to_completion(io_, get_restore_summary_body(source, {version}));
    ASSERT_FALSE(answer.has_value()) << version;
    EXPECT_EQ(answer.error().code, "unsupported_schema");
    EXPECT_EQ(answer.error().message, "This state was written by a newer Velmora build.");
  }
  EXPECT_FALSE(source->cell->loaded().has_value()) << "a refused request loads nothing";
  // The refusals left the record in place, so this first accepted request still finds the update
  // from 1.2.2.
  auto answer = vz::testing::run_to_completion(io_, get_restore_summary_body(source, {2}));
  ASSERT_TRUE(answer.has_value());
  // Compared as text to fix the order of the keys. firstStart is absent because a record was
  // found.
  EXPECT_EQ(answer->dump(),
            R"({"schemaVersion":2,"reason":{"kind":"update","from":"1.2.2","to":"1.2.3"},"sessionsEnded":false,)"
            R"("agentsKeptRunning":0,"interruptedTaskAttempts":null})");

  // The type_identity argument selects the reader by type, without a request object.
  const auto& reader = describe(std::type_identity<RestoreSummaryRequest>{});
  EXPECT_TRUE(reader.read(core::Json{{"supportedSchemaVersion", 2}}, "$").has_value());
  // The reader is strict. In turn: the field is missing, an unknown field is added, the number is
  // given as a string, and an array stands where an object belongs.
  for (const char* refused :
       {R"({})", R"({"supportedSchemaVersion":2,"extra":1})", R"({"supportedSchemaVersion":"2"})", R"([2])"}) {
    EXPECT_FALSE(reader.read(core::Json::parse(refused), "$").has_value()) << refused;
  }
}

}  // namespace
}  // namespace vz::app
