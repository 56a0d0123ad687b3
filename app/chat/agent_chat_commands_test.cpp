// The Agent chat commands through the program's dispatcher, over a real
// main database, real Agent homes and granted folders in a temporary
// folder, as a page sends them: {"request": {...}} in, the view or
// {code, message} out.

#include "chat/commands/agent_chat_commands.hpp"

#include <map>

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::chat_commands {
namespace {

namespace fs = std::filesystem;

// The text is 36 characters, so the buffer needs 37 with the ending null. The number fills the
// last group, padded with zeros: 900 gives 00000000-0000-4000-8000-000000000900. The parse result
// is used unchecked, so n must not be negative. Agents and chats share this numbering; the tests
// give Agents 900 and up and stored chats small numbers, which keeps the ids apart.
core::Uuid agent_chat_numbered(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *core::Uuid::parse(text);
}

// This is a well-formed identifier, so it gets through the reading of the request and must be
// refused by a later check. A text such as "scout" fails earlier, with the "could not be read"
// answer.
const std::string kNilAgentChatId = "00000000-0000-0000-0000-000000000000";

class AgentChatCommands : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup, and GoogleTest then skips the test body, so tests may use
  // services_ without checking it. The two folders must exist before add_agent is called with
  // them, because fs::canonical throws for a path that does not exist.
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
    fs::create_directories(dir_ / "work" / "site");
    fs::create_directories(dir_ / "work" / "notes");
  }
  // The runtime stops while all members still exist; the fixture's destructor releases the
  // services only afterwards.
  void TearDown() override { state_.stop_runtime(); }

  // {"ok": value} or {"error": {code, message}}, as a page sees a reply.
  core::Json call(const std::string& command, const core::Json& request) {
    // The request is turned into text and the reply is parsed back from its encoded form, so a
    // test compares plain JSON and covers both conversions on the way.
    const core::Json arguments = {{"request", request}};
    shell::CommandReply reply = app::testing::call_command(dispatcher_, command, arguments.dump(), "main");
    return core::Json::parse(shell::encode_bridge_reply(reply));
  }
  // This builds the whole reply, not just its error part. Comparing with it demands the exact
  // code, the exact message and no other key; tests that care only for the code read
  // ["error"]["code"] instead.
  static core::Json failure(std::string_view code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }

  // An Agent granted the given folders of the test's "work" folder.
  domain::AgentProfile add_agent(int n, domain::AgentEngine engine, const std::vector<std::string>& places = {}) {
    // The Agent's id and its name come from the same number. The profile is returned by value, so
    // a test may change its copy freely, but the database learns of it only through update_agent.
    auto profile =
        domain::AgentProfile::create(agent_chat_numbered(n), "Agent " + std::to_string(n), engine, "", 1'000);
    EXPECT_TRUE(profile.has_value());
    for (const std::string& place : places) {
      // The canonical form resolves symbolic links, which a temporary folder's path may contain,
      // so the profile holds the folder's real path. It is computed once, here; removing the
      // folder later leaves the entry in the profile.
      profile->places.push_back(fs::canonical(dir_ / "work" / place).string());
    }
    auto created = persistence::create_agent_profile(services_->persistence.database(), *profile);
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
    return *profile;
  }
  void update_agent(const domain::AgentProfile& profile) {
    // An error and a false result both count as a failure here.
    EXPECT_TRUE(persistence::update_agent_profile(services_->persistence.database(), profile).value_or(false));
  }

  // A stored chat of the Agent with one transcript item.
  domain::ChatThread stored_chat(const core::Uuid& agent, int n, std::int64_t updated = 2'000) {
    // The thread is only built here; nothing is written until a test passes it to store(). That
    // lets tests alter it first, register it as a live run, or compute the revision of an
    // unaltered copy. Its provider is Claude Code whatever engine the Agent has, and the update
    // time decides its place in the history.
    domain::ChatThread thread;
    thread.id = agent_chat_numbered(n);
    thread.profile_id = agent;
    thread.provider = domain::AgentEngine::ClaudeCode;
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
  std::string store(const domain::ChatThread& thread) {
    // The write can fail in two ways: an error, or a false value that means a conflict. The
    // message tells them apart, and reads error() only when there is one.
    auto stored = persistence::replace_chat_thread_checked(services_->persistence.database(), thread.id, std::nullopt,
                                                           thread, persistence::ArchivedThreads::Ignore);
    EXPECT_TRUE(stored.has_value() && *stored) << (stored ? "conflict" : stored.error().to_string());
    // The revision is computed from the thread in hand, not read back from the database. Tests
    // send it as expectedRevision, so the stored copy must give the same value as the one that was
    // written.
    return chat::thread_revision(thread).value();
  }
  std::optional<domain::ChatThread> stored(const core::Uuid& id) {
    // A database error throws out of value() and fails the test, while an empty result means that
    // no such chat is stored. Callers that dereference the result rely on the chat being there.
    return persistence::load_chat_thread(services_->persistence.database(), id).value();
  }
  std::int64_t count(const std::string& sql) {
    // The guard must outlive the statement prepared on its connection. Declared first, it is
    // released last, after the value has been read.
    auto guard = services_->persistence.database().read_lock();
    auto query = (*guard)->prepare(sql);
    return query->single_int64().value();
  }
  void exec(const std::string& sql) {
    auto guard = services_->persistence.database().lock();
    // ASSERT needs a function that returns void, and on failure it leaves only this helper: the
    // calling test records the failure and goes on.
    ASSERT_TRUE((*guard)->execute(sql).has_value());
  }
  // A live run of the thread, as a turn start leaves it registered.
  std::shared_ptr<chat::ActiveChatRun> run_live(domain::ChatThread thread) {
    // The revision and the id are taken before the thread is moved into the run's state. Reading
    // thread.id inside the call below would be an error, since the order in which arguments are
    // evaluated is not fixed and the thread might already be moved from.
    const std::string revision = chat::thread_revision(thread).value();
    const core::Uuid thread_id = thread.id;
    auto run = std::make_shared<chat::ActiveChatRun>(
        core::Uuid::v4(), thread_id, chat::ActiveChatRunState::create(std::move(thread), revision, state_.clock()));
    vz::testing::run_to_completion(services_->chat->chat->register_run(run));
    // The caller gets the same run object that was registered, so it can read what a command did
    // to the run's state.
    return run;
  }
  std::vector<std::pair<core::Uuid, core::Uuid>> tracked_runs() {
    return vz::testing::run_to_completion(services_->account->authenticated_resources->chat_runs());
  }
  void track(const core::Uuid& thread) {
    // The run id is random because the tests only ask whether the registry is empty, not which
    // runs it holds.
    vz::testing::run_to_completion(
        services_->account->authenticated_resources->track_chat_run(thread, core::Uuid::v4()));
  }

  static core::Json agent_request(const core::Uuid& agent) {
    return {{"supportedSchemaVersion", 1}, {"agentId", agent.to_string()}};
  }
  // The thread and the revision are taken as JSON so that values from an earlier reply, such as
  // draft["ok"]["id"], can be passed on without conversion.
  static core::Json agent_mutation(const core::Uuid& agent, const core::Json& thread, const core::Json& revision) {
    return {{"supportedSchemaVersion", 1},
            {"agentId", agent.to_string()},
            {"threadId", thread},
            {"expectedRevision", revision}};
  }
  core::Json history(const core::Uuid& agent) { return call("list_agent_chat_summaries", agent_request(agent)); }
  // The general commands take no agentId; apart from that the request has the same fields as
  // agent_mutation.
  static core::Json general_mutation(const std::string& thread, const std::string& revision) {
    return {{"supportedSchemaVersion", 1}, {"threadId", thread}, {"expectedRevision", revision}};
  }
  // The request is taken by value, so the title goes into a copy and the caller's request stays as
  // it was.
  static core::Json titled(core::Json request) {
    request["title"] = "Taken";
    return request;
  }
  // A live run's request: for its updates with "afterSequence", for an
  // Agent's command with "agentId".
  static core::Json run_request(const chat::ActiveChatRun& run, bool updates,
                                const std::optional<core::Json>& agent = std::nullopt) {
    core::Json request = {
        {"supportedSchemaVersion", 1}, {"threadId", run.thread_id.to_string()}, {"runId", run.run_id.to_string()}};
    // Both optional keys are left out entirely when not wanted, rather than sent as false or null,
    // so each command gets just its own fields.
    if (updates) request["afterSequence"] = 0;
    if (agent) request["agentId"] = *agent;
    return request;
  }
  bool stop_requested(std::shared_ptr<chat::ActiveChatRun> run) {
    // The run is a parameter of the coroutine, so the coroutine's own frame keeps it alive across
    // the wait for the lock. A capture would belong to the lambda object, which is only a
    // temporary. The flag is copied while the lock is held.
    return vz::testing::run_to_completion(
        [](std::shared_ptr<chat::ActiveChatRun> held) -> boost::asio::awaitable<bool> {
          auto state = co_await held->state.lock();
          co_return state->stop_requested;
        }(std::move(run)));
  }

  // The order of these members matters, since they are destroyed from last to first: the services,
  // the dispatcher, the state, and finally the temporary folder that holds the database file. The
  // dispatcher refers to state_, which therefore has to be declared before it.
  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

// Agent 900 is never added, and the database stays empty. A request that got past its checks would
// meet an unknown Agent or chat, so an answer naming the bad field shows that the check came
// first.
TEST_F(AgentChatCommands, BadRequestsAreRefusedBeforeAnyChatIsRead) {
  const std::string agent = agent_chat_numbered(900).to_string();
  const std::string id = agent_chat_numbered(1).to_string();
  // The revision has the accepted form, 64 lower-case characters, so it is not what gets these
  // requests refused. The same length in upper case is a case of its own below.
  const std::string revision(64, 'a');
  const core::Json newer = failure("unsupported_schema", "This state was written by a newer Velmora build.");
  const core::Json mutation_invalid = failure("invalid_request", "The chat mutation request is invalid.");
  const core::Json chat_id_invalid = failure("invalid_request", "The Agent chat identifier is invalid.");
  const core::Json agent_id_invalid = failure("invalid_request", "The Agent identifier is invalid.");
  const core::Json unreadable = failure("invalid_request", "The request could not be read.");
  // The 513 ids are all different (numbers 1 to 513), so the case over the limit cannot be refused
  // for a repeated chat instead. The fill with one id is only a starting value, overwritten by the
  // loop.
  std::vector<core::Json> many(513, id);
  for (int i = 0; i < 513; ++i) many[static_cast<std::size_t>(i)] = agent_chat_numbered(i + 1).to_string();
  // Exactly at the limit: 512 ids are accepted as a count, and the request fails only because the
  // chats are unknown.
  const std::vector<core::Json> most(many.begin(), many.begin() + 512);
  struct Case {
    std::string name;
    std::string command;
    core::Json request;
    core::Json expected;
  };
  // The answer depends on which check meets the bad value. A nil Agent is "The Agent identifier"
  // on create and list but "The Agent chat identifier" on reorder, delete and plan, and a nil
  // thread on archive makes the whole mutation invalid. A missing or wrongly typed field, such as
  // no provider or a plan given as text, is a request that could not be read. The first case
  // breaks three rules at once, and the schema has to win; version 0 gets the "newer" answer too.
  const std::vector<Case> cases = {
      {"newer schema before nil ids",
       "load_agent_chat_thread",
       {{"supportedSchemaVersion", 0}, {"agentId", kNilAgentChatId}, {"threadId", kNilAgentChatId}},
       newer},
      {"nil thread on load",
       "load_agent_chat_thread",
       {{"supportedSchemaVersion", 1}, {"agentId", agent}, {"threadId", kNilAgentChatId}},
       chat_id_invalid},
      {"nil agent on create",
       "create_agent_chat",
       {{"supportedSchemaVersion", 1}, {"agentId", kNilAgentChatId}},
       agent_id_invalid},
      {"nil agent on list",
       "list_agent_chat_summaries",
       {{"supportedSchemaVersion", 1}, {"agentId", kNilAgentChatId}},
       agent_id_invalid},
      {"nil agent on reorder",
       "reorder_agent_chat_tabs",
       {{"supportedSchemaVersion", 1}, {"agentId", kNilAgentChatId}, {"threadIds", core::Json::array()}},
       chat_id_invalid},
      {"513 tabs",
       "reorder_agent_chat_tabs",
       {{"supportedSchemaVersion", 1}, {"agentId", agent}, {"threadIds", many}},
       failure("invalid_request", "That is more chats than one agent can have open.")},
      {"512 tabs pass the limit and meet unknown chats",
       "reorder_agent_chat_tabs",
       {{"supportedSchemaVersion", 1}, {"agentId", agent}, {"threadIds", most}},
       failure("chat_not_found", "That chat no longer exists.")},
      {"a tab twice",
       "reorder_agent_chat_tabs",
       {{"supportedSchemaVersion", 1}, {"agentId", agent}, {"threadIds", {id, id}}},
       failure("invalid_request", "A chat may appear in the strip only once.")},
      {"a nil tab",
       "reorder_agent_chat_tabs",
       {{"supportedSchemaVersion", 1}, {"agentId", agent}, {"threadIds", {id, kNilAgentChatId}}},
       chat_id_invalid},
      {"malformed agent id", "create_agent_chat", {{"supportedSchemaVersion", 1}, {"agentId", "scout"}}, unreadable},
      {"upper-case revision", "delete_agent_chat_thread",
       agent_mutation(agent_chat_numbered(900), id, std::string(64, 'A')), mutation_invalid},
      {"nil thread on archive", "archive_agent_chat_thread",
       agent_mutation(agent_chat_numbered(900), kNilAgentChatId, revision), mutation_invalid},
      {"nil agent on delete",
       "delete_agent_chat_thread",
       {{"supportedSchemaVersion", 1}, {"agentId", kNilAgentChatId}, {"threadId", id}, {"expectedRevision", revision}},
       chat_id_invalid},
      {"nil agent on plan, from the service",
       "set_agent_chat_plan",
       {{"supportedSchemaVersion", 1},
        {"agentId", kNilAgentChatId},
        {"threadId", id},
        {"expectedRevision", revision},
        {"plan", true}},
       chat_id_invalid},
      {"plan as text",
       "set_agent_chat_plan",
       {{"supportedSchemaVersion", 1},
        {"agentId", agent},
        {"threadId", id},
        {"expectedRevision", revision},
        {"plan", "yes"}},
       unreadable},
      {"model without a provider", "set_agent_chat_model", agent_mutation(agent_chat_numbered(900), id, revision),
       unreadable},
      {"title with a tab",
       "rename_agent_chat_thread",
       {{"supportedSchemaVersion", 1},
        {"agentId", agent},
        {"threadId", id},
        {"expectedRevision", revision},
        {"title", "a\tb"}},
       failure("invalid_request", "The chat title is invalid.")},
      {"title with a credential",
       "rename_agent_chat_thread",
       {{"supportedSchemaVersion", 1},
        {"agentId", agent},
        {"threadId", id},
        {"expectedRevision", revision},
        {"title", "OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwxyz"}},
       failure("invalid_request", "The chat title contains sensitive data.")},
      {"an Agent that does not exist", "create_agent_chat", agent_request(agent_chat_numbered(901)),
       failure("chat_not_found", "That chat no longer exists.")},
  };
  // EXPECT lets the remaining cases run after one fails, and the trace adds the name of the
  // failing case to the output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.request), c.expected);
  }
  // This also covers the last case: asking for a draft for an unknown Agent leaves no row behind.
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
}

TEST_F(AgentChatCommands, EachAgentHasOneDraftRefreshedFromItsProfileAndPlaces) {
  domain::AgentProfile profile = add_agent(900, domain::AgentEngine::ClaudeCode, {"site", "notes"});
  const core::Json first = call("create_agent_chat", agent_request(profile.id));
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["profileId"], profile.id.to_string());
  EXPECT_EQ(first["ok"]["placeCount"], 2);
  EXPECT_EQ(first["ok"]["plan"], false);

  // The profile changes and a granted folder goes away: the same draft,
  // brought up to date.
  profile.default_plan = true;
  update_agent(profile);
  // Only the folder is removed; the profile written just above still lists both. The count
  // therefore has to follow what is on the disk: two places granted, one left, so placeCount goes
  // from 2 to 1.
  fs::remove(dir_ / "work" / "notes");
  const core::Json second = call("create_agent_chat", agent_request(profile.id));
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["id"], first["ok"]["id"]);
  EXPECT_EQ(second["ok"]["plan"], true);
  EXPECT_EQ(second["ok"]["placeCount"], 1);
  // The id stays but the content changed, so a page that still holds the first revision can no
  // longer pass it off as current.
  EXPECT_NE(second["ok"]["revision"], first["ok"]["revision"]);

  // The draft opens by its id for its own Agent only, and heads its history.
  const core::Json loaded =
      call("load_agent_chat_thread",
           {{"supportedSchemaVersion", 1}, {"agentId", profile.id.to_string()}, {"threadId", second["ok"]["id"]}});
  // The whole view is compared, so loading must give the same fields and the same revision as
  // creating did.
  EXPECT_EQ(loaded["ok"], second["ok"]);
  const domain::AgentProfile other = add_agent(901, domain::AgentEngine::Codex);
  // The thread id is right and only the Agent is wrong. The answer is the same as for a chat that
  // does not exist, so it does not reveal that the id belongs to someone else.
  EXPECT_EQ(call("load_agent_chat_thread",
                 {{"supportedSchemaVersion", 1}, {"agentId", other.id.to_string()}, {"threadId", second["ok"]["id"]}}),
            failure("chat_not_found", "That chat no longer exists."));
  const core::Json listed = history(profile.id);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"]["summaries"].size(), 1u);
  EXPECT_EQ(listed["ok"]["summaries"][0]["id"], second["ok"]["id"]);
  EXPECT_EQ(listed["ok"]["lastProvider"], "claude");
  // This Agent has no chats at all, so lastProvider can only come from its own engine, Codex.
  // Comparing the complete object also fails the test if the reply gains or loses a key.
  EXPECT_EQ(history(other.id)["ok"], core::Json({{"schemaVersion", 1},
                                                 {"summaries", core::Json::array()},
                                                 {"lastProvider", "codex"},
                                                 {"skippedThreads", 0},
                                                 {"recoveryMessage", nullptr},
                                                 {"readOnly", false}}));
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0) << "a draft lives in memory only";

  // An engine that cannot chat gets no draft.
  const domain::AgentProfile gemini = add_agent(902, domain::AgentEngine::Gemini);
  EXPECT_EQ(call("create_agent_chat", agent_request(gemini.id)),
            failure("invalid_request", "The Agent's engine does not support chat."));
  // The history refuses such an Agent as well, instead of giving an empty list, and words the
  // refusal differently from create.
  EXPECT_EQ(history(gemini.id), failure("invalid_request", "The selected provider does not support chat."));
}

