/*
 * Exercises the inbox and preferences stores against a database provided by the fixture. The usual
 * path plants one raw row with a chosen version and text, loads it, and compares the value, the
 * notices and the read-only flag, then queries the tables to see what became of the row. Saves are
 * checked by the exact text or version they leave behind, or by the error and the untouched row.
 * Several tests go through the service with run(), others call the blocking functions directly, so
 * both ways in are covered. Some checks after a loop depend on the row its last case left.
 */
#include "persistence/notifications/notification_store.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using domain::AppNotificationRecord;
using domain::NotificationPreferences;
using testing::numbered;

// A fixed clock keeps the expected texts exact: kNow - 2'000 appears below as 1699999998000.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// The notices are spelled out again rather than shared with the store, so a changed code or
// sentence fails here.
const RecoveryNotice kArchiveFuture{"future_notification_archive",
                                    "Notifications were written by a newer Velmora build and are read-only here."};
const RecoveryNotice kArchiveRecovered{"notification_archive_recovered",
                                       "Notifications could not be read. Velmora preserved them for recovery."};
const RecoveryNotice kPreferencesFuture{"future_notification_preferences",
                                        "Notification settings were created by a newer build and are read-only."};
const RecoveryNotice kPreferencesRecovered{"notification_preferences_recovered",
                                           "Notification settings were damaged. Velmora loaded the defaults."};

// Ids come from n in ranges 100 apart, so for n below 100 no two members share one. settled(2) has
// id 2, run 102, target 202 and routine 302, and a mixed-up member shows in a comparison.
AppNotificationRecord settled(int n, std::int64_t created_at = kNow - 1'000) {
  AppNotificationRecord record;
  record.id = numbered(n);
  record.run_id = numbered(100 + n);
  record.target = domain::NotificationTarget{domain::AgentRunSource::CodeTerminal, numbered(200 + n)};
  record.routine_id = numbered(300 + n);
  record.kind = AppNotificationRecord::Settled{domain::AgentRunOutcome::Failed};
  record.created_at_unix_ms = created_at;
  return record;
}

// One second older than settled() by default, which fixes the order of the two after a load. It
// has a profile and no routine where settled() has the reverse, so both optional ids are tested
// present and absent.
AppNotificationRecord asking(int n) {
  AppNotificationRecord record = settled(n, kNow - 2'000);
  record.profile_id = numbered(400 + n);
  record.routine_id.reset();
  record.kind = AppNotificationRecord::NeedsInput{domain::InputRequestKind::Question};
  return record;
}

// An archive holding one record written as `record_members` (an object's
// members without braces).
std::string archive_with(const std::string& record_members) {
  return R"({"schemaVersion":3,"records":[{)" + record_members + "}]}";
}

// Leaves out the target, the outcome and the time, so that a case can add, spoil or omit them.
// What is appended must start with a comma, as kTarget does.
const std::string kBase =
    R"("id":"00000000-0000-4000-8000-000000000001","runID":"00000000-0000-4000-8000-000000000002",)"
    R"("isRead":false)";
const std::string kTarget = R"(,"target":{"source":"task","id":"00000000-0000-4000-8000-000000000003"})";

class NotificationStore : public testing::SettingsStoreTest {
 protected:
  // The only row of the store.
  void put(std::string_view key, std::int64_t version, const std::string& text) {
    // Clearing first lets the queries below count rows or read a column without naming a key.
    clear_documents();
    SettingsStoreTest::put(key, version, text);
  }
  // Calls the overload that takes the time, so retention does not depend on the real clock.
  DbResult<NotificationArchiveLoad> load_archive(std::int64_t now = kNow) {
    auto guard = writer();
    return load_notification_archive(*guard, now);
  }
};

TEST_F(NotificationStore, ASavedInboxLoadsBackWithOpenRequestsAbandoned) {
  const std::vector<AppNotificationRecord> records = {asking(1), settled(2)};
  ASSERT_TRUE(run(save_notification_archive(service(), records)).has_value());
  EXPECT_EQ(count("SELECT schema_version FROM documents"), 3);
  // Compares the whole text, which pins the order of the members and the nulls as well as the
  // values. "outcome" is "failed" although the record is a request for input.
  EXPECT_EQ(core::write_json(archived_record_json(asking(1))),
            R"({"id":"00000000-0000-4000-8000-000000000001","runID":"00000000-0000-4000-8000-000000000101",)"
            R"("target":{"source":"codeTerminal","id":"00000000-0000-4000-8000-000000000201"},)"
            R"("profileID":"00000000-0000-4000-8000-000000000401","threadID":null,"routineID":null,)"
            R"("outcome":"failed","kind":"needsInput","requestKind":"question","resolution":null,)"
            R"("createdAtUnixMs":1699999998000,"createdAt":null,"isRead":false})");

  auto loaded = load_archive();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->notices.empty());
  EXPECT_FALSE(loaded->read_only);
  AppNotificationRecord abandoned = asking(1);
  abandoned.resolution = domain::InputRequestResolution::Abandoned;
  abandoned.is_read = true;
  // Saved as asking, settled and loaded the other way round: the record created later, at kNow -
  // 1'000, comes first. The settled one is unchanged and still unread.
  EXPECT_EQ(loaded->value, (std::vector<AppNotificationRecord>{settled(2), abandoned}));

  // Retention applies on load: a month later both are too old to keep.
  auto later = load_archive(kNow + 31 * kDay);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->value.empty());
}

