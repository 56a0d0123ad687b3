/*
 * Runs the adoption functions against a real store in a temporary directory and reads the tables
 * back with SQL. The fixture opens a service for each test; the coroutine forms are driven to
 * completion on its io_context, while the blocking forms get the service's database. The checks
 * centre on two promises: what is stored stays, and a refused call adds no row. States that the
 * adoption functions do not create, such as a damaged document or a newer archive version, are set
 * up with direct SQL.
 */
#include "persistence/import/document_adoption.hpp"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "domain/agent/agent_profile.hpp"
#include "persistence/import/legacy_import.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using vz::testing::error_of;

using domain::AgentEngine;
using domain::AppErrorKind;
using vz::testing::run_to_completion;

// Passed in as the archive time in Unix milliseconds, so the tests do not depend on the clock for
// it.
constexpr std::int64_t kArchivedAt = 1'700'000'000'000;

// Builds a chat that validates and can be shelved as it is: no profile, so no agent row is needed,
// and one plain assistant reply, which redaction leaves alone. The id must be a well-formed UUID,
// or value() fails.
domain::ChatThread converted_chat(std::string_view id) {
  domain::ChatThread chat = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, kArchivedAt - 100);
  chat.id = core::Uuid::parse(id).value();
  chat.title = "Old chat";
  domain::ChatItem reply;
  reply.id = "a-1";
  reply.kind = domain::ChatItemKind::Assistant;
  reply.text = "Done.";
  chat.items = {reply};
  return chat;
}

// Members are destroyed in reverse order, so the service goes first, then the io_context and the
// pool, and the directory with the database file last. Reordering them could remove what the
// service still uses.
class Adoption : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    // A fatal failure here makes googletest skip the test body, so service_ is engaged whenever a
    // test runs.
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
  }

  const Database& database() const { return service_->database(); }

  // Takes the writer for one query and releases it on return. A test that held the guard across an
  // adoption would keep the writer from it.
  std::int64_t scalar(std::string_view sql) {
    auto guard = database().lock().value();
    return testing::scalar(*guard, sql);
  }
  std::string text(std::string_view sql) {
    auto guard = database().lock().value();
    return testing::text_scalar(*guard, sql);
  }
  void exec(std::string_view sql) {
    auto guard = database().lock().value();
    testing::exec(*guard, sql);
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<PersistenceService> service_;
};

TEST_F(Adoption, ADocumentIsWrittenOnlyWhenItsKeyIsAbsent) {
  const domain::NotificationPreferences preferences{1, true, false, true};
  auto first = run_to_completion(io_, adopt_notification_preferences(*service_, preferences));
  EXPECT_TRUE(first.value());
  EXPECT_EQ(text("SELECT document_json FROM documents WHERE key = 'notification-preferences'"),
            core::write_json(domain::to_json(preferences)));

  // Whatever is stored wins, a damaged or newer document included.
  exec("UPDATE documents SET document_json = 'damaged', schema_version = 9, updated_at_unix_ms = 7");
  // The default preferences pass the version check, so the false comes from the existing key and
  // not from a refusal.
  auto second = run_to_completion(io_, adopt_notification_preferences(*service_, domain::NotificationPreferences{}));
  EXPECT_FALSE(second.value());
  // The query has no WHERE clause because one document row exists; the text damaged:9:7 shows that
  // content, version and timestamp are untouched.
  EXPECT_EQ(text("SELECT document_json || ':' || schema_version || ':' || updated_at_unix_ms FROM documents"),
            "damaged:9:7");

  // Refused by the version check, which comes before the write; the row stored above plays no part
  // in it.
  domain::NotificationPreferences newer;
  newer.schema_version = 2;
  auto refused = run_to_completion(io_, adopt_notification_preferences(*service_, newer));
  EXPECT_EQ(error_of(refused).sentence(), "Notification settings are invalid.");
}

