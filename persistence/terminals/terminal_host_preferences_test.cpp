/*
 * Plants raw preference documents and makes real saves through the service functions, then
 * compares the preferences that load or the exact text of the row left behind. Loads and saves
 * each run to completion before the next step, so every check sees the settled row. Between them
 * the tests cover which texts are usable, that a save keeps the other member, and that a refused
 * save changes nothing.
 */
#include "persistence/terminals/terminal_host_preferences.hpp"

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using Preference = TerminalHostPreference;

class TerminalHostPreferencesStore : public testing::SettingsStoreTest {
 protected:
  TerminalHostPreferences load() { return run(load_terminal_host_preferences(service())).value(); }
  DbResult<void> save(Preference member, bool enabled) {
    return run(save_terminal_host_preference(service(), member, enabled));
  }
};

TEST_F(TerminalHostPreferencesStore, StoredDocumentsAndHowTheyRead) {
  const TerminalHostPreferences defaults;
  // Trailing spaces keep the JSON valid, so 1,024 and 1,025 bytes differ in length alone. `length`
  // must not be below the text's own size, or the unsigned subtraction wraps.
  auto padded = [](std::string text, std::size_t length) { return text + std::string(length - text.size(), ' '); };
  // An unusable document is expected as the default members plus the flag; the defaulted
  // comparison covers all three, so a half-read value would fail too.
  TerminalHostPreferences unreadable;
  unreadable.unreadable = true;
  struct Case {
    std::string name;
    std::int64_t version;
    std::string text;
    TerminalHostPreferences expected;
  };
  const std::vector<Case> cases = {
      {"scrollback off, never chose", 1, R"({"schemaVersion":1,"saveScrollback":false})", {false, std::nullopt, false}},
      {"a null choice is no choice",
       1,
       R"({"schemaVersion":1,"saveScrollback":false,"keepAgentsRunning":null})",
       {false, std::nullopt, false}},
      {"both chosen",
       1,
       R"({"schemaVersion":1,"saveScrollback":true,"keepAgentsRunning":false})",
       {true, false, false}},
      {"members in another order",
       1,
       R"({"keepAgentsRunning":true,"saveScrollback":true,"schemaVersion":1})",
       {true, true, false}},
      {"an extra member", 1, R"({"schemaVersion":1,"saveScrollback":true,"x":1})", unreadable},
      {"a repeated member", 1, R"({"schemaVersion":1,"saveScrollback":true,"saveScrollback":false})", unreadable},
      {"schemaVersion 2", 1, R"({"schemaVersion":2,"saveScrollback":true})", unreadable},
      {"a row of version 2", 2, R"({"schemaVersion":1,"saveScrollback":true})", unreadable},
      {"no saveScrollback", 1, R"({"schemaVersion":1})", unreadable},
      {"a second value after it", 1, R"({"schemaVersion":1,"saveScrollback":true} {})", unreadable},
      {"over 1,024 bytes", 1, padded(R"({"schemaVersion":1,"saveScrollback":true})", 1025), unreadable},
      {"1,024 bytes", 1, padded(R"({"schemaVersion":1,"saveScrollback":false})", 1024), {false, std::nullopt, false}},
  };
  // Has to come before the loop, whose first `put` leaves a row for this key.
  EXPECT_EQ(load(), defaults) << "nothing stored";
  for (const Case& c : cases) {
    put(kTerminalHostPreferencesKey, c.version, c.text);
    EXPECT_EQ(load(), c.expected) << c.name;
  }
}

TEST_F(TerminalHostPreferencesStore, EachSaveChangesOneMemberAndKeepsTheOther) {
  // With no row yet the save starts from the defaults, and the choice never made is left out of
  // the text rather than written as null.
  ASSERT_TRUE(save(Preference::SaveScrollback, false));
  EXPECT_EQ(rows(), R"(terminal-host-preferences 1 {"schemaVersion":1,"saveScrollback":false})");
  ASSERT_TRUE(save(Preference::KeepAgentsRunning, true));
  EXPECT_EQ(rows(),
            R"(terminal-host-preferences 1 {"schemaVersion":1,"saveScrollback":false,"keepAgentsRunning":true})");
  ASSERT_TRUE(save(Preference::SaveScrollback, true));
  EXPECT_EQ(rows(), R"(terminal-host-preferences 1 {"schemaVersion":1,"saveScrollback":true,"keepAgentsRunning":true})")
      << "a chosen keep-agents value never returns to unset";

  // With the row gone, the member not being saved comes from the defaults: saveScrollback true
  // beside the false just chosen.
  clear_documents();
  ASSERT_TRUE(save(Preference::KeepAgentsRunning, false));
  EXPECT_EQ(rows(),
            R"(terminal-host-preferences 1 {"schemaVersion":1,"saveScrollback":true,"keepAgentsRunning":false})");
}

TEST_F(TerminalHostPreferencesStore, AnUnreadableDocumentIsNeverReplaced) {
  // The first pair fails on the row version though its text is good, the second on the
  // schemaVersion inside a row of version 1. Either alone must block a save.
  for (const auto& [version, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {2, R"({"schemaVersion":1,"saveScrollback":true})"}, {1, R"({"schemaVersion":2,"saveScrollback":true})"}}) {
    clear_documents();
    put(kTerminalHostPreferencesKey, version, text);
    const std::string before = rows();
    for (Preference member : {Preference::SaveScrollback, Preference::KeepAgentsRunning}) {
      auto refused = save(member, false);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), AppErrorKind::UnsupportedSchema);
    }
    // Compared after both members were tried, so neither refusal may have touched the version or
    // the text.
    EXPECT_EQ(rows(), before);
  }
}

}  // namespace
}  // namespace vz::persistence
