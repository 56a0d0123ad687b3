// Starting a general chat's turn and following it through the program's
// dispatcher, as a page does: start_chat_turn, then read_chat_turn_updates
// until the "finished" event. The engine is a real process played by
// tests/fixtures/fake_engines/replay_engine.py.

#include "chat/commands/chat_turn_commands.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "agents/mind/agent_mind.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/lifecycle/quit_teardown.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/chat_engine_services.hpp"
#include "app/test_support/command_calls.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/runs/run_update_reads.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::chat_commands {
namespace {

namespace fs = std::filesystem;

// A well-formed id that the commands refuse. It reaches the checks on the ids' values, where a
// malformed string might be turned away earlier.
const std::string kNilId = "00000000-0000-0000-0000-000000000000";

// Runs commands without a window: `call` gives the dispatcher a page's request and reads the
// encoded reply. Tests prepare chats straight in the database with `store`, and choose how the
// engine behaves by replacing or removing the program at bin/codex before a turn starts.
class ChatTurnCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path program = app::testing::write_replaying_codex(dir_);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ =
        app::testing::publish_chat_engine_services(state_, std::move(*database), dir_.path(), program, &services_);
    ASSERT_TRUE(services_);
  }
  // Stops the runtime while the services, the dispatcher and the directory still exist; they are
  // destroyed after this returns.
  void TearDown() override { state_.stop_runtime(); }

  // Wraps the request under "request", as the page's own calls do, and sends it in the name of the
  // "main" window. The result is the whole reply, `{"ok": ...}` or `{"error": ...}`, so a test can
  // compare it in one piece.
  core::Json call(const std::string& command, const core::Json& request) {
    const core::Json arguments = {{"request", request}};
    shell::CommandReply reply = app::testing::call_command(dispatcher_, command, arguments.dump(), "main");
    // As the page reads it: a view its writer made goes out as that text.
    return core::Json::parse(shell::encode_bridge_reply(reply));
  }
  // The complete reply of a refused command. Tests compare it for equality, so a changed sentence
  // or an additional member in the error fails them too.
  static core::Json failure(std::string_view code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }
  // Writes the chat past the commands and answers the revision a start must send as
  // `expectedRevision`. The revision is worked out from the thread passed in, so a later change to
  // the chat makes it out of date. A database error and a write that reports false both fail the
  // expectation.
  std::string store(const domain::ChatThread& thread) {
    EXPECT_TRUE(persistence::replace_chat_thread_checked(services_->persistence.database(), thread.id, std::nullopt,
                                                         thread, persistence::ArchivedThreads::Ignore)
                    .value_or(false));
    return chat::thread_revision(thread).value();
  }
  // A general chat with one earlier user message. It exists in memory until a test passes it to
  // `store`, which BadRequestsAreRefusedInOrder relies on to have an id without a chat.
  static domain::ChatThread codex_chat() {
    domain::ChatThread thread = domain::ChatThread::new_general(domain::AgentEngine::Codex, std::nullopt, 1'000);
    domain::ChatItem item;
    item.id = "item-1";
    item.kind = domain::ChatItemKind::User;
    item.text = "hello";
    item.created_at_unix_ms = 1'000;
    thread.items.push_back(std::move(item));
    return thread;
  }
  // Starts a turn of the stored chat on an engine that prints its session,
  // then waits until it is interrupted; answers the run id (empty when the
  // start was refused).
  std::string start_waiting_turn(const domain::ChatThread& thread) {
    // Takes the place of the replaying program from SetUp, so it has to be written before the
    // start below launches the engine. `exec` leaves the engine in the shell's process, where an
    // interrupt sent to that process reaches it.
    const std::string script = "#!/bin/sh\nexec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                               (dir_ / "input.txt").string() + "' until-interrupt '" +
                               vz::testing::fixture_path("fake_engines/codex_started.jsonl").string() +
                               "' -- \"$@\"\n";
    dir_.write("bin/codex", script);
    // `store` runs while the request is being built, so the chat is in the database before the
    // command looks it up.
    const core::Json started = call("start_chat_turn", {{"supportedSchemaVersion", 1},
                                                        {"threadId", thread.id.to_string()},
                                                        {"expectedRevision", store(thread)},
                                                        {"prompt", "Fix the lint"},
                                                        {"confirmedByBuilder", true}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    // A fatal assertion can't be used in a function that returns a value, so a refusal is recorded
    // above and answered as an empty id. Callers assert on that id before they go on.
    return started.contains("ok") ? started["ok"]["runId"].get<std::string>() : std::string();
  }
  // The runs the account counts as its work, read from the service itself. The tests check this
  // apart from list_live_chat_runs, because a finished run has to leave both.
  std::vector<std::pair<core::Uuid, core::Uuid>> tracked_runs() {
    return vz::testing::run_to_completion(services_->account->authenticated_resources->chat_runs());
  }

  // The order matters at destruction, which runs from the bottom up: services first, then the
  // dispatcher, then the state it refers to, and the directory with the database last.
  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

TEST_F(ChatTurnCommands, ATurnStartsStreamsAndFinishesThroughTheDispatcher) {
  const domain::ChatThread thread = codex_chat();
  const std::string revision = store(thread);
  const core::Json started = call("start_chat_turn", {{"supportedSchemaVersion", 1},
                                                      {"threadId", thread.id.to_string()},
                                                      {"expectedRevision", revision},
                                                      {"prompt", "Fix the lint"},
                                                      {"confirmedByBuilder", true}});
  // Fatal, because the run id read next exists just in a successful reply.
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string run_id = started["ok"]["runId"].get<std::string>();
  EXPECT_EQ(started["ok"]["schemaVersion"], 1);
  EXPECT_EQ(started["ok"]["thread"]["status"], "running");
  ASSERT_EQ(tracked_runs().size(), 1u);

  // Zero asks for the updates from the beginning. Later polls send back the `nextSequence` they
  // were given, and the limit of 60 polls, each asking to wait at most a second, keeps a turn that
  // never finishes from blocking the test.
  std::uint64_t after = 0;
  bool finished = false;
  for (int poll = 0; poll < 60 && !finished; ++poll) {
    const core::Json read = call("read_chat_turn_updates", {{"supportedSchemaVersion", 1},
                                                            {"threadId", thread.id.to_string()},
                                                            {"runId", run_id},
                                                            {"afterSequence", after},
                                                            {"waitMs", 1'000}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    // A reader that starts at zero and follows each `nextSequence` is expected to miss nothing, so
    // it should not be told to load the chat anew.
    EXPECT_EQ(read["ok"]["resyncRequired"], false);
    // Once set, the flag stays set whatever events follow in the same batch.
    for (const auto& event : read["ok"]["events"]) finished = finished || event["kind"] == "finished";
    after = read["ok"]["nextSequence"].get<std::uint64_t>();
  }
  ASSERT_TRUE(finished);
  // The finished run no longer counts as the account's work.
  EXPECT_TRUE(tracked_runs().empty());

  // Reads the chat back after the run, so the answer must have been stored and not just streamed.
  const core::Json loaded =
      call("load_chat_thread", {{"supportedSchemaVersion", 1}, {"threadId", thread.id.to_string()}});
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
  EXPECT_NE(loaded["ok"].dump().find("Fixed the lint errors and filed ENG-42."), std::string::npos);
}

TEST_F(ChatTurnCommands, ARunningTurnIsListedAndStoppedThroughTheDispatcher) {
  const domain::ChatThread thread = codex_chat();
  const std::string run_id = start_waiting_turn(thread);
  ASSERT_FALSE(run_id.empty());

  // The engine waits for an interrupt, so the run can't finish by itself between the start and
  // this list.
  const core::Json listed = call("list_live_chat_runs", {{"supportedSchemaVersion", 1}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  const core::Json& row = listed["ok"][0];
  // Collected in the order of iteration, so the comparison covers the members' order as well as
  // their names. The expected list isn't alphabetical: "threadId" comes before "profileId" and
  // "line" near the end, so the row has to keep the order in which it was written. Adding,
  // dropping or moving a member fails here.
  std::vector<std::string> members;
  for (auto it = row.begin(); it != row.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"threadId", "profileId", "workspaceId", "provider", "title", "needsYou",
                                               "startedAtUnixMs", "line", "runId"}));
  EXPECT_EQ(row["threadId"], thread.id.to_string());
  EXPECT_EQ(row["runId"], run_id);
  EXPECT_EQ(row["provider"], "codex");
  // Null because a general chat belongs to no Agent; the member is still present in the row.
  EXPECT_EQ(row["profileId"], nullptr);
  // The line shows the prompt of the running turn, not the earlier "hello" that codex_chat put in
  // the chat.
  EXPECT_EQ(row["line"], "You: Fix the lint");

  const core::Json stop = {{"supportedSchemaVersion", 1}, {"threadId", thread.id.to_string()}, {"runId", run_id}};
  // The reply carries no result. That the run ended, and why, is learned from its updates below.
  EXPECT_EQ(call("cancel_chat_turn", stop), (core::Json{{"ok", nullptr}}));

  std::uint64_t after = 0;
  bool finished = false;
  for (int poll = 0; poll < 60 && !finished; ++poll) {
    const core::Json read = call("read_chat_turn_updates", {{"supportedSchemaVersion", 1},
                                                            {"threadId", thread.id.to_string()},
                                                            {"runId", run_id},
                                                            {"afterSequence", after},
                                                            {"waitMs", 1'000}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    for (const auto& event : read["ok"]["events"]) {
      // `stoppedByBuilder` is looked at on the "finished" event alone, so other kinds that arrive
      // with it are passed over.
      if (event["kind"] != "finished") continue;
      finished = true;
      EXPECT_EQ(event["stoppedByBuilder"], true) << event.dump();
    }
    after = read["ok"]["nextSequence"].get<std::uint64_t>();
  }
  ASSERT_TRUE(finished);
  // Checked after the "finished" event has been read: a reader that has seen the end must not find
  // the run still counted or still listed.
  EXPECT_TRUE(tracked_runs().empty());
  EXPECT_EQ(call("list_live_chat_runs", {{"supportedSchemaVersion", 1}}), (core::Json{{"ok", core::Json::array()}}));
  // Stopping the finished run again changes nothing.
  EXPECT_EQ(call("cancel_chat_turn", stop), (core::Json{{"ok", nullptr}}));
  const core::Json loaded =
      call("load_chat_thread", {{"supportedSchemaVersion", 1}, {"threadId", thread.id.to_string()}});
  ASSERT_TRUE(loaded.contains("ok")) << loaded.dump();
  // A stopped turn leaves the chat idle, ready for another prompt, and not in the "error" status
  // of a turn that couldn't start.
  EXPECT_EQ(loaded["ok"]["status"], "idle") << loaded.dump();
}

TEST_F(ChatTurnCommands, TheQuitStopsARunningTurnAndItsStoredChatSaysSo) {
  const domain::ChatThread thread = codex_chat();
  // This engine ends when it is interrupted, so it is the quit stage that ends the turn and not an
  // answer that happened to arrive first.
  ASSERT_FALSE(start_waiting_turn(thread).empty());

  // The quit's stage that ends the chats' turns, as the teardown runs it.
  vz::testing::run_to_completion(walk_quit_stage(services_->ordered, platform::QuitStage::StopMessageWakes, state_.blocking_pool()));
  // Its end is stored by then, for the next start to show.
  auto stored =
      vz::testing::run_to_completion(persistence::load_chat_thread(services_->persistence, thread.id));
  // Two layers are checked before the double dereference: the outer one says that the load worked,
  // the inner one that a chat with this id was found.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  const domain::ChatThread& ended = **stored;
  EXPECT_EQ(ended.status, domain::ChatThreadStatus::Idle);
  // Guards the `back()` calls below, which are undefined on an empty list.
  ASSERT_FALSE(ended.items.empty());
  // The note has to be the last item, so whoever opens the chat sees after the turn's own items
  // why it ended.
  EXPECT_EQ(ended.items.back().kind, domain::ChatItemKind::Note);
  EXPECT_EQ(ended.items.back().text, "Stopped when Velmora quit.");
  EXPECT_EQ(call("list_live_chat_runs", {{"supportedSchemaVersion", 1}}), (core::Json{{"ok", core::Json::array()}}));
}

TEST_F(ChatTurnCommands, AStartThatFailsShowsItsSentenceAndIsNotTracked) {
  // SetUp has already given the services this path, so the start goes looking for a program that
  // is no longer there.
  fs::remove(dir_ / "bin" / "codex");
  const domain::ChatThread thread = codex_chat();
  const core::Json started = call("start_chat_turn", {{"supportedSchemaVersion", 1},
                                                      {"threadId", thread.id.to_string()},
                                                      {"expectedRevision", store(thread)},
                                                      {"prompt", "Fix the lint"},
                                                      {"confirmedByBuilder", true}});
  // The command itself succeeds. The failure to launch is told by the chat in the reply, through
  // its status and a sentence, so a page can show it in the conversation instead of handling a
  // refused command.
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["thread"]["status"], "error");
  // Searches the whole reply, so the test asks for the sentence without fixing which member
  // carries it.
  EXPECT_NE(started.dump().find("Codex wasn't found."), std::string::npos) << started.dump();
  // A run left behind here would count as work of the account although no engine is running for
  // it.
  EXPECT_TRUE(tracked_runs().empty());
}

// The requests start from a valid one and usually have one thing wrong. Where there are two, the
// expected error shows which check comes first: schema 2 with a malformed revision must still
// answer `newer`. Requests that pass the checks end in a "not found" error, since neither the chat
// nor the run exists.
TEST_F(ChatTurnCommands, BadRequestsAreRefusedInOrder) {
  // The chat is never stored. The same id serves as thread, run and Agent, as nothing needs to be
  // found under it.
  const std::string id = codex_chat().id.to_string();
  // Well formed but matching no chat: 64 lower-case hex digits. The same length in upper case is
  // refused as invalid in the cases below.
  const std::string revision(64, 'a');
  const core::Json newer = failure("unsupported_schema", "This state was written by a newer Velmora build.");
  struct Case {
    std::string name;
    std::string command;
    core::Json request;
    core::Json expected;
  };
  const core::Json start = {{"supportedSchemaVersion", 1},
                            {"threadId", id},
                            {"expectedRevision", revision},
                            {"prompt", "x"},
                            {"confirmedByBuilder", true}};
  // Takes the request by value, so the base requests stay as they are and calls can be nested. A
  // key that isn't there yet is added, as with "extra" or "agentId".
  auto with = [](core::Json request, const std::string& key, core::Json value) {
    request[key] = std::move(value);
    return request;
  };
  // Has no `waitMs`, and the "no such run" case shows that it can be left out. The limits are
  // tested from both sides: sequence 9007199254740991, which is 2^53 - 1 and the largest integer
  // JavaScript counts exactly, gets as far as the run's lookup, while one more is refused. In the
  // same way a wait of 1000 passes and 1001 doesn't.
  const core::Json read = {{"supportedSchemaVersion", 1}, {"threadId", id}, {"runId", id}, {"afterSequence", 0}};
  // The request id may have up to 128 bytes: 128 get as far as the run's lookup and 129 are
  // refused. Control characters are refused as well, a tab and DEL being the two tried. An unknown
  // decision fails earlier, when the request is read, and so gets the general sentence instead of
  // the approval one.
  const core::Json answer = {{"supportedSchemaVersion", 1},
                             {"threadId", id},
                             {"runId", id},
                             {"requestId", "acp-perm-1"},
                             {"decision", "denyAndStop"}};
  const core::Json agent_read = with(read, "agentId", id);
  const core::Json agent_stop = {{"supportedSchemaVersion", 1}, {"agentId", id}, {"threadId", id}, {"runId", id}};
  // The Agent commands use both sentences. A nil thread or run gets this one, as in the general
  // commands; a nil Agent, a bad sequence or a bad wait gets the Agent one. With a nil thread and
  // a nil Agent together this one wins, so the chat's ids are checked before the Agent's.
  const core::Json run_invalid = failure("invalid_request", "The chat run request is invalid.");
  const core::Json agent_run_invalid = failure("invalid_request", "The Agent chat run request is invalid.");
  const core::Json no_run = failure("chat_run_not_found", "That chat turn is no longer available.");
  // A case's name is printed when it fails. New cases should keep to one fault, or pair two on
  // purpose to fix the order of the checks; with an unintended second fault the case may pass
  // because of the wrong check.
  const std::vector<Case> cases = {
      {"newer schema first", "start_chat_turn", with(with(start, "supportedSchemaVersion", 2), "expectedRevision", "x"),
       newer},
      {"upper-case revision", "start_chat_turn", with(start, "expectedRevision", std::string(64, 'A')),
       failure("invalid_request", "The chat mutation request is invalid.")},
      {"nil thread", "start_chat_turn", with(start, "threadId", kNilId),
       failure("invalid_request", "The chat mutation request is invalid.")},
      {"unconfirmed before the chat is looked up", "start_chat_turn", with(start, "confirmedByBuilder", false),
       failure("invalid_request", "Sending a chat message requires builder confirmation.")},
      {"missing chat", "start_chat_turn", start, failure("chat_not_found", "That chat no longer exists.")},
      {"unknown member", "start_chat_turn", with(start, "extra", 1),
       failure("invalid_request", "The request could not be read.")},
      {"reader schema", "read_chat_turn_updates", with(read, "supportedSchemaVersion", 2), newer},
      {"nil run", "read_chat_turn_updates", with(read, "runId", kNilId),
       failure("invalid_request", "The chat run request is invalid.")},
      {"sequence at 2^53", "read_chat_turn_updates", with(read, "afterSequence", 9'007'199'254'740'992ULL),
       failure("invalid_request", "The chat sequence is invalid.")},
      {"wait over a second", "read_chat_turn_updates", with(read, "waitMs", 1'001),
       failure("invalid_request", "The chat update wait is invalid.")},
      {"no such run", "read_chat_turn_updates", with(read, "afterSequence", 9'007'199'254'740'991ULL),
       failure("chat_run_not_found", "That chat turn is no longer available.")},
      {"stop schema before the ids",
       "cancel_chat_turn",
       {{"supportedSchemaVersion", 2}, {"threadId", kNilId}, {"runId", kNilId}},
       newer},
      {"stop of a nil run",
       "cancel_chat_turn",
       {{"supportedSchemaVersion", 1}, {"threadId", id}, {"runId", kNilId}},
       failure("invalid_request", "The chat run request is invalid.")},
      {"stop of no such run",
       "cancel_chat_turn",
       {{"supportedSchemaVersion", 1}, {"threadId", id}, {"runId", id}},
       failure("chat_run_not_found", "That chat turn is no longer available.")},
      {"stop without the run",
       "cancel_chat_turn",
       {{"supportedSchemaVersion", 1}, {"threadId", id}},
       failure("invalid_request", "The request could not be read.")},
      {"live runs schema", "list_live_chat_runs", {{"supportedSchemaVersion", 2}}, newer},
      {"answer schema before the ids", "respond_chat_approval",
       with(with(answer, "supportedSchemaVersion", 2), "threadId", kNilId), newer},
      {"answer for a nil run", "respond_chat_approval", with(answer, "runId", kNilId),
       failure("invalid_request", "The chat run request is invalid.")},
      {"request id of 129 bytes", "respond_chat_approval", with(answer, "requestId", std::string(129, 'a')),
       failure("invalid_request", "The chat approval request is invalid.")},
      {"request id with a tab", "respond_chat_approval", with(answer, "requestId", "acp-perm-\t1"),
       failure("invalid_request", "The chat approval request is invalid.")},
      {"request id with DEL", "respond_chat_approval", with(answer, "requestId", "acp-perm-\x7f"),
       failure("invalid_request", "The chat approval request is invalid.")},
      {"request id of 128 bytes, no run", "respond_chat_approval", with(answer, "requestId", std::string(128, 'a')),
       failure("chat_run_not_found", "That chat turn is no longer available.")},
      {"a fifth decision", "respond_chat_approval", with(answer, "decision", "allowAlways"),
       failure("invalid_request", "The request could not be read.")},
      {"Agent reader schema before the ids", "read_agent_chat_turn_updates",
       with(with(agent_read, "supportedSchemaVersion", 2), "threadId", kNilId), newer},
      {"Agent reader, nil thread before nil Agent", "read_agent_chat_turn_updates",
       with(with(agent_read, "threadId", kNilId), "agentId", kNilId), run_invalid},
      {"Agent reader, nil Agent", "read_agent_chat_turn_updates", with(agent_read, "agentId", kNilId),
       agent_run_invalid},
      {"Agent reader, sequence at 2^53", "read_agent_chat_turn_updates",
       with(agent_read, "afterSequence", 9'007'199'254'740'992ULL), agent_run_invalid},
      {"Agent reader, wait over a second", "read_agent_chat_turn_updates", with(agent_read, "waitMs", 1'001),
       agent_run_invalid},
      {"Agent reader, a second and the last sequence pass, no run", "read_agent_chat_turn_updates",
       with(with(agent_read, "waitMs", 1'000), "afterSequence", 9'007'199'254'740'991ULL), no_run},
      {"Agent reader without the Agent", "read_agent_chat_turn_updates", read,
       failure("invalid_request", "The request could not be read.")},
      {"Agent stop schema before the ids", "cancel_agent_chat_turn",
       with(with(agent_stop, "supportedSchemaVersion", 2), "agentId", kNilId), newer},
      {"Agent stop, nil run before nil Agent", "cancel_agent_chat_turn",
       with(with(agent_stop, "runId", kNilId), "agentId", kNilId), run_invalid},
      {"Agent stop, nil Agent", "cancel_agent_chat_turn", with(agent_stop, "agentId", kNilId), agent_run_invalid},
      {"Agent stop of no such run", "cancel_agent_chat_turn", agent_stop, no_run},
  };
  // A non-fatal expectation, so one wrong answer doesn't hide the cases after it.
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.request), c.expected) << c.name;
}

// An Agent's turn through the dispatcher: refusals first, then the Agent's
// briefing reaching the engine ahead of the prompt.
TEST_F(ChatTurnCommands, AnAgentsTurnStartsWithItsBriefing) {
  // The Agent's profile is written straight to the database, so the chat created below has an
  // owner to belong to.
  const core::Uuid agent = core::Uuid::v4();
  auto profile = domain::AgentProfile::create(agent, "Ada", domain::AgentEngine::Codex, "Keeps the inbox tidy.", 1'000);
  ASSERT_TRUE(profile.has_value());
  ASSERT_TRUE(persistence::create_agent_profile(services_->persistence.database(), *profile).has_value());
  fs::create_directories(dir_ / "agents");
  fs::permissions(dir_ / "agents", fs::perms::owner_all);
  auto minds = vz::agents::AgentMindService::open(dir_ / "agents", state_.blocking_pool());
  ASSERT_TRUE(minds.has_value());
  // Has to come before the turn is started: the briefing looked for at the end needs the Agent's
  // mind as well as its profile.
  services_->chat->chat->with_agent_minds(*minds);
  ASSERT_TRUE(services_->chat->agent_reflection);
  auto draft = vz::testing::run_to_completion(services_->chat->chat->create_agent_chat(agent));
  ASSERT_TRUE(draft.has_value());

  const core::Json request = {{"supportedSchemaVersion", 1},       {"agentId", agent.to_string()},
                              {"threadId", draft->id.to_string()}, {"expectedRevision", draft->revision},
                              {"prompt", "Tidy the inbox."},       {"confirmedByBuilder", true}};
  // Each refusal changes one member of a copy, so `request` stays valid. None of them may touch
  // the chat: the real start below sends the same `draft->revision` and would be answered with a
  // conflict if one had.
  core::Json unconfirmed = request;
  unconfirmed["confirmedByBuilder"] = false;
  EXPECT_EQ(call("start_agent_chat_turn", unconfirmed),
            failure("invalid_request", "Sending an Agent message requires builder confirmation."));
  core::Json stale = request;
  // Has the form of a revision but isn't the draft's, so the answer is a conflict that asks for a
  // reload and not an invalid request.
  stale["expectedRevision"] = std::string(64, 'a');
  EXPECT_EQ(call("start_agent_chat_turn", stale),
            failure("chat_conflict", "This chat changed. Reload it before trying again."));
  core::Json unknown = request;
  // The chat exists, but under another Agent. The answer is the same as for a chat that doesn't
  // exist, so the thread id alone isn't enough to reach it.
  unknown["agentId"] = core::Uuid::v4().to_string();
  EXPECT_EQ(call("start_agent_chat_turn", unknown), failure("chat_not_found", "That chat no longer exists."));

  const core::Json started = call("start_agent_chat_turn", request);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["thread"]["profileId"], agent.to_string());
  const std::string run_id = started["ok"]["runId"].get<std::string>();

  // The Agent's own long-poll follows the run to its end.
  bool finished = false;
  // Follows the run by calling the chat service directly, with the Agent as the owner; the command
  // for this is covered by the refusals above. The cursor works as in the other loops.
  std::uint64_t after = 0;
  for (int poll = 0; poll < 60 && !finished; ++poll) {
    auto read = vz::testing::run_to_completion(vz::chat::read_updates_for_owner(
        *services_->chat->chat, agent, draft->id, *core::Uuid::parse(run_id), after, std::chrono::milliseconds(1'000)));
    ASSERT_TRUE(read.has_value());
    // The end can show in two ways: as a "finished" event, or as a snapshot of the chat whose
    // status is no longer running. Waiting for the event alone could miss an end that arrived as a
    // snapshot.
    finished =
        read->holds_finished() || (read->snapshot && read->snapshot->status != domain::ChatThreadStatus::Running);
    after = read->next_sequence;
  }
  ASSERT_TRUE(finished);

  // Codex is briefed in its input, ahead of the prompt.
  const std::string input = vz::testing::read_file(dir_ / "input.txt");
  // The first two searches find the profile's name and the briefing's text anywhere in the input.
  // The third fixes the order: the separator has to stand directly before the prompt, so the
  // briefing comes first and the prompt follows it unchanged.
  EXPECT_NE(input.find("Ada"), std::string::npos) << input;
  EXPECT_NE(input.find("Agent home"), std::string::npos) << input;
  EXPECT_NE(input.find("\n\n---\n\nTidy the inbox."), std::string::npos) << input;
}

}  // namespace
}  // namespace vz::app::chat_commands
