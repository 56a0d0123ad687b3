// The always-resume preference on a real main database file.

#include "persistence/agents/agent_resume_preferences.hpp"

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::agent_resume_test {
namespace {

using vz::testing::error_of;

// Each test drives load and save over a new database and checks the answer given to the caller
// against the raw tables. store() writes the row with plain SQL, past the code under test, while
// row() and set_aside() read `documents` and `quarantined_documents` the same way; only load() and
// the save calls go through the preference code. The members' order counts: dir_ and clock_ must
// exist before SetUp opens the database, and database_, declared last, is destroyed before both.
class ResumePreferences : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        Database::open(dir_ / "velmora-zenth.sqlite3", {.repairs = default_startup_repairs(), .clock = clock_});
    // A fatal failure in SetUp keeps the test body from running, so the tests and helpers
    // dereference database_ without a check.
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
  }

  void store(std::string_view text, std::int64_t version = 1) {
    auto guard = database_->lock();
    ASSERT_TRUE(guard.has_value());
    vz::persistence::testing::exec(**guard, "PRAGMA ignore_check_constraints = ON");
    // A row already there takes the new version and text but keeps its own time; a new row gets 5.
    // The loops below can therefore store over whatever the last round left.
    auto insert = (*guard)->prepare(
        "INSERT INTO documents (key, schema_version, document_json, updated_at_unix_ms) VALUES "
        "('agent-resume-preferences', ?1, ?2, 5) ON CONFLICT(key) DO UPDATE SET "
        "schema_version = excluded.schema_version, document_json = excluded.document_json");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(version, text).has_value());
    ASSERT_TRUE(insert->run().has_value());
    vz::persistence::testing::exec(**guard, "PRAGMA ignore_check_constraints = OFF");
  }
  std::string row() {
    auto guard = database_->lock();
    // COALESCE turns a missing row into 'none', so one scalar covers both states; a row reads as
    // version|text|time.
    return vz::persistence::testing::text_scalar(
        **guard,
        "SELECT COALESCE((SELECT schema_version || '|' || document_json || '|' || updated_at_unix_ms FROM documents "
        "WHERE key = 'agent-resume-preferences'), 'none')");
  }
  std::int64_t set_aside() {
    auto guard = database_->lock();
    return vz::persistence::testing::scalar(
        **guard,
        "SELECT count(*) FROM quarantined_documents WHERE source_key = 'agent-resume-preferences' AND "
        "reason_code = 'invalid_agent_resume_preferences'");
  }
  AgentResumePreferences load() {
    // ASSERT macros cannot be used in a function that returns a value, so an error is recorded as
    // a failure and the default is returned.
    auto loaded = load_agent_resume_preferences(*database_);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().to_string();
      return {};
    }
    return *loaded;
  }

  vz::testing::TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  std::optional<Database> database_;
};

TEST_F(ResumePreferences, SavesAndReadsTheChoice) {
  EXPECT_EQ(load(), (AgentResumePreferences{false, false}));
  ASSERT_TRUE(save_agent_resume_always(*database_, true).has_value());
  EXPECT_EQ(row(), R"(1|{"schemaVersion":1,"alwaysResume":true}|1700000000000)");
  EXPECT_EQ(load(), (AgentResumePreferences{true, false}));
  // The time moves by 500 ms so that a second write of the same value can be told from a skipped
  // one: only the stamp changes.
  clock_->set_unix_ms(1'700'000'000'500);
  ASSERT_TRUE(save_agent_resume_always(*database_, true).has_value());
  EXPECT_EQ(row(), R"(1|{"schemaVersion":1,"alwaysResume":true}|1700000000500)") << "the same value writes again";
  ASSERT_TRUE(save_agent_resume_always(*database_, false).has_value());
  EXPECT_EQ(load(), (AgentResumePreferences{false, false}));
}

TEST_F(ResumePreferences, WhiteSpaceAfterTheDocumentIsFine) {
  store("{\"schemaVersion\":1,\"alwaysResume\":true}  \n");
  EXPECT_EQ(load(), (AgentResumePreferences{true, false}));
  EXPECT_EQ(set_aside(), 0);
}

