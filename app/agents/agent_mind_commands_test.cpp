// The Agent home commands and the Agent deletion as a window calls them: the
// program's dispatcher over the services the setup step builds, a real main
// database file and real home folders, and a scripted confirmation dialog.

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agents/commands/agents_module.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/dialogs.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "app/workspaces/workspace_desk.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/attachments/native_file_drop.hpp"
#include "chat/commands/agent_deletion_commands.hpp"
#include "chat/commands/archived_chat_commands.hpp"
#include "chat/commands/chat_module.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/agents/agent_deletion.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_test_support.hpp"
#include "terminals/workspaces/workspaces_module.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::agent_mind_command_tests {
namespace {

using namespace ::vz::agent_commands;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends commands through the dispatcher as a window would and compares the replies, the database
// rows and the home folders on disk. In the fixture, start sends a request and returns a future,
// call waits for that future, and ok also demands success. Deletion pauses on a confirmation, so
// its test uses start and plays the user from the test thread through the scripted dialogs. The
// last two tests leave behind what an interrupted deletion would, then check that start-up work or
// a sweep clears it.
const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Comparing a reply with this object checks the whole error, so an additional field would fail the
// test as well.
core::Json failure(std::string_view code, std::string_view message) {
  return core::Json{{"code", std::string(code)}, {"message", std::string(message)}};
}

// A confirmation dialog the test answers when it likes.
class ScriptedDialogs final : public shell::Dialogs {
 public:
  // This and the other empty overrides drop their callback uncalled; a command that waited on one
  // of them would get no answer from this double.
  void message(shell::MessageKind, std::string, std::string, std::function<void()>) override {}
  void confirm(std::string, std::string, std::function<void(bool)>) override {}
  // Records the request and keeps the callback instead of answering, so the command stays
  // suspended until the test calls answer or abandon. There is room for one pending callback, and
  // a second dialog would replace the first.
  void confirm_action(shell::ConfirmRequest request, std::function<void(bool)> on_answer) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    pending_ = std::move(on_answer);
    changed_.notify_all();
  }
  void pick_files(shell::FileDialogOptions, std::function<void(std::vector<fs::path>)>) override {}
  void pick_folder(shell::FileDialogOptions, std::function<void(std::optional<fs::path>)>) override {}
  void save_file(shell::FileDialogOptions, std::function<void(std::optional<fs::path>)>) override {}

  // Waits (bounded) for the next open dialog.
  shell::ConfirmRequest wait_open() {
    std::unique_lock lock(mutex_);
    // The predicate looks at pending_, so a dialog that opened before this call is found at once
    // and a wake-up without a dialog is ignored.
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return static_cast<bool>(pending_); }));
    // If no dialog has ever opened, back() on the empty list would be undefined, so a blank
    // request is returned and the failed expectation above tells the story.
    return requests_.empty() ? shell::ConfirmRequest{} : requests_.back();
  }
  // Plays the user's click. With no dialog pending it does nothing, so a second answer to the same
  // dialog has no effect.
  void answer(bool confirmed) {
    std::function<void(bool)> pending;
    {
      std::lock_guard lock(mutex_);
      // Emptying pending_ is what makes the next wait_open wait for a new dialog and not return
      // for the one just answered.
      pending = std::exchange(pending_, nullptr);
    }
    // The callback runs after the lock is released, because code it resumes may open another
    // dialog, and confirm_action takes the same mutex.
    if (pending) pending(confirmed);
  }
  // Drops the dialog unanswered.
  void abandon() {
    std::lock_guard lock(mutex_);
    // Destroys the callback without calling it. This differs from answer(false): a refusal is a
    // normal reply with deleted false, while a dropped dialog ends in the confirmation_failed
    // error.
    pending_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<shell::ConfirmRequest> requests_;
  std::function<void(bool)> pending_;
};

