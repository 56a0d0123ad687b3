// The general chat commands and the Agent rail through the program's
// dispatcher, over a real main database in a temporary folder, as a page
// sends them: {"request": {...}} in, the view or {code, message} out.

#include "chat/commands/general_chat_commands.hpp"

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/service/chat_revision.hpp"
#include "persistence/chat/acp_model_catalog_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::chat_commands {
namespace {

using namespace ::vz::chat_commands;

core::Uuid numbered_chat(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *core::Uuid::parse(text);
}

domain::ChatThread stored_chat(int n, std::int64_t updated = 2'000) {
  domain::ChatThread thread;
  thread.id = numbered_chat(n);
  thread.provider = domain::AgentEngine::Codex;
  thread.title = "Chat " + std::to_string(n);
  domain::ChatItem item;
  item.id = "item-1";
  item.kind = domain::ChatItemKind::User;
  item.text = "hello";
  item.created_at_unix_ms = 1'000;
  thread.items.push_back(std::move(item));
  thread.created_at_unix_ms = 1'000;
  thread.updated_at_unix_ms = updated;
  return thread;
}

const std::string kNil = "00000000-0000-0000-0000-000000000000";

class GeneralChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
  }
  void TearDown() override { state_.stop_runtime(); }

  // {"ok": value} or {"error": {code, message}}, as a page sees a reply.
  core::Json call(const std::string& command, const core::Json& request) {
    const core::Json arguments = {{"request", request}};
    shell::CommandReply reply = app::testing::call_command(dispatcher_, command, arguments.dump(), "main");
    return core::Json::parse(shell::encode_bridge_reply(reply));
  }
  static core::Json failure(std::string_view code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }

  std::string store(const domain::ChatThread& thread) {
    EXPECT_TRUE(persistence::replace_chat_thread_checked(services_->persistence.database(), thread.id, std::nullopt,
                                                         thread, persistence::ArchivedThreads::Ignore)
                    .value_or(false));
    return chat::thread_revision(thread).value();
  }
  std::int64_t count(const std::string& sql) {
    auto guard = services_->persistence.database().read_lock();
    auto query = (*guard)->prepare(sql);
    return query->single_int64().value();
  }
  void exec(const std::string& sql) {
    auto guard = services_->persistence.database().lock();
    ASSERT_TRUE((*guard)->execute(sql).has_value());
  }
  std::vector<std::pair<core::Uuid, core::Uuid>> tracked_runs() {
    return vz::testing::run_to_completion(services_->account->authenticated_resources->chat_runs());
  }
  void track(const core::Uuid& thread) {
    vz::testing::run_to_completion(
        services_->account->authenticated_resources->track_chat_run(thread, core::Uuid::v4()));
  }

  static core::Json mutation(const core::Json& thread_id, const core::Json& revision) {
    return {{"supportedSchemaVersion", 1}, {"threadId", thread_id}, {"expectedRevision", revision}};
  }

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

