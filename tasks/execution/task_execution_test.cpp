#include "tasks/execution/task_execution.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "tasks/execution/task_execution_snapshot.hpp"
#include "tasks/execution/task_execution_test_support.hpp"

namespace vz::tasks::execution {
namespace {

using testing::attempt_of;

constexpr std::string_view kNow = "2030-01-02T03:04:05.678Z";

core::Json parsed(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(core::Json());
}

std::expected<TaskExecution, core::JsonError> read_text(std::string_view text) {
  return read_task_execution(parsed(text), "$", kNow);
}

// The nine members without which a stored record cannot be read.
const std::string kRequired =
    R"("id":"9b2f4c1e-8d7a-4b6c-9e5f-1a2b3c4d5e6f","taskId":"ZTH-7","taskUuid":"task-uuid-text",)"
    R"("title":"Fix it","request":"Fix it\n\nNow","sourceWorkspace":"ws",)"
    R"("agentId":"6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b","receipt":"r-1","attempt":1)";

std::string record_with(std::string_view more) {
  return "{" + kRequired + (more.empty() ? "" : ",") + std::string(more) + "}";
}

TaskExecution created(const core::Clock& clock, std::optional<core::Uuid> reviewer = std::nullopt) {
  return TaskExecution::create({.id = *core::Uuid::parse("9b2f4c1e-8d7a-4b6c-9e5f-1a2b3c4d5e6f"),
                                .task_id = "ZTH-7",
                                .task_uuid = "task-uuid-text",
                                .title = "Fix it",
                                .request = "Fix it\n\nNow",
                                .source_workspace = "ws",
                                .agent_id = *core::Uuid::parse("6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b"),
                                .reviewer_id = reviewer,
                                .receipt = "r-1",
                                .attempt = 1},
                               clock);
}

TEST(TaskExecutionRecord, ANewRecordIsWrittenWhole) {
  core::ManualClock clock(1'714'555'800'123);
  EXPECT_EQ(to_text(created(clock)),
            R"({"id":"9b2f4c1e-8d7a-4b6c-9e5f-1a2b3c4d5e6f","taskId":"ZTH-7","taskUuid":"task-uuid-text",)"
            R"("title":"Fix it","request":"Fix it\n\nNow","sourceWorkspace":"ws",)"
            R"("agentId":"6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b","reviewerId":null,"receipt":"r-1","attempt":1,)"
            R"("revision":0,"newProject":false,"repositoryRoot":null,"baseCommit":null,"workspaceOwnerId":null,)"
            R"("initialTaskRevision":0,"state":"preparing","workspace":null,"branch":null,"threadId":null,)"
            R"("engineRunId":null,"implementationTaskId":null,"implementationTaskUuid":null,"reviewTaskId":null,)"
            R"("reviewTaskUuid":null,"reviewing":false,"implementationReply":"","summary":"",)"
            R"("projectionPending":false,"announced":false,"stopReceipts":[],)"
            R"("createdAt":"2024-05-01T09:30:00.123Z","updatedAt":"2024-05-01T09:30:00.123Z"})");
}

TEST(TaskExecutionRecord, TheValueFormHoldsTheSameMembersInNameOrder) {
  core::ManualClock clock;
  TaskExecution run = created(clock, core::Uuid::v4());
  run.state = TaskRunState::WaitingForInput;
  run.stop_receipts = {"a", "b"};
  run.branch = "zenth/task-x";
  const core::Json text = parsed(to_text(run));
  const core::Json value = to_value(run);

  ASSERT_EQ(value.size(), 33u);
  EXPECT_EQ(value.begin().key(), "agentId");
  EXPECT_EQ((--value.end()).key(), "workspaceOwnerId");
  std::string previous;
  for (auto member = value.begin(); member != value.end(); ++member) {
    EXPECT_LT(previous, member.key());
    previous = member.key();
    ASSERT_TRUE(text.contains(member.key())) << member.key();
    EXPECT_EQ(text.at(member.key()), member.value()) << member.key();
  }
}

TEST(TaskExecutionRecord, EveryMemberSurvivesItsTextForm) {
  TaskExecution run = attempt_of(12, TaskRunState::Validating);
  run.reviewer_id = core::Uuid::v4();
  run.attempt = 4'294'967'295u;
  run.revision = 18'446'744'073'709'551'615u;
  run.new_project = true;
  run.repository_root = "repo-workspace";
  run.base_commit = std::string(64, 'a');
  run.workspace_owner_id = core::Uuid::v4();
  run.initial_task_revision = 9;
  run.workspace = "task-workspace";
  run.branch = "zenth/task-1";
  run.thread_id = core::Uuid::v4();
  run.engine_run_id = core::Uuid::v4();
  run.implementation_task_id = "ZTH-13";
  run.implementation_task_uuid = "impl";
  run.review_task_id = "ZTH-14";
  run.review_task_uuid = "review";
  run.reviewing = true;
  run.implementation_reply = "Done\nPASS tests: ok";
  run.summary = "Résumé ✓ 𝄞";
  run.projection_pending = true;
  run.announced = true;
  run.stop_receipts = {"stop-1", "stop-2"};
  run.updated_at = "2024-05-02T00:00:00.000Z";
  run.engine_session = pty::RecordedSession{.leader = 2'147'483'647,
                                            .started = 18'446'744'073'709'551'615u,
                                            .boot_id = "6a1f0c2e-1d2b-4c3d-8e4f-5a6b7c8d9e0f"};
  EXPECT_EQ(read_text(to_text(run)), run);
}

// The engine's session is a process number: the stored text keeps it, the
// value the front end receives does not, and text written before it was
// kept (or with it null) reads as having none.
TEST(TaskExecutionRecord, TheEnginesSessionIsStoredOnly) {
  core::ManualClock clock;
  TaskExecution run = created(clock);
  run.engine_session = pty::RecordedSession{.leader = 4242, .started = 99, .boot_id = "boot"};
  const core::Json text = parsed(to_text(run));
  EXPECT_EQ(text.at("engineSession"), parsed(R"({"leader":4242,"started":99,"bootId":"boot"})"));
  EXPECT_FALSE(to_value(run).contains("engineSession"));

  for (const char* absent : {"", R"("engineSession":null)"}) {
    auto old = read_text(record_with(absent));
    ASSERT_TRUE(old.has_value()) << old.error().to_string();
    EXPECT_EQ(old->engine_session, std::nullopt);
  }
  EXPECT_FALSE(read_text(record_with(R"("engineSession":{"leader":"x","started":1,"bootId":"b"})")).has_value());
}

TEST(TaskExecutionRecord, AbsentMembersTakeTheirDefaults) {
  auto run = read_text(record_with(""));
  ASSERT_TRUE(run.has_value()) << run.error().to_string();
  EXPECT_EQ(run->state, TaskRunState::Preparing);
  EXPECT_EQ(run->summary, "");
  EXPECT_TRUE(run->stop_receipts.empty());
  EXPECT_EQ(run->revision, 0u);
  EXPECT_EQ(run->reviewer_id, std::nullopt);
  // Missing times are the moment of reading, and are then written.
  EXPECT_EQ(run->created_at, kNow);
  EXPECT_EQ(run->updated_at, kNow);
  EXPECT_NE(to_text(*run).find(R"("createdAt":"2030-01-02T03:04:05.678Z")"), std::string::npos);
}

TEST(TaskExecutionRecord, StrictReading) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  std::vector<Case> cases = {
      {"a state with a capital letter", record_with(R"("state":"Running")"), false},
      {"a state in object form", record_with(R"("state":{"running":null})"), false},
      {"an unknown state", record_with(R"("state":"paused")"), false},
      {"a state of its own name", record_with(R"("state":"waitingForInput")"), true},
      {"a negative attempt", R"({"attempt":-1,)" + kRequired.substr(0, kRequired.rfind(',')) + "}", false},
      {"an attempt past 32 bits", R"({"attempt":4294967296,)" + kRequired.substr(0, kRequired.rfind(',')) + "}", false},
      {"a fractional revision", record_with(R"("revision":1.5)"), false},
      {"the largest revision", record_with(R"("revision":18446744073709551615)"), true},
      {"null where no null is allowed", record_with(R"("summary":null)"), false},
      {"a null reviewer", record_with(R"("reviewerId":null)"), true},
      {"a reviewer that is no UUID", record_with(R"("reviewerId":"someone")"), false},
      {"a receipt list holding a number", record_with(R"("stopReceipts":["a",1])"), false},
      {"a flag as text", record_with(R"("newProject":"true")"), false},
      {"a time stamp as a number", record_with(R"("createdAt":0)"), false},
      {"an unknown member", record_with(R"("later":{"deep":[1,2]})"), true},
      {"not an object", "[" + kRequired.substr(0, 0) + "]", false},
  };
  for (std::string_view name :
       {"id", "taskId", "taskUuid", "title", "request", "sourceWorkspace", "agentId", "receipt", "attempt"}) {
    core::Json without = parsed(record_with(""));
    without.erase(std::string(name));
    cases.push_back({"without a required member", core::write_json(without), false});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(read_text(c.text).has_value(), c.readable) << c.what << ": " << c.text;
  }
}

TEST(TaskExecutionRecord, UnknownMembersAreGoneAfterTheNextWrite) {
  auto run = read_text(record_with(R"("later":{"deep":[1,2]},"summary":"kept")"));
  ASSERT_TRUE(run.has_value());
  const std::string written = to_text(*run);
  EXPECT_EQ(written.find("later"), std::string::npos);
  EXPECT_NE(written.find(R"("summary":"kept")"), std::string::npos);
}

// Command answers carry each run in its text form, events in its value
// form; the front end checks both with the snapshot's one description.
TEST(TaskExecutionSnapshotForms, AnswersAndEventsReadBackAsTheSameSnapshot) {
  const auto& description = describe(std::type_identity<TaskExecutionSnapshot>{});
  TaskExecutionSnapshot snapshot{
      .available = true, .runs = {attempt_of(1), attempt_of(2, TaskRunState::Failed)}, .last_error = std::nullopt};
  snapshot.runs[1].reviewer_id = core::Uuid::v4();
  snapshot.runs[1].stop_receipts = {"stop-1"};
  for (const std::optional<std::string>& last_error :
       {std::optional<std::string>(), std::optional<std::string>("The task board could not be read.")}) {
    snapshot.last_error = last_error;
    const core::Json answer = description.write(snapshot).value();
    EXPECT_EQ(answer.begin().key(), "schemaVersion");
    EXPECT_EQ(answer["runs"][1], parsed(to_text(snapshot.runs[1])));
    EXPECT_EQ(answer["runs"][1].begin().key(), "id");
    EXPECT_EQ(answer["lastError"], last_error ? core::Json(*last_error) : core::Json(nullptr));
    EXPECT_EQ(description.read(answer, "$"), snapshot);
    EXPECT_EQ(description.read(to_value(snapshot), "$"), snapshot);
  }
  core::Json newer = to_value(snapshot);
  newer["schemaVersion"] = 2;
  EXPECT_FALSE(description.read(newer, "$").has_value());
}

TEST(TaskRunStates, WireNamesAndGroups) {
  const std::vector<std::string_view> names = {"preparing",       "queued",          "running",    "validating",
                                               "waitingForInput", "cancelRequested", "succeeded",  "needsReview",
                                               "failed",          "cancelled",       "interrupted"};
  ASSERT_EQ(names.size(), kTaskRunStateCount);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto state = static_cast<TaskRunState>(i);
    EXPECT_EQ(wire_name(state), names[i]);
    EXPECT_EQ(task_run_state_from_wire(names[i]), state);
    EXPECT_EQ(is_active(state), i <= 5) << names[i];
    EXPECT_EQ(is_finished(state), i >= 6) << names[i];
  }
  for (std::string_view other : {"Preparing", "waitingforinput", "", "running "}) {
    EXPECT_EQ(task_run_state_from_wire(other), std::nullopt) << other;
  }
}