TEST_F(AgentChatCommands, TheHistoryMergesALiveRunTheDraftAndTheStore) {
  const domain::AgentProfile profile = add_agent(900, domain::AgentEngine::ClaudeCode);
  // The same chat exists twice from here on: the stored copy keeps "Chat 1" and time 2000, while
  // the changes below go only into the copy given to the live run.
  domain::ChatThread running = stored_chat(profile.id, 1, 2'000);
  store(running);
  store(stored_chat(profile.id, 2, 3'000));
  running.title = "Streaming now";
  running.status = domain::ChatThreadStatus::Running;
  running.updated_at_unix_ms = 5'000;
  run_live(running);
  const core::Json draft = call("create_agent_chat", agent_request(profile.id));
  ASSERT_TRUE(draft.contains("ok")) << draft.dump();

  const core::Json listed = history(profile.id);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  const core::Json& summaries = listed["ok"]["summaries"];
  // Four entries come together: the draft, the live chat 1, the stored chat 1 and the stored chat
  // 2. The two copies of chat 1 must become one, which leaves three.
  ASSERT_EQ(summaries.size(), 3u) << listed.dump();
  // The position also shows whose time is used. With the live time 5000, chat 1 comes before chat
  // 2 at 3000; with its stored time 2000 it would come last.
  EXPECT_EQ(summaries[1]["id"], agent_chat_numbered(1).to_string()) << "the live copy, listed once";
  EXPECT_EQ(summaries[1]["title"], "Streaming now");
  EXPECT_EQ(summaries[2]["id"], agent_chat_numbered(2).to_string());
  EXPECT_EQ(summaries[0]["id"], draft["ok"]["id"]) << "the draft was made now, newest";

  // While the turn runs the chat opens as the run has it, and cannot change.
  const core::Json live = call("load_agent_chat_thread", {{"supportedSchemaVersion", 1},
                                                          {"agentId", profile.id.to_string()},
                                                          {"threadId", agent_chat_numbered(1).to_string()}});
  EXPECT_EQ(live["ok"]["title"], "Streaming now");
  EXPECT_EQ(call("set_agent_chat_plan",
                 [&] {
                   core::Json request =
                       agent_mutation(profile.id, agent_chat_numbered(1).to_string(), live["ok"]["revision"]);
                   request["plan"] = true;
                   return request;
                 }()),
            failure("chat_already_running", "That chat already has a turn in progress."));
}

TEST_F(AgentChatCommands, ModelAndPlanChangeOnlyWhatTheyMayChange) {
  const domain::AgentProfile profile = add_agent(900, domain::AgentEngine::ClaudeCode);
  domain::ChatThread chat = stored_chat(profile.id, 1);
  // Both settings exist to be lost: the move to Codex must lower the mode and drop the resume
  // cursor. Without them the checks after the move would prove nothing.
  chat.mode = domain::ChatRunMode::FullAccess;
  chat.resume_cursor = "claude-session-1";
  const std::string revision = store(chat);
  auto model_request = [&](const core::Json& rev, std::string_view provider, const core::Json& model) {
    core::Json request = agent_mutation(profile.id, chat.id.to_string(), rev);
    request["provider"] = provider;
    // A null model means the key is left out, which asks for a provider without naming a model.
    if (!model.is_null()) request["model"] = model;
    return request;
  };

  // "cursor" is read as a provider and then refused. The refusal changes nothing, since the next
  // call succeeds with the same revision.
  EXPECT_EQ(call("set_agent_chat_model", model_request(revision, "cursor", nullptr)),
            failure("invalid_request", "This Agent chat cannot change models."));
  const core::Json moved = call("set_agent_chat_model", model_request(revision, "codex", nullptr));
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  EXPECT_EQ(moved["ok"]["provider"], "codex");
  EXPECT_EQ(moved["ok"]["mode"], "readOnly") << "full access becomes read-only on Codex";
  // These fields are checked in the database, to show that the change was stored and not just put
  // into the reply.
  const domain::ChatThread after = *stored(chat.id);
  EXPECT_EQ(after.resume_cursor, std::nullopt) << "a new engine does not resume the old one's conversation";
  EXPECT_TRUE(after.needs_provider_handoff);
  EXPECT_TRUE(after.builder_model_override);
  // The move to Codex gave the chat a new revision, so the one from before it is now stale, even
  // for going back to the first engine.
  EXPECT_EQ(call("set_agent_chat_model", model_request(revision, "claude", nullptr))["error"]["code"], "chat_conflict");

  // Plan mode is written even when it has the value already.
  core::Json plan = agent_mutation(profile.id, chat.id.to_string(), moved["ok"]["revision"]);
  plan["plan"] = false;
  const core::Json planned = call("set_agent_chat_plan", plan);
  ASSERT_TRUE(planned.contains("ok")) << planned.dump();
  // An override that holds false is not the same as no override, so the comparison is with an
  // optional that has a value.
  EXPECT_EQ(stored(chat.id)->builder_plan_override, std::optional<bool>(false));

  // A stored chat that still records a turn: a new title, but no new plan.
  domain::ChatThread waiting = stored_chat(profile.id, 2);
  // No live run is registered for this chat. The refusal below comes from the stored status alone.
  waiting.status = domain::ChatThreadStatus::Waiting;
  const std::string waiting_revision = store(waiting);
  core::Json replan = agent_mutation(profile.id, waiting.id.to_string(), waiting_revision);
  replan["plan"] = true;
  EXPECT_EQ(call("set_agent_chat_plan", replan)["error"]["code"], "chat_already_running");
  // The same revision still works here, because the refused plan change wrote nothing.
  core::Json rename = agent_mutation(profile.id, waiting.id.to_string(), waiting_revision);
  rename["title"] = "  Waiting on review  ";
  const core::Json renamed = call("rename_agent_chat_thread", rename);
  ASSERT_TRUE(renamed.contains("ok")) << renamed.dump();
  // The spaces around the title are trimmed before it is stored, and a title given by hand is
  // marked as manual.
  EXPECT_EQ(renamed["ok"]["title"], "Waiting on review");
  EXPECT_EQ(renamed["ok"]["titleOrigin"], "manual");

  // The draft changes in memory only.
  const core::Json draft = call("create_agent_chat", agent_request(profile.id));
  core::Json draft_plan = agent_mutation(profile.id, draft["ok"]["id"], draft["ok"]["revision"]);
  draft_plan["plan"] = true;
  const core::Json draft_planned = call("set_agent_chat_plan", draft_plan);
  ASSERT_TRUE(draft_planned.contains("ok")) << draft_planned.dump();
  EXPECT_EQ(
      call("load_agent_chat_thread",
           {{"supportedSchemaVersion", 1}, {"agentId", profile.id.to_string()}, {"threadId", draft["ok"]["id"]}})["ok"],
      draft_planned["ok"]);
  // The two rows are chats 1 and 2; changing the draft's plan did not store it.
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 2);
}

TEST_F(AgentChatCommands, RemovalsAnswerDeletedEvenWhenTheAgentIsGone) {
  const domain::AgentProfile profile = add_agent(900, domain::AgentEngine::ClaudeCode);
  const std::string archived_revision = store(stored_chat(profile.id, 1));
  const std::string deleted_revision = store(stored_chat(profile.id, 2));
  track(agent_chat_numbered(1));
  track(agent_chat_numbered(2));
  // The revision is well formed but belongs to chat 2. Sent for chat 1 it must give a conflict,
  // and chat 1 has to remain for the real archive below.
  EXPECT_EQ(call("archive_agent_chat_thread",
                 agent_mutation(profile.id, agent_chat_numbered(1).to_string(), deleted_revision)),
            failure("chat_conflict", "This chat changed. Reload it before trying again."));
  const domain::AgentProfile other = add_agent(901, domain::AgentEngine::Codex);
  // Here the revision is right and the Agent is wrong. The owner decides the answer: not found,
  // with no hint that the revision matched.
  EXPECT_EQ(
      call("delete_agent_chat_thread", agent_mutation(other.id, agent_chat_numbered(2).to_string(), deleted_revision)),
      failure("chat_not_found", "That chat no longer exists."));

  const core::Json archived = call("archive_agent_chat_thread",
                                   agent_mutation(profile.id, agent_chat_numbered(1).to_string(), archived_revision));
  ASSERT_TRUE(archived.contains("ok")) << archived.dump();
  EXPECT_EQ(archived["ok"]["deleted"], true);
  // Chat 2 is the one left, so the reply carries the history as it is after the removal.
  ASSERT_EQ(archived["ok"]["history"]["summaries"].size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 1);
  const core::Json deleted = call("delete_agent_chat_thread",
                                  agent_mutation(profile.id, agent_chat_numbered(2).to_string(), deleted_revision));
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  EXPECT_TRUE(deleted["ok"]["history"]["summaries"].empty());
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
  EXPECT_TRUE(tracked_runs().empty()) << "removed chats leave the account's registry";

  // The Agent is deleted while its draft is open: the draft still goes, and
  // the answer says the history could not be read instead of failing.
  for (const char* command : {"archive_agent_chat_thread", "delete_agent_chat_thread"}) {
    SCOPED_TRACE(command);
    // The draft has to be made while the Agent's row exists, since create refuses an unknown
    // Agent. The row is deleted only after that.
    const core::Json draft = call("create_agent_chat", agent_request(profile.id));
    ASSERT_TRUE(draft.contains("ok")) << draft.dump();
    const core::Uuid draft_id = *core::Uuid::parse(draft["ok"]["id"].get<std::string>());
    // The draft is tracked first so that the check for an empty registry, after the removal, has
    // something to prove.
    track(draft_id);
    exec("DELETE FROM agents WHERE id = '" + profile.id.to_string() + "'");
    const core::Json removed = call(command, agent_mutation(profile.id, draft["ok"]["id"], draft["ok"]["revision"]));
    ASSERT_TRUE(removed.contains("ok")) << removed.dump();
    EXPECT_EQ(removed["ok"]["deleted"], true);
    EXPECT_TRUE(removed["ok"]["history"]["summaries"].empty());
    EXPECT_EQ(removed["ok"]["history"]["recoveryMessage"], "Some chat history could not be loaded.");
    EXPECT_TRUE(tracked_runs().empty());
    EXPECT_EQ(
        call("load_agent_chat_thread",
             {{"supportedSchemaVersion", 1}, {"agentId", profile.id.to_string()}, {"threadId", draft_id.to_string()}}),
        failure("chat_not_found", "That chat no longer exists."));
    // The second pass starts with create_agent_chat again, so the Agent must be back in the
    // database. Without this, only the first command would really be tested.
    auto again = persistence::create_agent_profile(services_->persistence.database(), profile);
    ASSERT_TRUE(again.has_value());
  }
}

// A general command and its Agent twin run one body; which chats it reaches
// follows the owner it was given. Each family finds no chat, and no run, of
// the other ("chat_not_found"), and leaves them as they were.
TEST_F(AgentChatCommands, EachFamilyFindsNoChatOfTheOther) {
  const domain::AgentProfile profile = add_agent(900, domain::AgentEngine::ClaudeCode);
  auto chat_of = [&](int n, bool agents) {
    domain::ChatThread thread = stored_chat(profile.id, n);
    // A chat without a profile id is a general chat. Nothing else apart from the number differs
    // between the two kinds here.
    if (!agents) thread.profile_id.reset();
    return thread;
  };
  const std::string agent_revision = store(chat_of(1, true));
  const std::string general_revision = store(chat_of(2, false));
  // Chats 3 and 4 exist only as live runs and are never stored; chats 1 and 2 exist only in the
  // store. Each pair has one chat of the Agent and one general chat.
  domain::ChatThread agent_live = chat_of(3, true);
  domain::ChatThread general_live = chat_of(4, false);
  agent_live.status = general_live.status = domain::ChatThreadStatus::Running;
  const auto agent_run = run_live(agent_live);
  const auto general_run = run_live(general_live);

  const std::string agent_chat = agent_chat_numbered(1).to_string();
  const std::string general_chat = agent_chat_numbered(2).to_string();
  const core::Json agent_id = profile.id.to_string();
  // The first six commands are general ones aimed at the Agent's chat or run, the last six are
  // their Agent twins aimed at the general ones. Ids, revisions and run ids are all correct, so
  // the owner is the only reason left for a refusal.
  const std::vector<std::pair<std::string, core::Json>> cases = {
      {"load_chat_thread", {{"supportedSchemaVersion", 1}, {"threadId", agent_chat}}},
      {"rename_chat_thread", titled(general_mutation(agent_chat, agent_revision))},
      {"archive_chat_thread", general_mutation(agent_chat, agent_revision)},
      {"delete_chat_thread", general_mutation(agent_chat, agent_revision)},
      {"read_chat_turn_updates", run_request(*agent_run, true)},
      {"cancel_chat_turn", run_request(*agent_run, false)},
      {"load_agent_chat_thread", {{"supportedSchemaVersion", 1}, {"agentId", agent_id}, {"threadId", general_chat}}},
      {"rename_agent_chat_thread", titled(agent_mutation(profile.id, general_chat, general_revision))},
      {"archive_agent_chat_thread", agent_mutation(profile.id, general_chat, general_revision)},
      {"delete_agent_chat_thread", agent_mutation(profile.id, general_chat, general_revision)},
      {"read_agent_chat_turn_updates", run_request(*general_run, true, agent_id)},
      {"cancel_agent_chat_turn", run_request(*general_run, false, agent_id)},
  };
  for (const auto& [command, request] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, request), failure("chat_not_found", "That chat no longer exists."));
  }
  // A matching revision means that the stored content is unchanged, so the refused rename, archive
  // and delete had no effect on either chat.
  EXPECT_EQ(chat::thread_revision(*stored(agent_chat_numbered(1))).value(), agent_revision);
  EXPECT_EQ(chat::thread_revision(*stored(agent_chat_numbered(2))).value(), general_revision);
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 0);
  for (const auto& run : {agent_run, general_run}) {
    EXPECT_FALSE(stop_requested(run)) << "a refused stop asks nothing of the run";
  }
}

