// Agent runs reach the notification centre through the modules as the
// program wires them: an Agent's chat turn of a fake engine that settles
// (a general chat's files nothing), and an agent terminal whose hook
// command (run as the agent runs it) asks for input. Each leaves a record
// in the stored inbox that the window reads through the dispatcher, and the
// inbox survives a restart of the centre.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/chat_engine_services.hpp"
#include "app/test_support/command_calls.hpp"
#include "chat/runs/run_update_reads.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "notifications/notification_service.hpp"
#include "notifications/notifications_module.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;

class NotificationFeeds : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, while TearDown still runs. The order
  // matters: the engine program and the open database both have to exist before they are handed to
  // the services.
  void SetUp() override {
    const fs::path program = app::testing::write_replaying_codex(dir_);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ =
        app::testing::publish_chat_engine_services(state_, std::move(*database), dir_.path(), program, &services_);
    // Checked before the next statement dereferences it.
    ASSERT_TRUE(services_);
    // The engine services replaced the chat service after the modules
    // were built: the centre follows the one the commands use.
    services_->notifications->follow_chat(*services_->chat->chat);
  }
  // Runs while the members still exist, so the runtime is stopped before any of them is destroyed.
  void TearDown() override { state_.stop_runtime(); }

  // Sends one command the way a page does: the request is wrapped under "request" and passed as
  // text from the window labelled "main". The reply is encoded for the bridge and parsed back, so
  // tests check the JSON a page would receive. The tests take a reply with "ok" as success.
  core::Json call(const std::string& command, const core::Json& request) {
    const core::Json arguments = {{"request", request}};
    shell::CommandReply reply = app::testing::call_command(dispatcher_, command, arguments.dump(), "main");
    return core::Json::parse(shell::encode_bridge_reply(reply));
  }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A reply
  // without "ok" gives an empty array, so a caller comparing the size still gets a usable value.
  core::Json records() {
    const core::Json reply = call("notifications_snapshot", {{"supportedSchemaVersion", 1}});
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.contains("ok") ? reply["ok"]["records"] : core::Json::array();
  }
  // Long-polls until the inbox holds a record, at most a minute.
  core::Json first_record() {
    // The first poll asks from revision 0, and each later one from the revision the last reply
    // carried. Sixty polls of up to 1,000 ms make the minute.
    std::uint64_t since = 0;
    for (int poll = 0; poll < 60; ++poll) {
      const core::Json reply = call("notifications_poll",
                                    {{"supportedSchemaVersion", 1}, {"sinceRevision", since}, {"waitMs", 1'000}});
      if (!reply.contains("ok")) return reply;
      if (!reply["ok"]["records"].empty()) return reply["ok"]["records"][0];
      since = reply["ok"]["revision"].get<std::uint64_t>();
    }
    // Becomes JSON null, which fails the callers' is_object check and is printed as "null".
    return nullptr;
  }

  // Follows the turn as its chat's page does, until it has finished.
  void follow_to_end(chat::RunOwner owner, const core::Uuid& thread, const core::Json& run) {
    const core::Uuid run_id = *core::Uuid::parse(run.get<std::string>());
    // Sequence cursor: each read starts after the point the previous one reached, so updates
    // already seen are not asked for again.
    std::uint64_t after = 0;
    for (int poll = 0; poll < 60; ++poll) {
      auto read = vz::testing::run_to_completion(chat::read_updates_for_owner(
          *services_->chat->chat, owner, thread, run_id, after, std::chrono::milliseconds(1'000)));
      ASSERT_TRUE(read.has_value());
      // The only successful way out; sixty reads without a finishing update end in the failure
      // below.
      if (read->holds_finished()) return;
      after = read->next_sequence;
    }
    FAIL() << "the turn never finished";
  }

  // Declared first, so destroyed last: the folder outlives the state and services that were opened
  // over it.
  vz::testing::TempDir dir_;
  AppState state_;
  // Holds on to state_, which therefore has to be declared above it.
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

// A general chat's turn is the user's own and files nothing; an Agent's is
// filed, announced under the Agent's name rather than the chat's title.
TEST_F(NotificationFeeds, AnAgentChatsSettledTurnIsFiledAndStoredAndAGeneralChatsIsNot) {
  // Subscribed before either turn starts. The single receive near the end must yield the Agent's
  // event, which shows that the general turn announced nothing ahead of it.
  auto heard = services_->chat->chat->subscribe_run_events();
  domain::ChatThread general = domain::ChatThread::new_general(domain::AgentEngine::Codex, std::nullopt, 1'000);
  domain::ChatItem item;
  item.id = "item-1";
  item.kind = domain::ChatItemKind::User;
  item.text = "hello";
  item.created_at_unix_ms = 1'000;
  general.items.push_back(std::move(item));
  // The chat is written straight to the database. With value_or(false), a store error and a
  // refused replacement both fail the assertion.
  ASSERT_TRUE(persistence::replace_chat_thread_checked(services_->persistence.database(), general.id, std::nullopt,
                                                       general, persistence::ArchivedThreads::Ignore)
                  .value_or(false));
  // The expected revision is computed from the same thread value that was just stored, so it
  // matches what the command finds.
  const core::Json general_start = call("start_chat_turn", {{"supportedSchemaVersion", 1},
                                                            {"threadId", general.id.to_string()},
                                                            {"expectedRevision", chat::thread_revision(general).value()},
                                                            {"prompt", "Fix the lint"},
                                                            {"confirmedByBuilder", true}});
  ASSERT_TRUE(general_start.contains("ok")) << general_start.dump();
  // A general chat has no owner, hence nullopt. The turn must have finished before the Agent's
  // begins; otherwise the later count of one record could pass merely because this turn had not
  // settled yet.
  follow_to_end(std::nullopt, general.id, general_start["ok"]["runId"]);

  const core::Uuid scout = core::Uuid::v4();
  auto profile = domain::AgentProfile::create(scout, "Scout", domain::AgentEngine::Codex, "Keeps the inbox.", 1'000);
  ASSERT_TRUE(profile.has_value());
  ASSERT_TRUE(persistence::create_agent_profile(services_->persistence.database(), *profile).has_value());
  fs::create_directories(dir_ / "agents");
  // Replaces whatever mode the umask left, for example 0755, with 0700, before the mind service
  // opens the folder.
  fs::permissions(dir_ / "agents", fs::perms::owner_all);
  auto minds = agents::AgentMindService::open(dir_ / "agents", state_.blocking_pool());
  ASSERT_TRUE(minds.has_value());
  // The chat service gets the minds before it is asked to create the Agent's chat.
  services_->chat->chat->with_agent_minds(*minds);
  // Creates the chat without a turn; its id and revision are what the start command below needs.
  auto draft = vz::testing::run_to_completion(services_->chat->chat->create_agent_chat(scout));
  ASSERT_TRUE(draft.has_value());
  const core::Json started = call("start_agent_chat_turn", {{"supportedSchemaVersion", 1},
                                                            {"agentId", scout.to_string()},
                                                            {"threadId", draft->id.to_string()},
                                                            {"expectedRevision", draft->revision},
                                                            {"prompt", "Summarise the inbox"},
                                                            {"confirmedByBuilder", true}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // No follow_to_end is needed here, since the poll itself waits until the settled turn has been
  // filed.
  const core::Json record = first_record();
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record["runId"], started["ok"]["runId"]);
  // The record points at the chat, while profileId below names the Agent that owns it.
  EXPECT_EQ(record["target"], (core::Json{{"source", "agentChat"}, {"id", draft->id.to_string()}}));
  EXPECT_EQ(record["profileId"], scout.to_string());
  EXPECT_EQ(record["kind"], (core::Json{{"kind", "settled"}, {"outcome", "completed"}}));
  EXPECT_EQ(record["isRead"], false) << "the window was never focused";
  EXPECT_EQ(records().size(), 1u) << "the general chat's turn filed nothing";
  // The first event heard is the Agent's, under its name.
  auto event = vz::testing::run_on(state_.runtime().executor(), heard.recv());
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->run_id.to_string(), started["ok"]["runId"].get<std::string>());
  EXPECT_EQ(event->agent_name, "Scout");

  // A new centre over the same database finds it.
  auto restarted = notifications::NotificationService::create(
      {.persistence = services_->persistence,
       .system = services_->notifications->service->system_notifications(),
       .bell = services_->notifications->service->bell(),
       .clock = state_.shared_clock(),
       .executor = state_.runtime().executor(),
       .blocking = &state_.blocking_pool()});
  // This centre was never told to follow a chat, so the record it returns comes from the stored
  // inbox and not from a live event.
  auto reloaded = vz::testing::run_on(state_.runtime().executor(), restarted->snapshot());
  ASSERT_TRUE(reloaded.has_value());
  // Fatal, because the next line indexes the first record.
  ASSERT_EQ(reloaded->records.size(), 1u);
  EXPECT_EQ(reloaded->records[0].run_id.to_string(), record["runId"].get<std::string>());
}

// Covers the path from generated settings to inbox: the hooks write a settings file, the test
// takes the permission command out of it and runs it in a shell, and the centre must then file a
// record.
TEST_F(NotificationFeeds, AnAgentTerminalAskingForInputIsFiled) {
  const auto hooks = services_->agent_runtime->agent_hooks;
  ASSERT_NE(hooks, nullptr);
  agents::HookPreparation preparation;
  // Session and pane get different ids, so the target check at the end can tell which of them the
  // record carries.
  preparation.session = core::Uuid::v4();
  preparation.pane = core::Uuid::v4();
  preparation.engine = domain::AgentEngine::ClaudeCode;
  preparation.launch_folder = dir_.path();
  auto prepared = vz::testing::run_on(state_.runtime().executor(), hooks->prepare_provider(preparation));
  // The second operand is read only when preparation succeeded, and the file path is dereferenced
  // just below.
  ASSERT_TRUE(prepared.has_value() && prepared->settings_file);
  auto settings = core::parse_json(vz::testing::read_file(*prepared->settings_file));
  ASSERT_TRUE(settings);
  // Follows the settings layout down to the first command of the first PermissionRequest entry, so
  // the test runs exactly what was generated rather than a copy of it.
  const std::string command = (*settings)["hooks"]["PermissionRequest"][0]["hooks"][0]["command"].get<std::string>();

  // The agent runs its hook command with the hook's payload on its input.
  vz::testing::ChildProcess agent(vz::testing::ChildCommand{.program = "/bin/sh", .arguments = {"-c", command}});
  ASSERT_TRUE(agent.started());
  EXPECT_TRUE(agent.write(R"({"hook_event_name":"PermissionRequest"})"));
  // Closing the input lets a command that reads to end of file go on. The output is then read to
  // its end before the wait, because a child blocked on a full pipe would not exit.
  agent.close_input();
  (void)agent.read_to_end();
  agent.wait();

  const core::Json record = first_record();
  ASSERT_TRUE(record.is_object()) << record.dump();
  // The pane id, not the session id, identifies the terminal.
  EXPECT_EQ(record["target"], (core::Json{{"source", "codeTerminal"}, {"id", preparation.pane.to_string()}}));
  EXPECT_EQ(record["kind"]["kind"], "needsInput");
  EXPECT_EQ(record["isWaitingForInput"], true);
}

}  // namespace
}  // namespace vz::app