// The dispatcher is built from state_ and so must follow it. The services hold a plain pointer to
// dialogs_, which is destroyed first, so the runtime has to be stopped in TearDown before the
// members go.
class AgentMindCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_NE(services_, nullptr);
    // Replaces the dialogs the deletion command asks through; without this line wait_open would
    // have nothing to wait for.
    services_->workspaces->workspace_desk->dialogs = &dialogs_;
  }
  void TearDown() override { state_.stop_runtime(); }

  // Returns without waiting for the reply, which the deletion test needs because its reply comes
  // only after the dialog ends. The label names the calling window, so a test can pose as one
  // other than "main".
  std::future<shell::CommandReply> start(std::string command, core::Json request, std::string label = "main") {
    // The page's commands take their data under a "request" key, so callers pass just the inner
    // object.
    core::Json arguments{{"request", std::move(request)}};
    // A promise can be moved but not copied. Sharing it keeps the reply callback copyable and
    // keeps the promise alive after this method returns.
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher_.handle({std::move(command), arguments.dump(), std::move(label), nullptr},
                                   [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
    return future;
  }
  shell::CommandReply call(std::string command, core::Json request, std::string label = "main") {
    auto future = start(std::move(command), std::move(request), std::move(label));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
  // For steps that must succeed. A refusal is recorded as a test failure with the command's name
  // and error, and the caller receives a null value.
  core::Json ok(std::string command, core::Json request) {
    auto reply = call(command, std::move(request));
    EXPECT_TRUE(reply.has_value()) << command << ": " << reply.error().dump();
    return reply.value_or(core::Json());
  }
  // Returns the id from the reply, since the later commands address the agent by id and not by
  // name.
  std::string create_agent(std::string name) {
    return ok("create_agent", core::Json{{"supportedSchemaVersion", 1},
                                         {"name", std::move(name)},
                                         {"engine", "codex"},
                                         {"purpose", "Books"},
                                         {"confirmedByBuilder", true}})["id"]
        .get<std::string>();
  }
  // Builds a valid, confirmed edit; a test spoils single fields of it or passes another kind. The
  // revision is the one the caller believes is stored, and the edit conflicts if it is not.
  core::Json memory_write(const std::string& agent, std::string target, std::string text, std::string revision,
                          std::string kind = "structured") {
    return core::Json{{"supportedSchemaVersion", 1}, {"agentId", agent},
                      {"target", std::move(target)}, {"expectedRevision", std::move(revision)},
                      {"text", std::move(text)},     {"editKind", std::move(kind)},
                      {"confirmedByBuilder", true}};
  }
  // Computes the path without touching the disk, so it also serves to check that a home is gone.
  fs::path home_of(const std::string& agent) {
    return services_->agent_runtime->agent_minds->disk().agents_path() /
           vz::agents::AgentMindDisk::home_name(*core::Uuid::parse(agent));
  }
  std::int64_t count(const std::string& sql) {
    // The guard holds the database lock for the query and releases it on return, so a check does
    // not hold up commands that follow.
    auto guard = services_->persistence.database().lock();
    return vz::persistence::testing::scalar(**guard, sql);
  }

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
  ScriptedDialogs dialogs_;
};

TEST_F(AgentMindCommands, LoadingAndEditingAnAgentsHome) {
  const std::string agent = create_agent("Ada");
  const core::Json v1{{"supportedSchemaVersion", 1}, {"agentId", agent}};
  const core::Json fresh = ok("load_agent_mind", v1);
  EXPECT_EQ(fresh["memory"], "");
  // An empty memory already has a revision, so the first write must name this value and cannot
  // leave the field blank.
  EXPECT_EQ(fresh["memoryRevision"], kEmpty);
  EXPECT_TRUE(fs::exists(home_of(agent) / "work"));

  const core::Json written =
      ok("write_agent_memory", memory_write(agent, "memory", "a\n\u00a7\n  \n\u00a7\nb", kEmpty));
  // The text sent has three entries split by section-sign lines. The middle one holds two spaces
  // and is dropped along with its separator, leaving "a" and "b".
  EXPECT_EQ(written["memory"], "a\n\u00a7\nb");
  // A second writer of the same revision conflicts and changes nothing.
  EXPECT_EQ(call("write_agent_memory", memory_write(agent, "memory", "c", kEmpty)).error(),
            failure("agent_data_conflict", "This agent data changed. Reload it before saving again."));
  // Exactly 1,375 characters still fit the user file in a structured edit, and one more is
  // refused. The refused edit names the correct revision, the SHA-256 of the stored text, so the
  // budget is the sole reason.
  const std::string at_limit(1'375, 'u');
  ok("write_agent_memory", memory_write(agent, "user", at_limit, kEmpty));
  EXPECT_EQ(call("write_agent_memory", memory_write(agent, "user", at_limit + "u", core::sha256_hex(at_limit))).error(),
            failure("memory_over_budget", "This edit exceeds the agent's memory budget."));
  // A raw builder edit is stored as typed, over the budget too.
  const core::Json raw = ok("write_agent_memory",
                            memory_write(agent, "user", at_limit + "u", core::sha256_hex(at_limit), "rawBuilderEdit"));
  // This edit names the same revision as the refused one, so it also shows that the refusal left
  // the stored text alone. The result is 1,376 characters long.
  EXPECT_EQ(raw["user"], at_limit + "u");

  const std::string skill = "---\nname: Research\ndescription: Look it up\n---\nSteps.\n";
  // There is no expectedRevision here, which asks for a new skill and not a replacement.
  core::Json write_skill{{"supportedSchemaVersion", 1},
                         {"agentId", agent},
                         {"skillId", "research"},
                         {"source", skill},
                         {"confirmedByBuilder", true}};
  EXPECT_EQ(ok("write_agent_skill", write_skill)["skills"][0]["name"], "Research");
  // The same request that just succeeded now conflicts, because the skill exists and the request
  // names no revision to replace.
  EXPECT_EQ(call("write_agent_skill", write_skill).error()["code"], "agent_data_conflict");
  const core::Json loaded =
      ok("load_agent_skill", core::Json{{"supportedSchemaVersion", 1}, {"agentId", agent}, {"skillId", "research"}});
  EXPECT_EQ(loaded["source"], skill);
  // A skill's revision is the SHA-256 of its whole source, front matter included, so a caller can
  // compute it from the text it holds.
  EXPECT_EQ(loaded["revision"], core::sha256_hex(skill));
  EXPECT_EQ(loaded["lastUsed"], nullptr);

  core::Json remove{{"supportedSchemaVersion", 1},
                    {"agentId", agent},
                    {"skillId", "research"},
                    {"expectedRevision", core::sha256_hex(skill)},
                    {"confirmedByBuilder", true}};
  const core::Json removed = ok("remove_agent_skill", remove);
  EXPECT_EQ(removed["removed"], true);
  EXPECT_TRUE(removed["mind"]["skills"].empty());
  // Removing a skill that is already gone is not an error; the reply says removed false, so a
  // repeated request does no harm.
  EXPECT_EQ(ok("remove_agent_skill", remove)["removed"], false);

  core::Json install{
      {"supportedSchemaVersion", 1}, {"agentId", agent}, {"starterId", "root-cause"}, {"confirmedByBuilder", true}};
  EXPECT_EQ(ok("install_agent_starter", install)["installed"], true);
  const core::Json again = ok("install_agent_starter", install);
  EXPECT_EQ(again["installed"], false);
  // The research skill was removed above, so a count of one means the second install added no copy
  // of the starter.
  EXPECT_EQ(again["mind"]["skills"].size(), 1u);
  // Starter ids are matched with their case: the capitalised form of an id that was just installed
  // is refused as unknown.
  install["starterId"] = "Root-Cause";
  EXPECT_EQ(call("install_agent_starter", install).error(),
            failure("invalid_request", "The starter skill is not bundled with this build."));
}

TEST_F(AgentMindCommands, BadRequestsGetTheirSentenceAndLeaveTheHomeAsItWas) {
  const std::string agent = create_agent("Ada");
  ok("load_agent_mind", core::Json{{"supportedSchemaVersion", 1}, {"agentId", agent}});
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  // A well-formed id that belongs to no agent, so it passes the format check and fails at the
  // lookup.
  const std::string gone = core::Uuid::v4().to_string();
  // Starts from a valid edit and lets the case change it, so apart from the first case a refusal
  // can be traced to a single field.
  const auto memory = [&](auto edit) {
    core::Json r = memory_write(agent, "memory", "x", kEmpty);
    edit(r);
    return r;
  };
  // The same hash in capitals. It names the right content, yet it is refused as malformed, so
  // revisions must be sent in lower case.
  std::string upper = kEmpty;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  // Where a request breaks several rules, the expected answer also pins the order of the checks.
  // The text of 262,145 bytes is far over the memory budget too, but must be answered as an
  // invalid edit and not as memory_over_budget.
  const struct {
    const char* what;
    const char* command;
    core::Json request;
    core::Json answer;
  } cases[] = {
      {"newer, nil and unconfirmed", "write_agent_memory", memory([&](core::Json& r) {
         // With the version, the agent and the confirmation all wrong, the answer must be about
         // the version, so that check comes first.
         r["supportedSchemaVersion"] = 2;
         r["agentId"] = nil;
         r["confirmedByBuilder"] = false;
       }),
       failure("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"nil", "write_agent_memory", memory([&](core::Json& r) { r["agentId"] = nil; }),
       failure("invalid_request", "The agent is invalid.")},
      {"unconfirmed", "write_agent_memory", memory([](core::Json& r) { r["confirmedByBuilder"] = false; }),
       failure("invalid_request", "The agent edit requires builder confirmation.")},
      {"upper-case revision", "write_agent_memory", memory([&](core::Json& r) { r["expectedRevision"] = upper; }),
       failure("invalid_request", "The agent memory edit is invalid.")},
      {"262,145 bytes", "write_agent_memory", memory([](core::Json& r) { r["text"] = std::string(262'145, 'x'); }),
       failure("invalid_request", "The agent memory edit is invalid.")},
      {"a deleted agent", "write_agent_memory", memory([&](core::Json& r) { r["agentId"] = gone; }),
       failure("invalid_request", "The agent no longer exists.")},
      {"a skill id with a capital", "load_agent_skill",
       core::Json{{"supportedSchemaVersion", 1}, {"agentId", agent}, {"skillId", "Research"}},
       failure("invalid_request", "The agent skill id is invalid.")},
      {"a skill id of 129 bytes", "write_agent_skill",
       core::Json{{"supportedSchemaVersion", 1},
                  {"agentId", agent},
                  {"skillId", std::string(129, 'a')},
                  {"source", "x"},
                  {"confirmedByBuilder", true}},
       failure("invalid_request", "The agent skill id is invalid.")},
      {"a missing skill", "load_agent_skill",
       core::Json{{"supportedSchemaVersion", 1}, {"agentId", agent}, {"skillId", "absent"}},
       failure("agent_data_conflict", "This agent data changed. Reload it before saving again.")},
      {"an empty starter id", "install_agent_starter",
       core::Json{{"supportedSchemaVersion", 1}, {"agentId", agent}, {"starterId", ""}, {"confirmedByBuilder", true}},
       failure("invalid_request", "The starter skill request is invalid.")},
  };
  // Taken before the loop and compared after it: a refused request must not have rewritten the
  // file, whichever check refused it.
  const std::string memory_before = vz::testing::read_file(home_of(agent) / "MEMORY.md");
  for (const auto& c : cases) {
    auto reply = call(c.command, c.request);
    // An assertion and not an expectation, because reading the error of a successful reply is not
    // allowed.
    ASSERT_FALSE(reply.has_value()) << c.what;
    EXPECT_EQ(reply.error(), c.answer) << c.what;
  }
  EXPECT_EQ(vz::testing::read_file(home_of(agent) / "MEMORY.md"), memory_before);
  // The edit for an unknown agent must be refused before its home is created, or stray folders
  // would pile up on disk.
  EXPECT_FALSE(fs::exists(services_->agent_runtime->agent_minds->disk().agents_path() /
                          vz::agents::AgentMindDisk::home_name(*core::Uuid::parse(gone))));
  // The changes answer only the main window; the loads are plain reads.
  EXPECT_EQ(call("write_agent_memory", memory_write(agent, "memory", "x", kEmpty), "framed").error()["code"],
            "invalid_request");
  // The same window label that was just refused a change may load the agent, so the refusal
  // depends on the command and not on the label alone.
  EXPECT_TRUE(call("load_agent_mind", core::Json{{"supportedSchemaVersion", 1}, {"agentId", agent}}, "framed"));
}

TEST_F(AgentMindCommands, DeletingAnAgentAfterConfirmation) {
  const std::string ada = create_agent("Ada");
  const std::string bo = create_agent("Bo");
  // Gives the home a skill, so the deletion later has to remove a folder with content.
  ok("install_agent_starter",
     core::Json{
         {"supportedSchemaVersion", 1}, {"agentId", ada}, {"starterId", "root-cause"}, {"confirmedByBuilder", true}});
  const core::Json request{{"supportedSchemaVersion", 1}, {"agentId", ada}};

  // Cancelled: nothing changes.
  auto cancelled = start("delete_agent_profile", request);
  // Also keeps the request, so the wording shown to the user can be checked before the answer is
  // given.
  const shell::ConfirmRequest shown = dialogs_.wait_open();
  EXPECT_EQ(shown.title, "Delete \"Ada\"?");
  EXPECT_EQ(shown.confirm_label, "Delete");
  dialogs_.answer(false);
  ASSERT_EQ(cancelled.wait_for(60s), std::future_status::ready);
  // Cancelling is a successful reply with deleted false, not an error, so the window need not
  // treat it as a failure.
  EXPECT_EQ(*cancelled.get(),
            (core::Json{{"schemaVersion", 1}, {"agentId", ada}, {"deleted", false}, {"cleanupPending", false}}));
  EXPECT_TRUE(fs::exists(home_of(ada)));

  // One confirmation at a time; an edit made while it is open wins.
  auto first = start("delete_agent_profile", request);
  // Without this wait the request for Bo could arrive before Ada's dialog is open and would not
  // meet a busy confirmation.
  dialogs_.wait_open();
  // Bo is a different agent, so the limit of one open confirmation holds across agents and not per
  // agent.
  EXPECT_EQ(call("delete_agent_profile", core::Json{{"supportedSchemaVersion", 1}, {"agentId", bo}}).error(),
            failure("confirmation_busy", "Finish the open deletion confirmation before trying again."));
  core::Json profile = ok("load_agent_profile", request);
  // Renames Ada while her dialog is open. The user is confirming the deletion of a profile that no
  // longer looks as shown, so the yes below must end in a conflict.
  ok("update_agent_profile", core::Json{{"supportedSchemaVersion", 1},
                                        {"agentId", ada},
                                        {"name", "Ada L"},
                                        {"engine", "codex"},
                                        {"brief", "Books"},
                                        {"defaultPlan", false},
                                        {"defaultProviderOptions", core::Json::array()},
                                        {"reflectionMode", "ask"},
                                        {"allowAgentScheduling", true},
                                        {"allowAgentMessaging", true},
                                        {"confirmedByBuilder", true}});
  dialogs_.answer(true);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get().error(),
            failure("agent_profile_conflict",
                    "This agent changed while the confirmation was open. Review it and try again."));
  // Both agents are still there: the conflict deleted nothing, and the busy request did not touch
  // Bo.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), 2);

  // Confirmed: the row, the queue row and the home go.
  auto confirmed = start("delete_agent_profile", request);
  // That a dialog opens at all shows that the conflicting attempt gave up its hold on the
  // confirmation.
  dialogs_.wait_open();
  dialogs_.answer(true);
  ASSERT_EQ(confirmed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(*confirmed.get(),
            (core::Json{{"schemaVersion", 1}, {"agentId", ada}, {"deleted", true}, {"cleanupPending", false}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), 1);
  // The queue row covers the time between the commit and the removal of the folder. An empty queue
  // and cleanupPending false together say that nothing is left for the next start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_agent_home_deletions"), 0);
  EXPECT_FALSE(fs::exists(home_of(ada)));
  EXPECT_EQ(call("load_agent_mind", request).error(), failure("invalid_request", "The agent no longer exists."));

  // A dialog that ends without an answer.
  auto dropped = start("delete_agent_profile", core::Json{{"supportedSchemaVersion", 1}, {"agentId", bo}});
  dialogs_.wait_open();
  dialogs_.abandon();
  ASSERT_EQ(dropped.wait_for(60s), std::future_status::ready);
  // An unanswered dialog must still produce a reply; otherwise the window would wait forever.
  EXPECT_EQ(dropped.get().error(),
            failure("confirmation_failed", "Velmora could not complete the deletion confirmation."));
}

// Turns the end of a named task into something a test thread can wait for. The task set and the
// promise are taken by reference and must outlive the coroutine, while the name is a copy that
// lives in its frame.
boost::asio::awaitable<void> join_then(const core::NamedTaskSet& tasks, std::string name, std::promise<void>& done) {
  co_await tasks.join(name);
  done.set_value();
}

// Deletions cut short after their commit are finished by the next start.
TEST(AgentHomeReconcile, InterruptedDeletionsFinishAtTheNextOpen) {
  vz::testing::TempDir dir;
  // The folder must exist before fs::canonical is called on it below, since that function fails on
  // a missing path.
  fs::create_directories(dir / "data");
  const core::Uuid homeless = core::Uuid::v4();  // its home was already removed
  const core::Uuid housed = core::Uuid::v4();    // crashed before its home went
  {
    // This first state opens the database to create it and add the queue rows. No services are
    // published on it, so no start-up task can consume the rows early.
    AppState state;
    auto database = persistence::PersistenceService::open(dir / "velmora-zenth.sqlite3", state.blocking_pool());
    ASSERT_TRUE(database.has_value());
    auto guard = database->database().lock();
    for (const core::Uuid& id : {homeless, housed}) {
      vz::persistence::testing::exec(**guard,
                                     "INSERT INTO pending_agent_home_deletions VALUES ('" + id.to_string() + "', 5)");
    }
    state.stop_runtime();
  }
  // The path is built by hand because no services exist yet to ask for it.
  const fs::path agents = fs::canonical(dir / "data") / "Agents";
  // The nested folders make sure the clean-up removes a whole tree and not just an empty folder.
  fs::create_directories(agents / vz::agents::AgentMindDisk::home_name(housed) / "skills" / "s");
  std::ofstream(agents / vz::agents::AgentMindDisk::home_name(housed) / "MEMORY.md") << "kept too long";

  AppState state;
  auto database = persistence::PersistenceService::open(dir / "velmora-zenth.sqlite3", state.blocking_pool());
  ASSERT_TRUE(database.has_value());
  // Publishing the services sets off the start-up task, so the rows and the leftover home must be
  // in place before this line.
  auto services = testing::publish_test_services(state, std::move(*database), dir.path());
  ASSERT_NE(services, nullptr);
  // The start-up task runs by itself; wait (bounded) for its end.
  std::promise<void> reconciled;
  auto waiter = state.runtime().spawn(join_then(services->agents->tasks, "agents.home_reconcile", reconciled),
                                      {.name = "test.reconcile_wait", .on_failure = {}});
  ASSERT_EQ(reconciled.get_future().wait_for(60s), std::future_status::ready);
  // Both rows must be gone. The homeless id has no folder to remove, so a missing home has to
  // count as finished, or its row would stay queued at every start.
  EXPECT_TRUE(persistence::pending_agent_home_deletions(services->persistence.database())->empty());
  EXPECT_FALSE(fs::exists(agents / vz::agents::AgentMindDisk::home_name(housed)));
  state.stop_runtime();
}

// A deletion cut short before its attachment sweep leaves staged snapshots
// of the Agent's chats behind; the start-up sweep removes them once no chat
// names them, so they need no queue of their own.
TEST_F(AgentMindCommands, StagedAttachmentsOfADeletedAgentGoWithTheStartUpSweep) {
  const std::string agent = create_agent("Ada");
  const core::Uuid thread = core::Uuid::v4();
  {
    // The block ends the database lock before the test waits for the sweep, which could otherwise
    // be held up by it.
    auto guard = services_->persistence.database().lock();
    vz::persistence::testing::exec(
        **guard, "INSERT INTO chat_threads VALUES ('" + thread.to_string() + "', '" + agent + "', 1, X'7B7D')");
  }
  // The chat module's own store sweeps the same folder as the program
  // starts, and would take a snapshot half made by this one for damaged.
  std::promise<void> swept;
  auto waiter = state_.runtime().spawn(join_then(services_->chat->tasks, "chat_attachments.sweep", swept),
                                       {.name = "test.sweep_wait", .on_failure = {}});
  // From here on the test's own store is the one at work in the folder.
  ASSERT_EQ(swept.get_future().wait_for(60s), std::future_status::ready);
  // Time on this clock moves when the test advances it, so the age of the staged file is under the
  // test's control.
  auto clock = std::make_shared<core::ManualClock>();
  chat::ChatAttachmentStore store({.app_data = services_->folders.app_data,
                                   .clock = clock,
                                   .dropped = std::make_shared<chat::NativeFileDrop>(clock)});
  ASSERT_TRUE(store.stage_blob("owner", thread, "note.txt", "text/plain", "aGVsbG8=").has_value());
  // Proves that there is something to sweep; without it the final count of zero could pass on an
  // empty store.
  ASSERT_EQ(store.counts().entries, 1u);
  // The crash: the Agent and its chats are gone, the sweep never ran.
  auto profile = persistence::load_agent_profile(services_->persistence.database(), *core::Uuid::parse(agent));
  ASSERT_TRUE(profile && *profile);
  // Calls the store directly and not the delete command, so the rows go while the staged
  // attachment stays behind.
  ASSERT_EQ(*persistence::delete_agent_if_unchanged(services_->persistence.database(), **profile, *clock),
            persistence::AgentDeletion::Deleted);
  // Ages the staged snapshot by two hours without a real wait.
  clock->advance(std::chrono::hours(2));
  // The mentions are read from the database after the delete, so the deleted agent's chat no
  // longer vouches for the snapshot. Gathering them earlier would keep it alive.
  store.sweep_now(chat_commands::stored_chat_mentions(services_->persistence), std::nullopt);
  EXPECT_EQ(store.counts().entries, 0u);
}

}  // namespace
}  // namespace vz::app::agent_mind_command_tests
