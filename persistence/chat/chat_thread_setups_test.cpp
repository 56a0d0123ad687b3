/*
 * Tests the remembered chat setups and the last provider against a real settings store. Values are
 * saved and loaded through both the blocking and the awaitable functions, and the stored rows are
 * read back with SQL, so the stored form is checked as well as the round trip. Unusable or newer
 * rows, which the save functions would not write, are put in place directly with put() and exec().
 */
#include "persistence/chat/chat_thread_setups.hpp"

#include <string>

#include <gtest/gtest.h>

#include "persistence/settings_store_test_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence {
namespace {

using domain::AgentEngine;
using domain::AppErrorKind;
using vz::testing::error_of;

class ChatThreadSetups : public testing::SettingsStoreTest {
 protected:
  // Folds the three outcomes into one string, an error, "none" or the setup's JSON, so that a test
  // can compare any of them with one EXPECT_EQ.
  std::string loaded_json(AgentEngine engine) {
    auto setup = load_chat_thread_setup(database(), engine);
    if (!setup) return "error: " + setup.error().to_string();
    if (!*setup) return "none";
    return core::write_json(to_json(**setup));
  }
  // Gives the engine's id, not the stored key, so OpenCode shows as "open-code" here although the
  // row holds "opencode".
  std::string last_provider() {
    auto engine = run(load_last_chat_provider(service()));
    if (!engine) return "error: " + engine.error().to_string();
    return std::string(domain::agent_engine_id(*engine));
  }
};

TEST_F(ChatThreadSetups, SetupsRoundTripUnderTheirProviderKeys) {
  StoredChatThreadSetup mode_only;
  mode_only.mode = domain::ChatRunMode::ReadOnly;
  ASSERT_TRUE(run(save_chat_thread_setup(service(), AgentEngine::OpenCode, mode_only)).has_value());
  // rows() shows each document as key, row version and text, so this also pins the version and the
  // absence of members for an unset model and empty options.
  EXPECT_EQ(rows(), R"(chat-thread-setup:opencode 1 {"mode":"readOnly"})");

  StoredChatThreadSetup full;
  full.model = "gpt-5";
  // One string value and one boolean, which must come back as different JSON types.
  full.provider_options = {{.id = "effort", .value = std::string("high")}, {.id = "fast", .value = true}};
  full.mode = domain::ChatRunMode::FullAccess;
  ASSERT_TRUE(save_chat_thread_setup(database(), AgentEngine::ClaudeCode, full).has_value());
  const std::string full_json =
      R"({"model":"gpt-5","providerOptions":[{"id":"effort","value":"high"},{"id":"fast","value":true}],)"
      R"("mode":"fullAccess"})";
  EXPECT_EQ(text("SELECT document_json FROM documents WHERE key = 'chat-thread-setup:claude'"), full_json);
  EXPECT_EQ(loaded_json(AgentEngine::ClaudeCode), full_json);
  EXPECT_EQ(loaded_json(AgentEngine::OpenCode), R"({"mode":"readOnly"})");
  // A provider that was never saved has no setup, even though others have.
  EXPECT_EQ(loaded_json(AgentEngine::Grok), "none");

  // The engine is refused although the setup itself is valid and was just saved for another
  // provider.
  EXPECT_EQ(error_of(save_chat_thread_setup(database(), AgentEngine::Gemini, full)).sentence(),
            "The selected provider does not support chat.");
  EXPECT_EQ(error_of(load_chat_thread_setup(database(), AgentEngine::Terminal)).sentence(),
            "The selected provider does not support chat.");
}

TEST_F(ChatThreadSetups, AnUnusableStoredSetupReadsAsNoneAndStays) {
  // The JSON around the model name takes 33 bytes, 10 before it and 23 after it, so this many
  // letters bring the text to exactly 16,384.
  const std::string at_cap = R"({"model":")" + std::string(16'384 - 33, 'm') + R"(","mode":"acceptEdits"})";
  ASSERT_EQ(at_cap.size(), 16'384u);
  struct Case {
    const char* damage;
    std::int64_t version;
    std::string text;
  };
  const Case cases[] = {
      {"no mode", 1, R"({"model":"m"})"},
      {"an extra member", 1, R"({"mode":"readOnly","theme":"dark"})"},
      {"an unknown run mode", 1, R"({"mode":"yolo"})"},
      {"16,385 bytes", 1, at_cap.substr(0, 9) + "m" + at_cap.substr(9)},
      {"text after the object", 1, R"({"mode":"readOnly"} x)"},
      {"a newer row", 2, R"({"mode":"readOnly"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // Each case starts from an empty table, so rows() below shows only the row under test.
    clear_documents();
    put("chat-thread-setup:codex", c.version, c.text);
    EXPECT_EQ(loaded_json(AgentEngine::Codex), "none");
    // Loading must leave the row as it was, with its version and text, and must not move it to
    // quarantine.
    EXPECT_EQ(rows(), "chat-thread-setup:codex " + std::to_string(c.version) + " " + c.text);
    EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
  }
  clear_documents();
  // The counterpart to the cases above: a valid text of exactly the cap is still read.
  put("chat-thread-setup:codex", 1, at_cap);
  EXPECT_EQ(loaded_json(AgentEngine::Codex), at_cap);
}

TEST_F(ChatThreadSetups, ASetupIsSavedUpToItsCap) {
  StoredChatThreadSetup setup;
  // The default mode is written as acceptEdits, so the same 33 bytes surround the name here.
  setup.model = std::string(16'384 - 33, 'm');
  ASSERT_EQ(core::write_json(to_json(setup)).size(), 16'384u);
  EXPECT_TRUE(save_chat_thread_setup(database(), AgentEngine::Cursor, setup).has_value());
  // One more letter makes 16,385 bytes, the first size that is refused.
  setup.model->push_back('m');
  EXPECT_EQ(error_of(save_chat_thread_setup(database(), AgentEngine::Cursor, setup)).sentence(),
            "The chat setup is too large to remember.");
  // The length is still that of the first save, so the refused one did not touch the row. All of
  // the text is ASCII, so characters and bytes count the same.
  EXPECT_EQ(count("SELECT length(document_json) FROM documents WHERE key = 'chat-thread-setup:cursor'"), 16'384);
}

// Saving over a newer build's setup used to write nothing and report
// success; it is refused as read-only, as every settings save is.
TEST_F(ChatThreadSetups, SavingOverANewerBuildsSetupIsRefused) {
  // Carries both a higher row version and a member this build does not know; the check at the end
  // shows that neither is lost.
  put("chat-thread-setup:grok", 2, R"({"mode":"readOnly","future":1})");
  StoredChatThreadSetup setup;
  EXPECT_EQ(error_of(run(save_chat_thread_setup(service(), AgentEngine::Grok, setup))).kind(),
            AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(rows(), R"(chat-thread-setup:grok 2 {"mode":"readOnly","future":1})");
}

TEST_F(ChatThreadSetups, TheLastProviderIsClaudeUntilOneIsChosen) {
  EXPECT_EQ(last_provider(), "claude-code");
  ASSERT_TRUE(run(save_last_chat_provider(service(), AgentEngine::Cursor)).has_value());
  EXPECT_EQ(last_provider(), "cursor");
  ASSERT_TRUE(save_last_chat_provider(database(), AgentEngine::OpenCode).has_value());
  EXPECT_EQ(text("SELECT value FROM chat_archive_metadata WHERE key = 'last_provider'"), "opencode");
  EXPECT_EQ(last_provider(), "open-code");

  EXPECT_EQ(error_of(save_last_chat_provider(database(), AgentEngine::Gemini)).sentence(),
            "The selected provider does not support chat.");
  // The refused engine left the earlier choice in place.
  EXPECT_EQ(text("SELECT value FROM chat_archive_metadata WHERE key = 'last_provider'"), "opencode");

  // Engine ids are not provider keys.
  for (const char* stored : {"open-code", "claude-code", ""}) {
    SCOPED_TRACE(stored);
    // Written with SQL because save_last_chat_provider only stores keys from chat_provider_key.
    exec(std::string("UPDATE chat_archive_metadata SET value = '") + stored + "' WHERE key = 'last_provider'");
    EXPECT_EQ(error_of(load_last_chat_provider(database())).kind(), AppErrorKind::PersistedDataInvalid);
  }

  exec("UPDATE chat_archive_metadata SET value = '2' WHERE key = 'schema_version'");
  // The provider row still holds a value that the loop above showed to be invalid, so this answer
  // also shows that the schema version is checked before the value.
  EXPECT_EQ(error_of(load_last_chat_provider(database())).kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(error_of(save_last_chat_provider(database(), AgentEngine::Codex)).kind(), AppErrorKind::UnsupportedSchema);
  exec("UPDATE chat_archive_metadata SET value = 'x' WHERE key = 'schema_version'");
  EXPECT_EQ(error_of(load_last_chat_provider(database())).kind(), AppErrorKind::PersistedDataInvalid);
}

}  // namespace
}  // namespace vz::persistence
