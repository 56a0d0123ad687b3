#include "persistence/notifications/presence_preferences.hpp"

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "persistence/settings_store_test_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using presence::PresenceLevel;
using presence::StoredPresencePreferences;
using vz::testing::error_of;

class PresencePreferencesStore : public testing::SettingsStoreTest {
 protected:
  StoredPresencePreferences load(const std::string& owner = "user-1") {
    return run(load_presence_preferences(service(), *presence::owner_key(owner))).value();
  }
  DbResult<void> save(PresenceLevel level, std::string owner = "user-1") {
    return run(save_presence_preferences(service(), std::move(owner), level));
  }
  std::string key(std::string_view owner = "user-1") { return *presence::owner_key(owner); }
};

TEST(PresenceOwnerKey, DigestOfTheOwnerOfOneTo512Bytes) {
  EXPECT_EQ(*presence::owner_key("user-1"), "discord-presence:" + core::sha256_hex(std::string_view("user-1")));
  EXPECT_NE(*presence::owner_key("user-1"), *presence::owner_key("user-2"));
  EXPECT_TRUE(presence::owner_key(std::string(512, 'u')));
  for (const std::string& owner : {std::string(), std::string(513, 'u')}) {
    const auto refused = error_of(presence::owner_key(owner));
    EXPECT_EQ(refused.kind(), AppErrorKind::InvalidRequest);
    EXPECT_EQ(refused.sentence(), "Invalid presence owner.");
  }
}

TEST_F(PresencePreferencesStore, StoredDocumentsAndHowTheyRead) {
  const StoredPresencePreferences unreadable{.level = PresenceLevel::Off, .unreadable = true};
  auto padded = [](std::string text, std::size_t length) { return text + std::string(length - text.size(), ' '); };
  struct Case {
    std::string name;
    std::int64_t version;
    std::string text;
    StoredPresencePreferences expected;
  };
  const std::vector<Case> cases = {
      {"detailed", 1, R"({"schemaVersion":1,"level":"detailed"})", {PresenceLevel::Detailed}},
      {"general, members swapped", 1, R"({"level":"general","schemaVersion":1})", {PresenceLevel::General}},
      {"1,024 bytes", 1, padded(R"({"schemaVersion":1,"level":"general"})", 1024), {PresenceLevel::General}},
      {"1,025 bytes", 1, padded(R"({"schemaVersion":1,"level":"general"})", 1025), unreadable},
      {"an extra member", 1, R"({"schemaVersion":1,"level":"general","x":1})", unreadable},
      {"a repeated member", 1, R"({"schemaVersion":1,"level":"general","level":"off"})", unreadable},
      {"no level", 1, R"({"schemaVersion":1})", unreadable},
      {"level verbose", 1, R"({"schemaVersion":1,"level":"verbose"})", unreadable},
      {"level as a number", 1, R"({"schemaVersion":1,"level":1})", unreadable},
      {"schemaVersion 2", 1, R"({"schemaVersion":2,"level":"general"})", unreadable},
      {"schemaVersion 65536", 1, R"({"schemaVersion":65536,"level":"general"})", unreadable},
      {"a row of version 2", 2, R"({"schemaVersion":1,"level":"general"})", unreadable},
      {"a second value", 1, R"({"schemaVersion":1,"level":"general"} 1)", unreadable},
  };
  EXPECT_EQ(load(), StoredPresencePreferences{}) << "nothing stored";
  for (const Case& c : cases) {
    put(key(), c.version, c.text);
    EXPECT_EQ(load(), c.expected) << c.name;
  }
  EXPECT_EQ(load("user-2"), StoredPresencePreferences{}) << "another owner's key";
}

TEST_F(PresencePreferencesStore, EachLevelIsWrittenAndReadBack) {
  for (PresenceLevel level : {PresenceLevel::General, PresenceLevel::Detailed, PresenceLevel::Off}) {
    ASSERT_TRUE(save(level));
    EXPECT_EQ(load(), StoredPresencePreferences{.level = level});
    EXPECT_EQ(rows(), key() + " 1 {\"schemaVersion\":1,\"level\":\"" + std::string(presence::name(level)) + "\"}");
  }
  EXPECT_EQ(error_of(save(PresenceLevel::General, std::string(513, 'u'))).sentence(), "Invalid presence owner.");
}

TEST_F(PresencePreferencesStore, AnUnreadableDocumentIsNeverReplaced) {
  for (const auto& [version, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {2, R"({"schemaVersion":1,"level":"general"})"},
           {1, R"({"schemaVersion":2,"level":"general"})"},
           {1, std::string(1025, ' ')}}) {
    clear_documents();
    put(key(), version, text);
    const std::string before = rows();
    EXPECT_EQ(error_of(save(PresenceLevel::Detailed)).kind(), AppErrorKind::UnsupportedSchema);
    EXPECT_EQ(rows(), before);
  }
}

}  // namespace
}  // namespace vz::persistence