TEST_F(Adoption, ChatSetupsGoUnderTheProviderKeyWithinTheirSize) {
  StoredChatThreadSetup setup;
  setup.mode = domain::ChatRunMode::ReadOnly;
  setup.model = "gpt-5";
  // Pad through the model to an exact length.
  const std::string empty_model = core::write_json(to_json(setup));
  // empty_model was measured with the five characters of gpt-5, so they are added back. If the
  // rest of the JSON takes R bytes, the padding is max - (R + 5) + 5 = max - R, and each m adds
  // one byte because JSON does not escape it.
  setup.model = std::string(kMaxChatThreadSetupBytes - empty_model.size() + 5, 'm');
  ASSERT_EQ(core::write_json(to_json(setup)).size(), kMaxChatThreadSetupBytes);
  EXPECT_TRUE(adopt_chat_thread_setup(database(), AgentEngine::Codex, setup).value());
  EXPECT_EQ(scalar("SELECT length(document_json) FROM documents WHERE key = 'chat-thread-setup:codex'"),
            static_cast<std::int64_t>(kMaxChatThreadSetupBytes));

  // One byte past the limit is enough to be refused. No row is left for OpenCode, which is why the
  // last adoption below can return true.
  setup.model->push_back('m');
  EXPECT_EQ(error_of(adopt_chat_thread_setup(database(), AgentEngine::OpenCode, setup)).sentence(),
            "The chat setup is too large to remember.");
  // A default setup is well within the size limit, so the refusal comes from the missing provider
  // key.
  EXPECT_EQ(error_of(adopt_chat_thread_setup(database(), AgentEngine::Gemini, StoredChatThreadSetup{})).sentence(),
            "The selected provider does not support chat.");

  auto adopted =
      run_to_completion(io_, adopt_chat_thread_setup(*service_, AgentEngine::OpenCode, StoredChatThreadSetup{}));
  EXPECT_TRUE(adopted.value());
  // A default setup serialises its mode alone; fields without a value are left out of the JSON.
  EXPECT_EQ(text("SELECT document_json FROM documents WHERE key = 'chat-thread-setup:opencode'"),
            R"({"mode":"acceptEdits"})");
}

TEST_F(Adoption, LayoutsNeedAnEnrolledWorkspaceAndNeverReplaceOne) {
  const core::Uuid unknown = core::Uuid::v4();
  // The workspace check fails inside the transaction, so the documents table stays empty.
  auto refused = run_to_completion(io_, adopt_legacy_workspace_layout(*service_, unknown, "{}"));
  EXPECT_EQ(error_of(refused).sentence(), "The workspace does not exist.");
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 0);

  const core::Uuid id = core::Uuid::v4();
  exec(
      "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
      "VALUES ('" +
      id.to_string() + "', 'app', '/srv/app', 1, 1)");
  // The second layout differs from the first, so the read below tells which was kept. The query
  // joins version and JSON: 2 followed by the first layout.
  EXPECT_TRUE(adopt_legacy_workspace_layout(database(), id, R"({"panes":[]})").value());
  EXPECT_FALSE(adopt_legacy_workspace_layout(database(), id, R"({"panes":[1]})").value());
  EXPECT_EQ(text("SELECT schema_version || document_json FROM documents WHERE key = 'workspace-layout:" +
                 id.to_string() + "'"),
            R"(2{"panes":[]})");
}