TEST_F(AgentChatCommands, TabPositionsAreWrittenTogetherOrNotAtAll) {
  const domain::AgentProfile profile = add_agent(900, domain::AgentEngine::ClaudeCode);
  const domain::AgentProfile other = add_agent(901, domain::AgentEngine::ClaudeCode);
  store(stored_chat(profile.id, 1));
  store(stored_chat(profile.id, 2));
  domain::ChatThread running = stored_chat(profile.id, 3);
  // The idle copy is stored before the status changes, so the database and the run hold different
  // copies of chat 3. The checks after the reorder look at each of them separately.
  store(running);
  running.status = domain::ChatThreadStatus::Running;
  const auto run = run_live(running);
  store(stored_chat(other.id, 4));
  const core::Json draft = call("create_agent_chat", agent_request(profile.id));
  const std::string a = agent_chat_numbered(1).to_string();
  const std::string b = agent_chat_numbered(2).to_string();
  const std::string live = agent_chat_numbered(3).to_string();
  auto reorder = [&](const core::Json& ids) {
    return call("reorder_agent_chat_tabs",
                {{"supportedSchemaVersion", 1}, {"agentId", profile.id.to_string()}, {"threadIds", ids}});
  };
  auto positions = [&] {
    std::map<std::string, core::Json> out;
    // The reply is kept in a variable because the loop refers into it; looping directly over part
    // of a temporary would leave that reference dangling. Going through the history covers stored
    // chats, the live run and the draft alike.
    const core::Json listed = history(profile.id);
    for (const core::Json& summary : listed["ok"]["summaries"]) {
      out[summary["id"].get<std::string>()] = summary["tabOrder"];
    }
    return out;
  };

  // Another Agent's chat at the end refuses the whole strip: nothing moved.
  const auto before = positions();
  // The foreign chat comes last on purpose. If positions were written one by one, the four before
  // it would already have moved when the refusal came.
  EXPECT_EQ(reorder({b, live, a, draft["ok"]["id"], agent_chat_numbered(4).to_string()}),
            failure("chat_not_found", "That chat no longer exists."));
  EXPECT_EQ(positions(), before);
  EXPECT_EQ(count("SELECT count(*) FROM chat_thread_summaries WHERE tab_order IS NOT NULL"), 0);

  EXPECT_EQ(reorder({b, live, a, draft["ok"]["id"]}), core::Json({{"ok", nullptr}}));
  // A position is the chat's index in the list sent: b 0, the live chat 1, a 2, the draft 3.
  // Looking up a chat that is missing from the map gives null, which equals none of these numbers,
  // so a lost chat fails as well.
  auto placed = positions();
  EXPECT_EQ(placed[b], 0.0);
  EXPECT_EQ(placed[live], 1.0);
  EXPECT_EQ(placed[a], 2.0);
  EXPECT_EQ(placed[draft["ok"]["id"].get<std::string>()], 3.0);
  EXPECT_EQ(stored(agent_chat_numbered(2))->tab_order, std::optional<double>(0.0));
  // The thread and its revision are copied out together under the run's lock, so they belong to
  // the same moment.
  const auto [working, revision] = vz::testing::run_to_completion(
      [](std::shared_ptr<chat::ActiveChatRun> held)
          -> boost::asio::awaitable<std::pair<domain::ChatThread, std::optional<std::string>>> {
        auto state = co_await held->state.lock();
        co_return std::pair{state->thread, state->revision};
      }(run));
  EXPECT_EQ(working.tab_order, std::optional<double>(1.0)) << "the run's working copy";
  // The revision is computed from the content, tab position included, so it has to be renewed
  // along with the run's copy. A revision left from before would no longer match the thread beside
  // it.
  EXPECT_EQ(revision, chat::thread_revision(working).value());
  EXPECT_EQ(stored(agent_chat_numbered(3))->tab_order, std::nullopt) << "the run stores it with its next write";

  // The same order again writes nothing; a change sent with a revision from
  // before the reorder is stale.
  const std::string a_revision = chat::thread_revision(*stored(agent_chat_numbered(1))).value();
  // Leaving out the draft at the end keeps the other three at 0, 1 and 2, which is why the
  // revision of chat 1 stays the same.
  EXPECT_EQ(reorder({b, live, a}), core::Json({{"ok", nullptr}}));
  EXPECT_EQ(chat::thread_revision(*stored(agent_chat_numbered(1))).value(), a_revision);
  // A freshly built chat 2 has no tab position, so its revision is the one from before the
  // reorder. The stored chat now has position 0, and the late rename gets a conflict.
  core::Json rename = agent_mutation(profile.id, agent_chat_numbered(2).to_string(),
                                     chat::thread_revision(stored_chat(profile.id, 2)).value());
  rename["title"] = "Late";
  EXPECT_EQ(call("rename_agent_chat_thread", rename)["error"]["code"], "chat_conflict");
  // An empty strip is a valid request, not an error.
  EXPECT_EQ(reorder(core::Json::array()), core::Json({{"ok", nullptr}}));
}

}  // namespace
}  // namespace vz::app::chat_commands
