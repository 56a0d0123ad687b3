/*
 * Tests the keep-alive preference through the service, planting raw rows with the fixture and
 * reading them back. One table covers which texts are accepted; the other tests cover what a save
 * writes and when it must refuse.
 */
#include "persistence/shell/keep_alive_preference.hpp"

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using keep_alive::StoredKeepAlivePreference;
using vz::testing::error_of;

class KeepAlivePreferenceStore : public testing::SettingsStoreTest {
 protected:
  // `value()` throws when the database itself fails, so an unreadable document and a failed load
  // cannot be confused.
  StoredKeepAlivePreference load() { return run(load_keep_alive_preference(service())).value(); }
  DbResult<void> save(bool enabled) { return run(save_keep_alive_preference(service(), enabled)); }
  const std::string key = std::string(keep_alive::kKey);
};

TEST_F(KeepAlivePreferenceStore, StoredDocumentsAndHowTheyRead) {
  const StoredKeepAlivePreference unreadable{.enabled = false, .unreadable = true};
  // Pads with trailing spaces, which JSON allows, so only the length changes. The target must not
  // be shorter than the text, or the unsigned subtraction wraps.
  auto padded = [](std::string text, std::size_t length) { return text + std::string(length - text.size(), ' '); };
  struct Case {
    std::string name;
    std::int64_t version;
    std::string text;
    StoredKeepAlivePreference expected;
  };
  // The limit is inclusive: 1,024 bytes still read as enabled, while one more space makes the same
  // text unreadable.
  const std::vector<Case> cases = {
      {"enabled", 1, R"({"schemaVersion":1,"enabled":true})", {.enabled = true}},
      {"disabled, members swapped", 1, R"({"enabled":false,"schemaVersion":1})", {.enabled = false}},
      {"1,024 bytes", 1, padded(R"({"schemaVersion":1,"enabled":true})", 1024), {.enabled = true}},
      {"1,025 bytes", 1, padded(R"({"schemaVersion":1,"enabled":true})", 1025), unreadable},
      {"an extra member", 1, R"({"schemaVersion":1,"enabled":true,"x":1})", unreadable},
      {"a repeated member", 1, R"({"schemaVersion":1,"enabled":true,"enabled":false})", unreadable},
      {"no enabled", 1, R"({"schemaVersion":1})", unreadable},
      {"enabled as a string", 1, R"({"schemaVersion":1,"enabled":"yes"})", unreadable},
      {"schemaVersion 2", 1, R"({"schemaVersion":2,"enabled":true})", unreadable},
      {"schemaVersion 65536", 1, R"({"schemaVersion":65536,"enabled":true})", unreadable},
      {"a row of version 2", 2, R"({"schemaVersion":1,"enabled":true})", unreadable},
      {"a second value", 1, R"({"schemaVersion":1,"enabled":true} 1)", unreadable},
  };
  // Has to run before the first `put`, while the table holds no row for the key.
  EXPECT_EQ(load(), StoredKeepAlivePreference{}) << "nothing stored";
  for (const Case& c : cases) {
    put(key, c.version, c.text);
    EXPECT_EQ(load(), c.expected) << c.name;
  }
}

TEST_F(KeepAlivePreferenceStore, BothChoicesAreWrittenAndReadBack) {
  // The second round overwrites the row of the first, so replacing a readable document is covered
  // as well as creating one.
  for (bool enabled : {true, false}) {
    ASSERT_TRUE(save(enabled));
    EXPECT_EQ(load(), StoredKeepAlivePreference{.enabled = enabled});
    EXPECT_EQ(rows(), key + " 1 {\"schemaVersion\":1,\"enabled\":" + (enabled ? "true" : "false") + "}");
  }
}

TEST_F(KeepAlivePreferenceStore, AnUnreadableDocumentIsNeverReplaced) {
  for (const auto& [version, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {2, R"({"schemaVersion":1,"enabled":true})"},
           {1, R"({"schemaVersion":2,"enabled":true})"},
           {1, std::string(1025, ' ')}}) {
    // Starts each round from an empty table, so `before` holds just the row planted here.
    clear_documents();
    put(key, version, text);
    const std::string before = rows();
    // The first text is well formed and fails on its row version alone, the second on its inner
    // schemaVersion, the third on its size. Each one blocks the save, and the row comparison shows
    // that nothing was written before the refusal.
    EXPECT_EQ(error_of(save(false)).kind(), AppErrorKind::UnsupportedSchema);
    EXPECT_EQ(rows(), before);
  }
}

}  // namespace
}  // namespace vz::persistence