TEST_F(Adoption, AChatIsShelvedOnceAndNeverOverWhatIsHeld) {
  const auto chat = converted_chat("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01");
  EXPECT_TRUE(run_to_completion(io_, shelve_legacy_chat(*service_, chat, kArchivedAt)).value());
  // The second call finds the id on the shelf and returns false, which is a normal result and not
  // an error.
  EXPECT_FALSE(run_to_completion(io_, shelve_legacy_chat(*service_, chat, kArchivedAt)).value());
  // Equality holds because the chat has no plugin results, so the redacted copy serialises to the
  // same text.
  EXPECT_EQ(text("SELECT payload FROM archived_chat_threads"), domain::write_chat_thread_json(chat));
  // The revision hashes a random UUID, so its value cannot be predicted; its form can: 64
  // lower-case hexadecimal digits.
  const std::string revision = text("SELECT revision FROM archived_chat_threads");
  EXPECT_EQ(revision.size(), 64u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The same id in capitals on the shelf also counts as shelved.
  exec("UPDATE archived_chat_threads SET id = upper(id)");
  EXPECT_FALSE(shelve_legacy_chat(database(), chat, kArchivedAt).value());
  EXPECT_EQ(scalar("SELECT count(*) FROM archived_chat_threads"), 1);

  // A chat the live store holds stays there and is not shelved.
  const auto live = converted_chat("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b02");
  // The JSON is spliced between single quotes, so the chat must not contain one. The cast stores
  // it as a blob, as the import code does.
  exec("INSERT INTO chat_threads(id, profile_id, updated_at_unix_ms, payload) VALUES ('" + live.id.to_string() +
       "', NULL, 0, CAST('" + domain::write_chat_thread_json(live) + "' AS BLOB))");
  EXPECT_FALSE(shelve_legacy_chat(database(), live, kArchivedAt).value());
  EXPECT_EQ(scalar("SELECT count(*) FROM archived_chat_threads"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM chat_threads"), 1);
}

TEST_F(Adoption, ShelvedChatsLosePluginResultsAndNeedTheirAgent) {
  auto chat = converted_chat("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b03");
  domain::ChatItem plugin;
  // A tool item with a tool name of this form counts as a plugin result, and the customer entry in
  // its text is the marker searched for in the stored payload.
  plugin.id = "t-1";
  plugin.kind = domain::ChatItemKind::Tool;
  plugin.text = "{\"customers\":[\"ada@example.com\"]}";
  plugin.tool_name = "mcp__supabase__execute_sql";
  chat.items.push_back(plugin);
  EXPECT_TRUE(shelve_legacy_chat(database(), chat, kArchivedAt).value());
  EXPECT_EQ(text("SELECT payload FROM archived_chat_threads").find("ada@example.com"), std::string::npos);

  // No agents row has this random id yet. The refusal is an error and not false, and it writes
  // nothing, so the same chat can be shelved once the agent exists.
  auto owned = converted_chat("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b04");
  owned.profile_id = core::Uuid::v4();
  auto refused = shelve_legacy_chat(database(), owned, kArchivedAt);
  EXPECT_EQ(error_of(refused).sentence(), "The agent no longer exists.");

  const auto agent = domain::AgentProfile::create(*owned.profile_id, "Scout", AgentEngine::Codex, "", 1).value();
  const auto encoded = encode_agent_profile(agent).value();
  exec(
      "INSERT INTO agents(id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json) "
      "VALUES ('" +
      agent.id.to_string() + "', 'Scout', '" + encoded.engine_json + "', '', 1, 1, '" + encoded.profile_json + "')");
  EXPECT_TRUE(shelve_legacy_chat(database(), owned, kArchivedAt).value());
  // The filter skips the first chat, which has no profile, so the query yields one row.
  EXPECT_EQ(text("SELECT profile_id FROM archived_chat_threads WHERE profile_id IS NOT NULL"), agent.id.to_string());
}

TEST_F(Adoption, AChatTooLargeForTheShelfGetsTheShelfsSentence) {
  // Larger than the shelf's payload column allows, far below the old cap.
  auto chat = converted_chat("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b05");
  // 8,388,608 is 8 x 1,024 x 1,024; the text alone has that many bytes and the JSON around it
  // makes the payload larger still. The space check refuses it before the insert.
  chat.items[0].text = std::string(8'388'608, 'x');
  auto refused = shelve_legacy_chat(database(), chat, kArchivedAt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sentence(), "Archived chats exceeded the storage limit.");
  EXPECT_EQ(scalar("SELECT count(*) FROM archived_chat_threads"), 0);
}

TEST_F(Adoption, AChatThatDoesNotValidateIsNotShelved) {
  auto chat = converted_chat("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b06");
  // A negative cost fails validate_scoped. Both forms are tried because each makes its own call to
  // it: the blocking one before the lock, the coroutine before the write is submitted.
  chat.usage.cost_usd = -1.0;
  EXPECT_EQ(error_of(shelve_legacy_chat(database(), chat, kArchivedAt)).sentence(), "Chat usage is invalid.");
  EXPECT_EQ(error_of(run_to_completion(io_, shelve_legacy_chat(*service_, chat, kArchivedAt))).sentence(),
            "Chat usage is invalid.");
  EXPECT_EQ(scalar("SELECT count(*) FROM archived_chat_threads"), 0);
}

TEST_F(Adoption, ANewerChatArchiveIsNotWrittenTo) {
  // Marks the archive as version 2, the lowest that shelve_in_transaction refuses. The chat itself
  // is valid, so the version alone causes the error.
  exec("UPDATE chat_archive_metadata SET value = '2' WHERE key = 'schema_version'");
  auto refused = shelve_legacy_chat(database(), converted_chat("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b06"), kArchivedAt);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(scalar("SELECT count(*) FROM archived_chat_threads"), 0);
}

}  // namespace
}  // namespace vz::persistence