TEST_F(ResumePreferences, ANewerDocumentIsShownReadOnlyAndNeverWritten) {
  const struct {
    const char* name;
    std::string text;
    // This is the row's version column, apart from the schemaVersion inside the text. One of the
    // two being above 1 is enough, as the second case shows with 1 in the column and 2 in the
    // text.
    std::int64_t version;
  } newer[] = {
      {"a newer row", R"({"schemaVersion":2,"alwaysResume":true})", 2},
      {"a newer text", R"({"schemaVersion":2,"alwaysResume":true})", 1},
      {"a newer text with another shape", R"({"schemaVersion":5,"resume":"always"})", 1},
  };
  for (const auto& n : newer) {
    SCOPED_TRACE(n.name);
    store(n.text, n.version);
    const std::string before = row();
    EXPECT_EQ(load(), (AgentResumePreferences{false, true}));
    // Saving false is tried too, although it equals the choice shown, so a save cannot pass merely
    // because nothing seems to change.
    for (bool value : {false, true}) {
      EXPECT_EQ(error_of(save_agent_resume_always(*database_, value)).kind(), domain::AppErrorKind::UnsupportedSchema);
    }
    // row() includes the stamp, so even a save that wrote the same text back would show.
    EXPECT_EQ(row(), before);
    EXPECT_EQ(set_aside(), 0);
  }
}

TEST_F(ResumePreferences, ADamagedDocumentIsSetAsideOnceAndTheChoiceCanBeMadeAgain) {
  std::string padded = R"({"schemaVersion":1,"alwaysResume":true})";
  // The object is 39 bytes long, so 986 spaces follow it. Trailing white space is accepted in
  // itself, which leaves the length as the only reason for refusal.
  padded.append(1'025 - padded.size(), ' ');
  const struct {
    const char* name;
    std::string text;
    std::int64_t version;
  } damaged[] = {
      {"a third member", R"({"schemaVersion":1,"alwaysResume":true,"ask":false})", 1},
      {"a repeated member", R"({"schemaVersion":1,"alwaysResume":true,"alwaysResume":true})", 1},
      {"a missing member", R"({"schemaVersion":1})", 1},
      {"a wrong type", R"({"schemaVersion":1,"alwaysResume":"yes"})", 1},
      {"text after the object", R"({"schemaVersion":1,"alwaysResume":true} x)", 1},
      {"1,025 bytes", padded, 1},
      {"schemaVersion 0", R"({"schemaVersion":0,"alwaysResume":true})", 1},
      {"row version 0", R"({"schemaVersion":1,"alwaysResume":true})", 0},
      {"no JSON", "always", 1},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    store(d.text, d.version);
    // Documents set aside in earlier rounds stay counted, so each round compares with its own
    // starting count.
    const std::int64_t before = set_aside();
    // Notices are drained first, so that the one found below can only come from this round's load.
    database_->held_notices().take();
    EXPECT_EQ(load(), (AgentResumePreferences{false, false}));
    EXPECT_EQ(set_aside(), before + 1);
    EXPECT_EQ(row(), "none");
    EXPECT_EQ(database_->held_notices().take(),
              std::vector<RecoveryNotice>{agent_resume_preferences::kRecoveredNotice});
    // The damaged row is gone by now, so this load meets no row at all and has nothing to report.
    EXPECT_EQ(load(), (AgentResumePreferences{false, false}));
    EXPECT_TRUE(database_->held_notices().take().empty()) << "told once";
  }

  // A save over damage sets it aside too, and writes the choice.
  store("always");
  // No load comes between the damage and this save, so the save itself must find the damage and
  // leave the notice.
  ASSERT_TRUE(save_agent_resume_always(*database_, true).has_value());
  EXPECT_EQ(load(), (AgentResumePreferences{true, false}));
  EXPECT_EQ(database_->held_notices().take(), std::vector<RecoveryNotice>{agent_resume_preferences::kRecoveredNotice});
}

}  // namespace
}  // namespace vz::persistence::agent_resume_test
