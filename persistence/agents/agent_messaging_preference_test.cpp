// The Agent messaging switch on a real database file.

#include "persistence/agents/agent_messaging_preference.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "persistence/agents/agent_mail_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::mail_testing {
namespace {

using vz::testing::error_of;
namespace prefs = agent_messaging_preferences;

// Plants raw rows in the documents table and reads them back as stored, so a test can set up
// damaged or newer text that a normal save would not write, and can tell whether a call left the
// row alone.
class MessagingPreference : public MailStoreFile {
 protected:
  // An upsert, so a loop can replace the planted row case by case; on a conflict the time column
  // keeps its old value. An ASSERT that fails here returns from store only, not from the test that
  // called it. The guard is released on return, before the caller's next database call.
  void store(std::string_view text, std::int64_t version = 1) {
    auto guard = database().lock();
    ASSERT_TRUE(guard.has_value());
    auto insert = (*guard)->prepare(
        "INSERT INTO documents (key, schema_version, document_json, updated_at_unix_ms) VALUES "
        "('agent-messaging-preference', ?1, ?2, 0) ON CONFLICT(key) DO UPDATE SET "
        "schema_version = excluded.schema_version, document_json = excluded.document_json");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(version, text).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  // Throws because an ASSERT macro cannot be used in a function that returns a value; GoogleTest
  // reports the exception as a failure of the running test.
  AgentMessagingPreference load() {
    auto loaded = load_agent_messaging_preference(database());
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    return *loaded;
  }
  // Joins row version and text, as in "1|not json", and gives "none" without a row, so one
  // comparison catches a change in either column.
  std::string row() {
    return text(
        "SELECT COALESCE((SELECT schema_version || '|' || document_json FROM documents "
        "WHERE key = 'agent-messaging-preference'), 'none')");
  }
  std::int64_t set_aside() {
    return count(
        "SELECT count(*) FROM quarantined_documents WHERE source_key = 'agent-messaging-preference' AND "
        "reason_code = 'invalid_agent_messaging_preference'");
  }
};

TEST_F(MessagingPreference, StartsOnAndChangesByRevision) {
  EXPECT_EQ(load(), (AgentMessagingPreference{1, true, "default", false}));
  auto off = set_agent_messaging_preference(database(), "default", false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->damaged);
  const std::string stored = text("SELECT document_json FROM documents WHERE key = 'agent-messaging-preference'");
  EXPECT_EQ(off->revision, core::sha256_hex(stored));
  EXPECT_TRUE(stored.starts_with(R"({"schemaVersion":1,"enabled":false,"generation":")")) << stored;
  EXPECT_EQ(load(), *off);

  const std::string before = row();
  // "default" matched only while no row existed. The save above created one, so the same argument
  // is now stale and must change nothing.
  auto stale = error_of(set_agent_messaging_preference(database(), "default", true));
  EXPECT_EQ(stale.sentence(), "The messaging preference changed.");
  EXPECT_EQ(row(), before);

  auto on = set_agent_messaging_preference(database(), off->revision, true);
  ASSERT_TRUE(on.has_value());
  // Saves the value that is already stored. The two texts differ only in their generation, and
  // that is enough to give them different digests.
  auto again = set_agent_messaging_preference(database(), on->revision, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->enabled);
  EXPECT_NE(again->revision, on->revision) << "every write is a new revision";
}

TEST_F(MessagingPreference, ReadsBothFormsStrictly) {
  struct Case {
    const char* what;
    std::string text;
    std::int64_t row_version;
    bool enabled;
    bool damaged;
  };
  // In the last case the JSON takes 34 bytes and 1,025 - 34 = 991 spaces follow it, one byte over
  // the limit. Trailing white space is accepted in an earlier case, so only the length can make
  // this one damaged.
  const std::vector<Case> cases = {
      {"no generation", R"({"schemaVersion":1,"enabled":true})", 1, true, false},
      {"array form", "[1, false]", 1, false, false},
      {"array with generation", R"([1,true,"0b1e7a3c-8d54-4f7e-9a4b-2c3d4e5f6a7b"])", 1, true, false},
      {"white space after", "{\"schemaVersion\":1,\"enabled\":true} \n", 1, true, false},
      {"text after", R"({"schemaVersion":1,"enabled":true}x)", 1, false, true},
      {"extra key", R"({"schemaVersion":1,"enabled":true,"more":1})", 1, false, true},
      {"repeated key", R"({"schemaVersion":1,"enabled":true,"enabled":true})", 1, false, true},
      {"no enabled", R"({"schemaVersion":1})", 1, false, true},
      {"schemaVersion 2", R"({"schemaVersion":2,"enabled":true})", 1, false, true},
      {"row version 2", R"({"schemaVersion":1,"enabled":true})", 2, false, true},
      {"1,025 bytes", R"({"schemaVersion":1,"enabled":true})" + std::string(1'025 - 34, ' '), 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.text, c.row_version);
    const AgentMessagingPreference read = load();
    EXPECT_EQ(read.enabled, c.enabled);
    EXPECT_EQ(read.damaged, c.damaged);
    // Damaged text within the limit keeps its own digest, which a save must quote to replace it.
    // The oversized text is expected to give the digest of an empty string instead.
    EXPECT_EQ(read.revision, core::sha256_hex(c.text.size() > 1'024 ? std::string() : c.text));
  }
}

TEST_F(MessagingPreference, ASaveOverDamageSetsItAsideOnce) {
  store(R"({"schemaVersion":1,"enabled":true,"more":1})");
  const AgentMessagingPreference damaged = load();
  ASSERT_TRUE(damaged.damaged);
  EXPECT_EQ(error_of(set_agent_messaging_preference(database(), "default", true)).sentence(),
            "The messaging preference changed.")
      << "the caller must have seen the damage";
  // The refused save must not have moved the damaged row either.
  EXPECT_EQ(set_aside(), 0);

  auto saved = set_agent_messaging_preference(database(), damaged.revision, true);
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_TRUE(saved->enabled);
  EXPECT_FALSE(saved->damaged);
  EXPECT_EQ(set_aside(), 1);
  EXPECT_EQ(database().held_notices().take(), std::vector<RecoveryNotice>{prefs::kRecoveredNotice});
  EXPECT_EQ(load(), *saved);
}

TEST_F(MessagingPreference, ANewerBuildsDocumentIsNeverReplaced) {
  for (const auto& [text, version] : std::vector<std::pair<std::string, std::int64_t>>{
           {R"({"schemaVersion":2,"enabled":true})", 1}, {R"({"schemaVersion":1,"enabled":true})", 2}}) {
    SCOPED_TRACE(text + " at row version " + std::to_string(version));
    store(text, version);
    const std::string before = row();
    // Passing the revision just loaded rules out a refusal for staleness, so the error must come
    // from the version. The two cases raise the schemaVersion and the row version separately,
    // because either one alone marks a newer build.
    EXPECT_EQ(error_of(set_agent_messaging_preference(database(), load().revision, true)).kind(),
              domain::AppErrorKind::UnsupportedSchema);
    EXPECT_EQ(row(), before);
    EXPECT_EQ(set_aside(), 0);
  }
}

TEST_F(MessagingPreference, ACarriedChoiceIsStoredOnlyWhereNoneIs) {
  const std::string carried = R"({"schemaVersion":1,"enabled":false,"generation":"0b5d7a4e-8a53-4c1e-9d1f-3c2b1a0f9e8d"})";
  auto stored = save_agent_messaging_preference_if_absent(database(), carried);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored);
  // The text is kept byte for byte, with the generation it came with.
  EXPECT_EQ(row(), "1|" + carried);
  EXPECT_EQ(count("SELECT updated_at_unix_ms FROM documents WHERE key = 'agent-messaging-preference'"), 0);
  EXPECT_FALSE(load().enabled);

  // Whatever is stored then stays, a damaged document included.
  for (const std::string& held : {std::string(R"({"schemaVersion":1,"enabled":true})"), std::string("not json")}) {
    store(held);
    auto again = save_agent_messaging_preference_if_absent(database(), carried);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    EXPECT_EQ(row(), "1|" + held);
  }
}

TEST_F(MessagingPreference, ReadsInsideAnotherTransaction) {
  auto guard = database().lock();
  ASSERT_TRUE(guard.has_value());
  // The guard stays held during the call, and enabled works on the connection it is handed. No row
  // was stored in this test, so the answer is the default, on.
  auto enabled = prefs::enabled(**guard);
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(*enabled);
}

}  // namespace
}  // namespace vz::persistence::mail_testing