TEST_F(NotificationStore, RecordsOfOlderBuildsAndUnknownWordsReadAsTheRulesSay) {
  struct Case {
    const char* name;
    std::string members;
    bool readable;
    // Left null where being readable is all that matters; the lambdas below capture nothing and so
    // convert to this pointer.
    void (*check)(const AppNotificationRecord&) = nullptr;
  };
  const Case cases[] = {
      {"thread instead of target",
       kBase + R"(,"outcome":"completed","threadID":"00000000-0000-4000-8000-000000000009","createdAtUnixMs":5)", true,
       [](const AppNotificationRecord& r) {
         EXPECT_EQ(r.target, (domain::NotificationTarget{domain::AgentRunSource::AgentChat, numbered(9)}));
       }},
      {"seconds instead of milliseconds", kBase + kTarget + R"(,"outcome":"completed","createdAt":1.5)", true,
       [](const AppNotificationRecord& r) { EXPECT_EQ(r.created_at_unix_ms, 1500); }},
      {"seconds beyond the range",
       kBase + kTarget + R"(,"outcome":"completed","createdAtUnixMs":null,"createdAt":1e300)", true,
       [](const AppNotificationRecord& r) {
         // 1e300 seconds is far past the int64 range in milliseconds and stops at the maximum. The
         // null "createdAtUnixMs" in this case counts as absent, otherwise the seconds would not
         // be used.
         EXPECT_EQ(r.created_at_unix_ms, std::numeric_limits<std::int64_t>::max());
       }},
      {"unknown resolution", kBase + kTarget + R"(,"outcome":"completed","resolution":"later","createdAtUnixMs":5)",
       true, [](const AppNotificationRecord& r) { EXPECT_EQ(r.resolution, std::nullopt); }},
      {"unknown kind", kBase + kTarget + R"(,"outcome":"cancelled","kind":"ping","createdAtUnixMs":5)", true,
       [](const AppNotificationRecord& r) {
         // An unknown kind falls back to settled and keeps the stored outcome, here Cancelled
         // rather than the default Completed.
         EXPECT_EQ(r.kind, decltype(r.kind){AppNotificationRecord::Settled{domain::AgentRunOutcome::Cancelled}});
       }},
      {"unknown request kind",
       kBase + kTarget + R"(,"outcome":"failed","kind":"needsInput","requestKind":"x","createdAtUnixMs":5)", true,
       [](const AppNotificationRecord& r) {
         EXPECT_EQ(r.kind, decltype(r.kind){AppNotificationRecord::NeedsInput{domain::InputRequestKind::Unknown}});
       }},
      {"extra member", kBase + kTarget + R"(,"outcome":"completed","createdAtUnixMs":5,"extra":[1])", true},
      {"no outcome", kBase + kTarget + R"(,"createdAtUnixMs":5)", false},
      {"unknown outcome", kBase + kTarget + R"(,"outcome":"exploded","createdAtUnixMs":5)", false},
      {"no target and no thread", kBase + R"(,"outcome":"completed","createdAtUnixMs":5)", false},
      {"no time at all", kBase + kTarget + R"(,"outcome":"completed")", false},
      {"fractional milliseconds", kBase + kTarget + R"(,"outcome":"completed","createdAtUnixMs":1.5)", false},
      {"bad target", kBase + R"(,"target":{"source":"mail","id":"x"},"outcome":"completed","createdAtUnixMs":5)",
       false},
      {"no read flag",
       R"("id":"00000000-0000-4000-8000-000000000001","runID":"00000000-0000-4000-8000-000000000002")" + kTarget +
           R"(,"outcome":"completed","createdAtUnixMs":5)",
       false},
      {"repeated member", kBase + kTarget + R"(,"outcome":"completed","outcome":"failed","createdAtUnixMs":5)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(kNotificationArchiveKey, 3, archive_with(c.members));
    // The clock is set to 10 because most cases are dated 5 ms; at kNow retention would drop them
    // as too old and a readable record would look lost. Records dated after the clock, such as
    // 1500, are kept.
    auto loaded = load_archive(10);
    ASSERT_TRUE(loaded.has_value());
    if (c.readable) {
      EXPECT_TRUE(loaded->notices.empty());
      ASSERT_EQ(loaded->value.size(), 1u);
      if (c.check != nullptr) c.check(loaded->value[0]);
    } else {
      // Damage is not an error of the load: it succeeds with an empty list and a notice, and the
      // text goes to quarantine under the archive's reason code.
      EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kArchiveRecovered});
      EXPECT_TRUE(loaded->value.empty());
      EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents WHERE reason_code = "
                      "'invalid_notification_archive'"),
                1);
    }
  }
}