TEST_F(GeneralChatCommands, BadRequestsAreRefusedBeforeAnyChatIsRead) {
  const std::string id = numbered_chat(1).to_string();
  const std::string revision(64, 'a');
  const std::string upper(64, 'A');
  const core::Json newer = failure("unsupported_schema", "This state was written by a newer Velmora build.");
  const core::Json mutation_invalid = failure("invalid_request", "The chat mutation request is invalid.");
  const core::Json unreadable = failure("invalid_request", "The request could not be read.");
  struct Case {
    std::string name;
    std::string command;
    core::Json request;
    core::Json expected;
  };
  const std::vector<Case> cases = {
      {"newer schema before a nil id", "load_chat_thread", {{"supportedSchemaVersion", 2}, {"threadId", kNil}}, newer},
      {"older schema", "list_chat_summaries", {{"supportedSchemaVersion", 0}}, newer},
      {"rail of a newer schema", "list_agent_rail_activity", {{"supportedSchemaVersion", 2}}, newer},
      {"nil thread on load",
       "load_chat_thread",
       {{"supportedSchemaVersion", 1}, {"threadId", kNil}},
       failure("invalid_request", "The chat thread identifier is invalid.")},
      {"nil workspace",
       "create_general_chat",
       {{"supportedSchemaVersion", 1}, {"provider", "codex"}, {"workspaceId", kNil}},
       failure("invalid_request", "The workspace identifier is invalid.")},
      {"upper-case revision", "archive_chat_thread", mutation(id, upper), mutation_invalid},
      {"short revision", "delete_chat_thread", mutation(id, "abc"), mutation_invalid},
      {"nil thread on rename",
       "rename_chat_thread",
       {{"supportedSchemaVersion", 1}, {"threadId", kNil}, {"expectedRevision", revision}, {"title", "x"}},
       mutation_invalid},
      {"expectedRevision named on pin",
       "set_chat_thread_pinned",
       {{"supportedSchemaVersion", 1}, {"threadId", id}, {"expectedRevision", revision}, {"pinned", true}},
       unreadable},
      {"malformed id", "load_chat_thread", {{"supportedSchemaVersion", 1}, {"threadId", "chat-1"}}, unreadable},
      {"unknown provider", "create_general_chat", {{"supportedSchemaVersion", 1}, {"provider", "gemini"}}, unreadable},
      {"title with a tab",
       "rename_chat_thread",
       {{"supportedSchemaVersion", 1}, {"threadId", id}, {"expectedRevision", revision}, {"title", "a\tb"}},
       failure("invalid_request", "The chat title is invalid.")},
      {"title with a private key",
       "rename_chat_thread",
       {{"supportedSchemaVersion", 1},
        {"threadId", id},
        {"expectedRevision", revision},
        {"title", "-----BEGIN RSA PRIVATE KEY-----"}},
       failure("invalid_request", "The chat title contains sensitive data.")},
      {"seventeen options",
       "update_chat_configuration",
       {{"supportedSchemaVersion", 1},
        {"threadId", id},
        {"expectedRevision", revision},
        {"provider", "claude"},
        {"mode", "acceptEdits"},
        {"plan", false},
        {"providerOptions", core::Json(std::vector<core::Json>(17, {{"id", "effort"}, {"value", "high"}}))}},
       failure("invalid_request", "The chat configuration is invalid.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.request), c.expected);
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
}

TEST_F(GeneralChatCommands, AGeneralChatIsCreatedChangedAndRemovedFromTheWindow) {
  const core::Json created =
      call("create_general_chat", {{"supportedSchemaVersion", 1}, {"provider", "claude"}, {"fresh", true}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string draft = created["ok"]["id"];
  const std::string first_revision = created["ok"]["revision"];

  const core::Json renamed = call("rename_chat_thread", {{"supportedSchemaVersion", 1},
                                                         {"threadId", draft},
                                                         {"expectedRevision", first_revision},
                                                         {"title", "  Release notes  "}});
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  EXPECT_EQ(renamed["ok"]["title"], "Release notes");
  EXPECT_EQ(call("rename_chat_thread", {{"supportedSchemaVersion", 1},
                                        {"threadId", draft},
                                        {"expectedRevision", first_revision},
                                        {"title", "Again"}}),
            failure("chat_conflict", "This chat changed. Reload it before trying again."));

  const core::Json configured =
      call("update_chat_configuration", {{"supportedSchemaVersion", 1},
                                         {"threadId", draft},
                                         {"expectedRevision", renamed["ok"]["revision"]},
                                         {"provider", "codex"},
                                         {"mode", "readOnly"},
                                         {"plan", false},
                                         {"model", nullptr},
                                         {"providerOptions", {{{"id", "reasoningEffort"}, {"value", "high"}}}}});
  ASSERT_TRUE(configured.contains("ok")) << configured.dump();
  EXPECT_EQ(configured["ok"]["provider"], "codex");
  EXPECT_EQ(configured["ok"]["mode"], "readOnly");

  // The same record as an array of its values.
  const core::Json pinned =
      call("set_chat_thread_pinned", core::Json::array({1, draft, configured["ok"]["revision"], true}));
  ASSERT_TRUE(pinned.contains("ok")) << pinned.dump();
  EXPECT_EQ(pinned["ok"]["pinned"], true);

  const core::Json loaded = call("load_chat_thread", {{"supportedSchemaVersion", 1}, {"threadId", draft}});
  EXPECT_EQ(loaded["ok"], pinned["ok"]);
  const core::Json waited =
      call("load_chat_thread", {{"supportedSchemaVersion", 1}, {"threadId", draft}, {"waitForTitle", true}});
  EXPECT_EQ(waited["ok"], pinned["ok"]);

  const std::string stored_revision = store(stored_chat(7));
  const core::Json listed = call("list_chat_summaries", {{"supportedSchemaVersion", 1}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"]["schemaVersion"], 1);
  ASSERT_EQ(listed["ok"]["summaries"].size(), 2u);
  EXPECT_EQ(listed["ok"]["summaries"][0]["id"], draft);
  EXPECT_EQ(listed["ok"]["lastProvider"], "codex");
  EXPECT_EQ(listed["ok"]["skippedThreads"], 0);
  EXPECT_EQ(listed["ok"]["readOnly"], false);

  track(numbered_chat(7));
  const core::Json archived = call("archive_chat_thread", mutation(numbered_chat(7).to_string(), stored_revision));
  ASSERT_TRUE(archived.contains("ok")) << archived.dump();
  EXPECT_EQ(archived["ok"]["deleted"], true);
  ASSERT_EQ(archived["ok"]["history"]["summaries"].size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 1);
  EXPECT_TRUE(tracked_runs().empty()) << "an archived chat leaves the account's registry";

  const core::Json deleted = call("delete_chat_thread", mutation(draft, pinned["ok"]["revision"]));
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  EXPECT_EQ(deleted["ok"]["deleted"], true);
  EXPECT_TRUE(deleted["ok"]["history"]["summaries"].empty());
  EXPECT_EQ(call("load_chat_thread", {{"supportedSchemaVersion", 1}, {"threadId", draft}}),
            failure("chat_not_found", "That chat no longer exists."));
}

TEST_F(GeneralChatCommands, ALongStoredChatLoadsWholeAndInOrder) {
  domain::ChatThread thread = stored_chat(7);
  thread.items.clear();
  for (int i = 0; i < 5'000; ++i) {
    domain::ChatItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = i % 2 == 0 ? domain::ChatItemKind::User : domain::ChatItemKind::Assistant;
    item.text = "step " + std::to_string(i) + " with **some** Markdown and a longer line of text";
    item.created_at_unix_ms = 1'000 + i;
    thread.items.push_back(std::move(item));
  }
  const std::string revision = store(thread);
  const core::Json loaded =
      call("load_chat_thread", {{"supportedSchemaVersion", 1}, {"threadId", thread.id.to_string()}});
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump().substr(0, 300);
  EXPECT_EQ(loaded["ok"]["revision"], revision);
  const core::Json& items = loaded["ok"]["items"];
  ASSERT_EQ(items.size(), 5'000u);
  for (std::size_t i : {std::size_t{0}, std::size_t{2'500}, std::size_t{4'999}}) {
    EXPECT_EQ(items[i]["text"], thread.items[i].text) << i;
    EXPECT_EQ(items[i]["createdAtUnixMs"], thread.items[i].created_at_unix_ms) << i;
  }
}

TEST_F(GeneralChatCommands, ARemovalAnswersDeletedWhenItsHistoryCannotBeBuilt) {
  const std::string first = store(stored_chat(1));
  const std::string second = store(stored_chat(2));
  track(numbered_chat(1));
  track(numbered_chat(2));
  // A remembered provider no build writes: every general listing fails.
  exec("INSERT OR REPLACE INTO chat_archive_metadata (key, value) VALUES ('last_provider', 'vim')");
  EXPECT_EQ(call("list_chat_summaries", {{"supportedSchemaVersion", 1}})["error"]["code"], "internal_error");

  for (const auto& [command, n, revision] :
       {std::tuple{"archive_chat_thread", 1, first}, std::tuple{"delete_chat_thread", 2, second}}) {
    SCOPED_TRACE(command);
    const core::Json removed = call(command, mutation(numbered_chat(n).to_string(), revision));
    ASSERT_TRUE(removed.contains("ok")) << removed.dump();
    EXPECT_EQ(removed["ok"]["deleted"], true);
    EXPECT_TRUE(removed["ok"]["history"]["summaries"].empty());
    EXPECT_EQ(removed["ok"]["history"]["recoveryMessage"], "Some chat history could not be loaded.");
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
  EXPECT_TRUE(tracked_runs().empty());
}

TEST_F(GeneralChatCommands, TheRailAnswersAnEntryPerAgent) {
  EXPECT_EQ(call("list_agent_rail_activity", {{"supportedSchemaVersion", 1}}),
            core::Json({{"ok", core::Json::array()}}));
  const core::Uuid agent = numbered_chat(900);
  exec("INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" + agent.to_string() +
       "', 'Scout', '\"codex\"', '', 1)");
  domain::ChatThread thread = stored_chat(1, 4'000);
  thread.profile_id = agent;
  thread.places = {"/home/ada/work"};
  store(thread);
  const core::Json rail = call("list_agent_rail_activity", {{"supportedSchemaVersion", 1}});
  EXPECT_EQ(rail, core::Json({{"ok",
                               {{{"agentId", agent.to_string()},
                                 {"line", "You: hello"},
                                 {"atUnixMs", 4'000},
                                 {"needsYou", false},
                                 {"runningCount", 0}}}}}));
}

}  // namespace
}  // namespace vz::app::chat_commands

namespace vz::app::chat_commands {
namespace {

TEST_F(GeneralChatCommands, TheModelPickerListsBuiltInAndReportedModelsAndTheConfigurationChecksThem) {
  const auto list = [&](const char* provider) {
    return call("list_chat_provider_models", {{"supportedSchemaVersion", 1}, {"provider", provider}});
  };
  EXPECT_EQ(call("list_chat_provider_models", {{"supportedSchemaVersion", 2}, {"provider", "claude"}}),
            failure("unsupported_schema", "This state was written by a newer Velmora build."));
  EXPECT_TRUE(
      call("list_chat_provider_models", {{"supportedSchemaVersion", 1}, {"provider", "gemini"}}).contains("error"));

  const core::Json claude = list("claude");
  ASSERT_EQ(claude["ok"]["models"].size(), 5u) << claude.dump();
  EXPECT_EQ(claude["ok"]["models"][0].dump(),
            R"({"id":"sonnet","name":"Claude Sonnet 5","description":"Balanced daily driver"})");
  EXPECT_EQ(list("codex")["ok"]["models"].size(), 6u);
  EXPECT_EQ(list("grok")["ok"].dump(), R"({"models":[{"id":"grok-build","name":"Automatic","description":null}]})");

  // What Grok reported: its automatic id is listed once, first.
  ASSERT_TRUE(persistence::save_acp_model_catalog(
                  services_->persistence.database(), "grok",
                  {{"grok-build", "Build", std::nullopt, {}}, {"grok-4", "Grok 4", std::string("Deep work"), {}}})
                  .has_value());
  EXPECT_EQ(list("grok")["ok"].dump(), R"({"models":[{"id":"grok-build","name":"Automatic","description":null},)"
                                       R"({"id":"grok-4","name":"Grok 4","description":"Deep work"}]})");

  const core::Json created =
      call("create_general_chat", {{"supportedSchemaVersion", 1}, {"provider", "grok"}, {"fresh", true}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const auto configure = [&](const core::Json& revision, const char* model) {
    return call("update_chat_configuration", {{"supportedSchemaVersion", 1},
                                              {"threadId", created["ok"]["id"]},
                                              {"expectedRevision", revision},
                                              {"provider", "grok"},
                                              {"mode", "acceptEdits"},
                                              {"plan", false},
                                              {"model", model},
                                              {"providerOptions", core::Json::array()}});
  };
  EXPECT_EQ(configure(created["ok"]["revision"], "grok-3"),
            failure("invalid_request", "The selected model is unavailable for this provider."));
  const core::Json chosen = configure(created["ok"]["revision"], "grok-4");
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump();
  EXPECT_EQ(chosen["ok"]["model"], "grok-4");
}

}  // namespace
}  // namespace vz::app::chat_commands