TEST(MergeRuns, HigherOrEqualRevisionsReplaceInPlaceAndNewRunsAppend) {
  TaskExecution first = attempt_of(1);
  TaskExecution second = attempt_of(2);
  second.revision = 4;
  TaskExecution stale = second;
  stale.revision = 3;
  stale.summary = "stale";
  TaskExecution equal = second;
  equal.summary = "equal";
  TaskExecution third = attempt_of(3);
  TaskExecution third_later = third;
  third_later.revision = 1;
  TaskExecution third_older = third;
  third_older.summary = "older";
  // More new attempts than are looked up one by one.
  std::vector<TaskExecution> many;
  for (int n = 10; n < 30; ++n) many.push_back(attempt_of(n));
  auto then = [](std::vector<TaskExecution> runs, const std::vector<TaskExecution>& more) {
    runs.insert(runs.end(), more.begin(), more.end());
    return runs;
  };

  struct Case {
    const char* what;
    std::vector<TaskExecution> existing;
    std::vector<TaskExecution> incoming;
    std::vector<TaskExecution> merged;
  };
  const std::vector<Case> cases = {
      {"a lower revision is dropped", {first, second}, {stale}, {first, second}},
      {"an equal revision replaces", {first, second}, {equal}, {first, equal}},
      {"the held position is kept", {first, second}, {third, equal}, {first, equal, third}},
      {"an empty list takes the incoming order", {}, {second, first}, {second, first}},
      {"a repeated new id keeps the later", {}, {third, third_later}, {third_later}},
      {"unless it has a lower revision", {}, {third_later, third_older}, {third_later}},
      {"nothing is removed", {first, second}, {}, {first, second}},
      {"the held list answered back with one more", {first, second}, {first, equal, third}, {first, equal, third}},
      {"a held id after the ids stop pairing", {first, second}, {first, third, equal}, {first, equal, third}},
      {"a stale held id after them", {first, second}, {third, stale}, {first, second, third}},
      {"a held id after many new ones", {first, second}, then(many, {equal}), then({first, equal}, many)},
      {"a repeated new id after many new ones",
       {first},
       then(many, {third, third_later}),
       then(then({first}, many), {third_later})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_runs(c.existing, c.incoming), c.merged) << c.what;
    EXPECT_EQ(merge_runs(std::vector(c.existing), c.incoming), c.merged) << c.what << ", into a given-up list";
    EXPECT_EQ(merge_runs(std::vector(c.existing), std::vector(c.incoming)), c.merged) << c.what << ", moved";
  }
}

TEST(TailCharacters, CutsOnlyBetweenCharacters) {
  const std::string text = "a\xC3\xA9z";  // a, e with acute (two bytes), z
  struct Case {
    std::string text;
    std::size_t limit;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {text, 2, "\xC3\xA9z"}, {text, 3, text}, {text, 5, text},
      {text, 0, ""},          {"", 3, ""},     {"\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", 1, "\xF0\x9D\x84\x9E"},
  };
  for (const Case& c : cases) EXPECT_EQ(tail_characters(c.text, c.limit), c.tail) << c.limit;
}

}  // namespace
}  // namespace vz::tasks::execution