TEST_F(NotificationStore, TheArchiveDocumentItselfLoadsInItsState) {
  const std::string one = archive_with(kBase + kTarget + R"(,"outcome":"completed","createdAtUnixMs":5)");
  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    std::size_t records;
    std::optional<RecoveryNotice> notice;
  };
  // The same text loads from a version 1 and a version 3 row, and from a version 4 row as
  // read-only. A missing "records" is damage, not an empty inbox, and so is a stray "]" after
  // valid JSON. The last case must stay last, since the save after the loop works on its row.
  const Case cases[] = {
      {"version 3", 3, one, 1, std::nullopt},
      {"version 1", 1, one, 1, std::nullopt},
      {"array of fields", 3, R"([3,[]])", 0, std::nullopt},
      {"other members ignored", 3, R"({"schemaVersion":9,"records":[],"more":true})", 0, std::nullopt},
      {"no records", 3, R"({"schemaVersion":3})", 0, kArchiveRecovered},
      {"text after", 3, one + "]", 0, kArchiveRecovered},
      {"version 4, shown", 4, one, 1, kArchiveFuture},
      {"65,535, unreadable", 65535, "{", 0, kArchiveFuture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(kNotificationArchiveKey, c.version, c.text);
    auto loaded = load_archive(10);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->value.size(), c.records);
    EXPECT_EQ(loaded->notices, c.notice ? std::vector<RecoveryNotice>{*c.notice} : std::vector<RecoveryNotice>{});
    // Comparing an empty optional with a notice gives false, so cases without a notice expect a
    // writable archive.
    EXPECT_EQ(loaded->read_only, c.notice == kArchiveFuture);
    // A damaged document leaves the documents table. A newer one stays there even when unreadable,
    // since the build that wrote it may still need it.
    EXPECT_EQ(count("SELECT count(*) FROM documents"), c.notice == kArchiveRecovered ? 0 : 1);
  }
  // A read-only archive refuses saves and stays as it was.
  auto saved = save_notification_archive(database(), {settled(1)});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(text("SELECT schema_version || ' ' || document_json FROM documents"), "65535 {");
}

