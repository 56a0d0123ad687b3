// Run now and delete as the window calls them: the program's dispatcher
// over the services the setup step builds, on a real main database file,
// with the shell's dialogs played by the tests' scripted dialogs. The
// routine chats' Codex is a file that cannot be run, so a run now here ends
// as a run that could not start.

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "app/shell/command_bridge.hpp"
#include "app/test_support/routine_chat_services.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/log.hpp"
#include "persistence/legacy_import/legacy_routine_waits.hpp"
#include "persistence/persistence_test_support.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/routine_service.hpp"
#include "terminals/workspaces/workspaces_module.hpp"

namespace vz::app::routine_run_command_tests {
namespace {

using namespace std::chrono_literals;
using workspaces::testing::ConfirmAnswer;
using workspaces::testing::EndWithoutAnswer;
using workspaces::testing::KeepOpen;

// Tests compare this object whole with the error a command returns, so a changed word in the
// message fails them as surely as a changed code.
core::Json failure(std::string_view code, std::string_view message) {
  return core::Json{{"code", std::string(code)}, {"message", std::string(message)}};
}

const std::string kNil = "00000000-0000-0000-0000-000000000000";
const core::Json kInvalid = failure("invalid_request", "The routine request is invalid.");
const core::Json kConflict = failure("routine_conflict", "These routines changed. Reload them before trying again.");
const core::Json kBusyDialog =
    failure("confirmation_busy", "Finish the open deletion confirmation before trying again.");

// Every test starts with one Agent and its one routine, whose ids are kept in agent_ and routine_.
// The request builders read those ids and fetch the current revision, so a test changes just the
// field it is about.
class RoutineRunCommands : public workspaces::testing::WorkspaceCommandFixture {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    const std::filesystem::path program = dir_.write("bin/codex", "#!/bin/sh\nexit 3\n");
    // Read and write without execute: starting the engine fails at launch, and the script's own
    // exit code 3 never comes into play.
    std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    services_ = app::testing::publish_routine_chat_services(state_, std::move(*database), dir_.path(), program);
    ASSERT_TRUE(services_);
    home_ = services_->folders.home;
    // The desk keeps a plain pointer to the fixture's dialogs, so a command's confirmation is
    // answered by whatever the test last gave confirm_with.
    services_->workspaces->workspace_desk->dialogs = &dialogs_;
    // Installed before the first command, so that log_ holds the lines of the whole test. The sink
    // captures the fixture, which is why TearDown takes it out again.
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    agent_ = ok("create_agent", {{"supportedSchemaVersion", 1},
                                 {"name", "Ada"},
                                 {"engine", "codex"},
                                 {"purpose", ""},
                                 {"confirmedByBuilder", true}})["id"];
    create_digest();
  }
  // The routine "Digest" of the Agent, hourly.
  void create_digest() {
    const core::Json created = ok("create_routine", {{"supportedSchemaVersion", 1},
                                                     {"agentId", agent_},
                                                     {"expectedRevision", revision()},
                                                     {"draft",
                                                      {{"name", "Digest"},
                                                       {"prompt", "Sum up the inbox."},
                                                       {"cadence", {{"kind", "interval"}, {"seconds", 3'600}}}}}});
    // The first entry is the new routine because the Agent has no other when this runs: in SetUp,
    // and again after a confirmed deletion.
    routine_ = created["routines"][0]["id"];
  }
  void TearDown() override {
    // The sink goes first, so lines logged while the runtime stops no longer reach this fixture.
    core::set_log_sink({});
    // SetUp can end early at a failed assertion, before there are any services.
    if (services_) state_.stop_runtime();
  }

  // The reply as the page reads it.
  static shell::CommandReply read(shell::CommandReply reply) {
    // An error passes through as it is. A success is encoded and parsed again, so the tests check
    // the JSON that survives the bridge and not the value the command built.
    if (!reply) return reply;
    return core::Json::parse(shell::encode_bridge_reply(reply))["ok"];
  }
  // A refusal is recorded as a test failure but does not end the test: the caller goes on with a
  // default Json.
  core::Json ok(std::string command, core::Json fields) {
    auto reply = read(call(std::move(command), request(std::move(fields))));
    EXPECT_TRUE(reply.has_value()) << reply.error().dump();
    return reply.value_or(core::Json());
  }
  // Asks the program each time, since an edit to the Agent's routines makes an earlier revision
  // stale. The result is empty if the Agent is not listed.
  std::string revision() {
    const core::Json listed = ok("list_routines", {{"supportedSchemaVersion", 1}});
    for (const core::Json& entry : listed["agentRevisions"]) {
      if (entry["agentId"] == agent_) return entry["revision"];
    }
    return {};
  }
  // Without an argument the request carries the current revision. A test passes one to send a
  // stale value or to reuse one it read earlier.
  core::Json delete_request(std::string revision = {}) {
    return {{"supportedSchemaVersion", 1},
            {"agentId", agent_},
            {"routineId", routine_},
            {"expectedRevision", revision.empty() ? this->revision() : revision}};
  }
  // A run names the same Agent, routine and revision as a deletion. The request id is what lets a
  // retry be matched with its first run.
  core::Json run_request(std::string request_id) {
    core::Json fields = delete_request();
    fields["requestId"] = std::move(request_id);
    return fields;
  }
  // Returns while the command is still running, so the test can act while the deletion waits for
  // its dialog.
  std::future<shell::CommandReply> start_delete(core::Json fields) {
    return start("delete_routine", request(std::move(fields)));
  }
  // The payloads of all routines as one text, empty when the table is. Comparing it before and
  // after a command shows whether anything was written.
  std::string rows() {
    auto guard = services_->persistence.database().lock();
    return persistence::testing::text_scalar(
        **guard, "SELECT COALESCE(group_concat(CAST(payload AS TEXT), char(10)), '') FROM agent_routines");
  }
  // A missing document reads as "none", which keeps it apart from one that was stored.
  std::string wait_document() {
    auto guard = services_->persistence.database().lock();
    return persistence::testing::text_scalar(
        **guard, "SELECT COALESCE((SELECT document_json FROM documents WHERE key = '" +
                     persistence::legacy_routine_waits::document_key(*core::Uuid::parse(routine_)) + "'), 'none')");
  }
  // Looks for the event's name anywhere in the lines captured since SetUp.
  bool logged(std::string_view event) {
    std::lock_guard lock(log_mutex_);
    for (const std::string& line : log_) {
      if (line.find(event) != std::string::npos) return true;
    }
    return false;
  }

  std::string agent_;
  std::string routine_;
  // Taken by the sink and by logged(), so a line logged on another thread cannot change log_
  // during a search.
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// Each case spoils one field of an otherwise valid request, so the answer shows which check
// refused it. None may change a row or open a dialog.
TEST_F(RoutineRunCommands, RefusalsComeBeforeAnythingIsRead) {
  std::string upper = revision();
  // The cast matters because toupper is undefined for a negative char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto with = [](core::Json fields, const char* key, core::Json value) {
    fields[key] = std::move(value);
    return fields;
  };
  // The run cases share this id, nil aside, and each still expects its own refusal: a refused
  // request must not answer for the next one.
  const std::string used = core::Uuid::v4().to_string();
  const struct {
    const char* what;
    const char* command;
    core::Json fields;
    core::Json answer;
  } cases[] = {
      {"a newer schema", "run_routine_now", with(run_request(used), "supportedSchemaVersion", 2),
       failure("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"an upper-case revision", "run_routine_now", with(run_request(used), "expectedRevision", upper), kInvalid},
      {"a nil Agent", "run_routine_now", with(run_request(used), "agentId", kNil), kInvalid},
      {"a nil routine", "delete_routine", with(delete_request(), "routineId", kNil), kInvalid},
      {"a nil request id", "run_routine_now", run_request(kNil),
       failure("invalid_request", "The routine run request is invalid.")},
      {"a stale revision", "delete_routine", delete_request(std::string(64, 'a')), kConflict},
      {"no such routine to delete", "delete_routine", with(delete_request(), "routineId", core::Uuid::v4().to_string()),
       failure("routine_not_found", "That routine no longer exists.")},
      {"a routine that is not the Agent's", "run_routine_now",
       with(run_request(used), "routineId", core::Uuid::v4().to_string()),
       failure("routine_not_found", "That routine no longer exists.")},
      {"an Agent that is gone", "run_routine_now", with(run_request(used), "agentId", core::Uuid::v4().to_string()),
       failure("invalid_request", "The agent no longer exists.")},
  };
  const std::string before = rows();
  for (const auto& c : cases) {
    EXPECT_EQ(read(call(c.command, request(c.fields))), shell::CommandReply(std::unexpected(c.answer))) << c.what;
  }
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(dialogs_.confirmations().empty());
}

// The program's engine cannot start here: the run is recorded failed and a
// retry answers from its receipt.
TEST_F(RoutineRunCommands, RunNowAnswersItsRunAndARetryReplaysIt) {
  // Built once and sent twice, so the retry repeats both the request id and the expected revision.
  const core::Json fields = run_request(core::Uuid::v4().to_string());
  const core::Json first = ok("run_routine_now", fields);
  EXPECT_EQ(first["started"], false);
  EXPECT_EQ(first["replayed"], false);
  // No run came about, so there is no run id, yet the reply names a thread and the replay below
  // must name the same one.
  EXPECT_TRUE(first["runId"].is_null());
  EXPECT_EQ(first["snapshot"]["routines"][0]["lastError"], "The routine could not start.");
  EXPECT_TRUE(logged("routine.run_now"));
  const core::Json again = ok("run_routine_now", fields);
  EXPECT_EQ(again["replayed"], true);
  EXPECT_EQ(again["threadId"], first["threadId"]);
}

// Cancelling is a successful reply with "deleted" false, not an error, and its snapshot still
// lists the routine.
TEST_F(RoutineRunCommands, ACancelledDeletionWritesNothing) {
  dialogs_.confirm_with(false);
  const std::string before = rows();
  const core::Json answer = ok("delete_routine", delete_request());
  EXPECT_EQ(answer["deleted"], false);
  EXPECT_EQ(answer["snapshot"]["routines"].size(), 1u);
  EXPECT_EQ(rows(), before);
  // The deletion's wait document must not be written ahead of the user's answer.
  EXPECT_EQ(wait_document(), "none");
  EXPECT_FALSE(logged("routine.deleted"));
  ASSERT_EQ(dialogs_.confirmations().size(), 1u);
  const shell::ConfirmRequest shown = dialogs_.confirmations()[0];
  EXPECT_EQ(shown.kind, platform::MessageKind::Warning);
  EXPECT_EQ(shown.title, "Delete \"Digest\"?");
  EXPECT_EQ(shown.text, "The job stops firing. Transcripts it already wrote stay on the agent's page.");
  EXPECT_EQ(shown.confirm_label, "Delete");
  EXPECT_EQ(shown.cancel_label, "Cancel");
}

// Deleted with or without a wait document before: the document is the
// builder's afterwards.
TEST_F(RoutineRunCommands, AConfirmedDeletionRemovesTheRoutineAndOwnsItsWait) {
  // Compared as stored text, so the order of the keys and the explicit nulls count too.
  const std::string kOwned = R"({"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null})";
  for (const bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "with a wait" : "without a wait");
    if (waited) {
      // The first round deleted the routine. The new one has its own id, and so its own document
      // key.
      create_digest();
      namespace waits = persistence::legacy_routine_waits;
      const core::Uuid id = *core::Uuid::parse(routine_);
      // The lock is held to the end of this block and released before the deletion below, which
      // needs the same database.
      auto guard = services_->persistence.database().lock();
      ASSERT_TRUE(
          waits::write(**guard, id,
                       waits::Document{.state = waits::WaitState::Waiting,
                                       .wait = waits::LegacyRoutineWait{id, *core::Uuid::parse(agent_),
                                                                        waits::WaitProvider::Codex, core::Uuid::v4()},
                                       .digest = std::nullopt})
              .has_value());
    }
    dialogs_.confirm_with(true);
    const core::Json answer = ok("delete_routine", delete_request());
    EXPECT_EQ(answer["deleted"], true);
    EXPECT_TRUE(answer["snapshot"]["routines"].empty());
    EXPECT_EQ(rows(), "");
    EXPECT_EQ(wait_document(), kOwned);
    EXPECT_TRUE(logged("routine.deleted"));
  }
}

// While one deletion dialog is open (of a routine or of an Agent) a second
// deletion is refused at once; an edit made meanwhile makes the confirmed
// deletion a conflict, and the routine stays.
TEST_F(RoutineRunCommands, OneDeletionDialogAtATimeAndEditsMeanwhileWin) {
  dialogs_.confirm_with(KeepOpen{});
  // The deletions and the edit all use this one revision. The edit is accepted and moves it on,
  // which leaves the open deletion stale.
  const std::string seen = revision();
  auto pending = start_delete(delete_request(seen));
  // The second deletion must arrive while the first holds the gate; sent earlier, it could be the
  // one to open the dialog.
  ASSERT_TRUE(dialogs_.wait_until_open());
  EXPECT_EQ(read(call("delete_routine", request(delete_request(seen)))),
            shell::CommandReply(std::unexpected(kBusyDialog)));
  EXPECT_EQ(read(call("delete_agent_profile", request({{"supportedSchemaVersion", 1}, {"agentId", agent_}}))),
            shell::CommandReply(std::unexpected(kBusyDialog)));
  // The open dialog holds up deletions but not edits, so this has to succeed.
  ok("set_routine_enabled", {{"supportedSchemaVersion", 1},
                             {"agentId", agent_},
                             {"routineId", routine_},
                             {"enabled", false},
                             {"expectedRevision", seen}});
  // Read after the edit, so the last comparison shows that the edited routine was kept.
  const std::string edited = rows();
  dialogs_.answer_open_confirmation(true);
  // get() would wait without limit for a deletion that never ends, so the test stops here instead.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(read(pending.get()), shell::CommandReply(std::unexpected(kConflict)));
  EXPECT_EQ(rows(), edited);
  EXPECT_FALSE(logged("routine.deleted"));
}

TEST_F(RoutineRunCommands, ADialogThatCannotAnswerFailsTheDeletion) {
  // The dialog closes with neither yes nor no. That is reported as an error, unlike a cancel.
  dialogs_.confirm_with(EndWithoutAnswer{});
  const std::string before = rows();
  EXPECT_EQ(read(call("delete_routine", request(delete_request()))),
            shell::CommandReply(std::unexpected(
                failure("confirmation_failed", "Velmora could not complete the deletion confirmation."))));
  EXPECT_EQ(rows(), before);
  // The gate is free again.
  dialogs_.confirm_with(false);
  // Were the gate still held, this would be refused as busy and ok() would record a failure.
  EXPECT_EQ(ok("delete_routine", delete_request())["deleted"], false);
}

}  // namespace
}  // namespace vz::app::routine_run_command_tests