TEST_F(NotificationStore, AnInboxOfMoreThanAHundredRecordsIsRefused) {
  std::vector<AppNotificationRecord> records;
  // Exactly 100 records, numbered 0 to 99, is the largest inbox accepted; the next push makes 101.
  for (int i = 0; i < 100; ++i) records.push_back(settled(i));
  ASSERT_TRUE(save_notification_archive(database(), records).has_value());
  records.push_back(settled(100));
  auto refused = save_notification_archive(database(), records);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sentence(), "The notification history is too large.");
  // The refused save left the earlier 100 records in place.
  EXPECT_EQ(count("SELECT json_array_length(document_json, '$.records') FROM documents"), 100);
}

TEST_F(NotificationStore, PreferencesLoadInTheirStateAndSaveAtVersionOne) {
  const NotificationPreferences defaults{};
  // The order is schema version, system notifications, finish sound, input requests. Each flag is
  // the opposite of its default, so a member that was not read or written would show.
  const NotificationPreferences chosen{1, true, false, false};
  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    NotificationPreferences expected;
    std::optional<RecoveryNotice> notice;
  };
  const std::string stored = core::write_json(domain::to_json(chosen));
  // Cutting the last character of `stored` removes the closing brace, so that one more member can
  // be added. A missing flag is not filled in from the defaults: the whole document counts as
  // damaged. The version 2 row holds readable text and still gives the defaults, where the archive
  // would show its contents.
  const Case cases[] = {
      {"version 1", 1, stored, chosen, std::nullopt},
      {"other members ignored", 1, stored.substr(0, stored.size() - 1) + R"(,"later":1})", chosen, std::nullopt},
      {"value version 2", 1,
       R"({"schemaVersion":2,"osNotificationsEnabled":true,"finishSoundEnabled":false,)"
       R"("inputRequestsEnabled":false})",
       defaults, kPreferencesRecovered},
      {"missing finish sound", 1, R"({"schemaVersion":1,"osNotificationsEnabled":true,"inputRequestsEnabled":true})",
       defaults, kPreferencesRecovered},
      {"duplicate member", 1, stored.substr(0, stored.size() - 1) + R"(,"schemaVersion":1})", defaults,
       kPreferencesRecovered},
      {"version 2", 2, stored, defaults, kPreferencesFuture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(kNotificationPreferencesKey, c.version, c.text);
    auto loaded = run(load_notification_preferences(service()));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->value, c.expected);
    EXPECT_EQ(loaded->notices, c.notice ? std::vector<RecoveryNotice>{*c.notice} : std::vector<RecoveryNotice>{});
    EXPECT_EQ(loaded->read_only, c.notice == kPreferencesFuture);
  }
  // Still version 2: every save is refused.
  auto newer = save_notification_preferences(database(), chosen);
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().kind(), AppErrorKind::UnsupportedSchema);

  // A version 1 row goes in first, so the refusal below can come just from the version inside the
  // value, not from a newer row.
  put(kNotificationPreferencesKey, 1, stored);
  NotificationPreferences wrong = chosen;
  wrong.schema_version = 2;
  auto invalid = run(save_notification_preferences(service(), wrong));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().sentence(), "Notification settings are invalid.");
  ASSERT_TRUE(save_notification_preferences(database(), defaults).has_value());
  // The defaults replaced the chosen flags in the same row, which shows that the rejected save
  // before it did not block later ones.
  EXPECT_EQ(text("SELECT schema_version || ' ' || document_json FROM documents"),
            R"(1 {"schemaVersion":1,"osNotificationsEnabled":false,"finishSoundEnabled":true,)"
            R"("inputRequestsEnabled":true})");
}

}  // namespace
}  // namespace vz::persistence
