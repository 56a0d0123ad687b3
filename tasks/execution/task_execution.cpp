#include "tasks/execution/task_execution.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/timestamp.hpp"
#include "libs/core/try.hpp"

namespace vz::tasks::execution {
namespace {

namespace codec = core::codec;

constexpr std::array<std::string_view, kTaskRunStateCount> kStateNames = {
    "preparing", "queued",      "running", "validating", "waitingForInput", "cancelRequested",
    "succeeded", "needsReview", "failed",  "cancelled",  "interrupted",
};

// A run state is a plain JSON string; the object form that other enumerations
// of the project also accept would be a second spelling of stored data.
struct StateText {
  using value_type = TaskRunState;
  std::expected<TaskRunState, core::JsonError> read(const core::Json& value, const std::string& path) const {
    if (!value.is_string()) {
      return std::unexpected(core::JsonError{path, core::invalid_type_message(value, "a run state")});
    }
    if (auto state = task_run_state_from_wire(value.get_ref<const std::string&>())) return *state;
    return std::unexpected(core::JsonError{path, "unknown run state"});
  }
  core::Json write(TaskRunState state) const { return core::Json(std::string(wire_name(state))); }
};

using Run = TaskExecution;

// Unknown members are skipped and gone after the next write; members with a
// default may be absent but never null; the optional ones may be null.
constexpr auto kRecord =
    codec::record<Run>("struct TaskExecution", {.unknown = core::UnknownMembers::Ignore},  //
                       codec::field("id", &Run::id),                                       //
                       codec::field("taskId", &Run::task_id),                              //
                       codec::field("taskUuid", &Run::task_uuid),                          //
                       codec::field("title", &Run::title),                                 //
                       codec::field("request", &Run::request),                             //
                       codec::field("sourceWorkspace", &Run::source_workspace),            //
                       codec::field("agentId", &Run::agent_id),                            //
                       codec::field("reviewerId", &Run::reviewer_id),                      //
                       codec::field("receipt", &Run::receipt),                             //
                       codec::field("attempt", &Run::attempt),                             //
                       codec::field("revision", &Run::revision).defaulted(),               //
                       codec::field("newProject", &Run::new_project).defaulted(),          //
                       codec::field("repositoryRoot", &Run::repository_root),              //
                       codec::field("baseCommit", &Run::base_commit),                      //
                       codec::field("workspaceOwnerId", &Run::workspace_owner_id),         //
                       codec::field("initialTaskRevision", &Run::initial_task_revision).defaulted(),
                       codec::field("state", &Run::state, StateText{}).defaulted(),                  //
                       codec::field("workspace", &Run::workspace),                                   //
                       codec::field("branch", &Run::branch),                                         //
                       codec::field("threadId", &Run::thread_id),                                    //
                       codec::field("engineRunId", &Run::engine_run_id),                             //
                       codec::field("implementationTaskId", &Run::implementation_task_id),           //
                       codec::field("implementationTaskUuid", &Run::implementation_task_uuid),       //
                       codec::field("reviewTaskId", &Run::review_task_id),                           //
                       codec::field("reviewTaskUuid", &Run::review_task_uuid),                       //
                       codec::field("reviewing", &Run::reviewing).defaulted(),                       //
                       codec::field("implementationReply", &Run::implementation_reply).defaulted(),  //
                       codec::field("summary", &Run::summary).defaulted(),                           //
                       codec::field("projectionPending", &Run::projection_pending).defaulted(),      //
                       codec::field("announced", &Run::announced).defaulted(),                       //
                       codec::field("stopReceipts", &Run::stop_receipts).defaulted(),                //
                       codec::field("createdAt", &Run::created_at).defaulted(),                      //
                       codec::field("updatedAt", &Run::updated_at).defaulted());

// Kept in the stored text only: a process number is nothing the front end
// has any use for.
constexpr auto kSessionRecord = codec::record<pty::RecordedSession>(
    "struct RecordedSession", {.unknown = core::UnknownMembers::Ignore},
    codec::field("leader", &pty::RecordedSession::leader), codec::field("started", &pty::RecordedSession::started),
    codec::field("bootId", &pty::RecordedSession::boot_id));
constexpr std::string_view kEngineSession = "engineSession";

// What a stored text holds beside the record: the engine session, and
// whether the times are there at all (older texts lack them).
struct StoredExtras {
  std::optional<pty::RecordedSession> engine_session;
  bool created_at = false;
  bool updated_at = false;
};

// Present: the record has read the member already, as a text.
constexpr auto kPresent = codec::custom<bool>(
    [](const core::Json&, const std::string&) -> std::expected<bool, core::JsonError> { return true; },
    [](bool) { return core::Json(nullptr); });

constexpr auto kStoredExtras = codec::record<StoredExtras>(
    "struct TaskExecution", {.unknown = core::UnknownMembers::Ignore},
    codec::field(kEngineSession, &StoredExtras::engine_session, codec::nested(kSessionRecord)),
    codec::field("createdAt", &StoredExtras::created_at, kPresent).defaulted(),
    codec::field("updatedAt", &StoredExtras::updated_at, kPresent).defaulted());

}  // namespace

VZ_DESCRIBE(kRecord)

std::string_view wire_name(TaskRunState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<TaskRunState> task_run_state_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<TaskRunState>(i);
  }
  return std::nullopt;
}

TaskExecution TaskExecution::create(TaskExecutionStart start, const core::Clock& clock) {
  TaskExecution run;
  run.id = start.id;
  run.task_id = std::move(start.task_id);
  run.task_uuid = std::move(start.task_uuid);
  run.title = std::move(start.title);
  run.request = std::move(start.request);
  run.source_workspace = std::move(start.source_workspace);
  run.agent_id = start.agent_id;
  run.reviewer_id = start.reviewer_id;
  run.receipt = std::move(start.receipt);
  run.attempt = start.attempt;
  run.created_at = core::format_timestamp(clock.now_unix_ms());
  run.updated_at = run.created_at;
  return run;
}

std::string to_text(const TaskExecution& run) {
  core::Json value = kRecord.write(run);
  if (run.engine_session) value[std::string(kEngineSession)] = kSessionRecord.write(*run.engine_session);
  return core::write_json(value);
}

core::Json to_value(const TaskExecution& run) {
  core::Json ordered = kRecord.write(run);
  auto& members = ordered.get_ref<core::Json::object_t&>();
  std::vector<std::pair<std::string, core::Json>> sorted(std::make_move_iterator(members.begin()),
                                                         std::make_move_iterator(members.end()));
  std::ranges::sort(sorted, {}, &std::pair<std::string, core::Json>::first);
  core::Json value = core::Json::object();
  for (auto& [name, member] : sorted) value[name] = std::move(member);
  return value;
}

std::expected<TaskExecution, core::JsonError> read_task_execution(const core::Json& value, const std::string& path,
                                                                  std::string_view now) {
  TaskExecution run = VZ_TRY(kRecord.read(value, path));
  StoredExtras extras = VZ_TRY(kStoredExtras.read(value, path));
  run.engine_session = std::move(extras.engine_session);
  if (!extras.created_at) run.created_at = now;
  if (!extras.updated_at) run.updated_at = now;
  return run;
}

namespace {

// Puts an incoming record in the place of the held one unless it is older:
// moved in, or copied from a list that stays whole, where a copy is skipped
// when the held record equals it already, as comparing costs far less than
// copying.
template <typename Run>
void take(TaskExecution& held, Run& run) {
  if (run.revision < held.revision) return;
  if constexpr (!std::is_const_v<Run>) {
    held = std::move(run);
  } else if (run != held) {
    held = run;
  }
}

template <typename Run>
void append(std::vector<TaskExecution>& merged, Run& run) {
  if constexpr (std::is_const_v<Run>) {
    merged.push_back(run);
  } else {
    merged.push_back(std::move(run));
  }
}

// Up to this many records past the paired ones are looked up one by one;
// more get an index.
constexpr std::size_t kSearchedTail = 16;

// The held list answered back in the same order, perhaps with records
// appended, is the usual case: while the ids pair up by position no index
// is needed. (A held list holds each id once, as every merged list does.)
template <typename Incoming>
std::vector<TaskExecution> merge_into(std::vector<TaskExecution>&& existing, Incoming& incoming) {
  std::vector<TaskExecution> merged = std::move(existing);
  std::size_t paired = 0;
  for (; paired < merged.size() && paired < incoming.size() && merged[paired].id == incoming[paired].id; ++paired) {
    take(merged[paired], incoming[paired]);
  }
  const std::size_t tail = incoming.size() - paired;
  if (tail == 0) return merged;
  std::unordered_map<core::Uuid, std::size_t> at;
  if (tail > kSearchedTail) {
    at.reserve(merged.size() + tail);
    for (std::size_t i = 0; i < merged.size(); ++i) at.emplace(merged[i].id, i);
  }
  for (std::size_t i = paired; i < incoming.size(); ++i) {
    auto& run = incoming[i];
    const std::size_t place =
        tail > kSearchedTail
            ? at.emplace(run.id, merged.size()).first->second
            : static_cast<std::size_t>(std::ranges::find(merged, run.id, &TaskExecution::id) - merged.begin());
    if (place == merged.size()) {
      append(merged, run);
    } else {
      take(merged[place], run);
    }
  }
  return merged;
}

}  // namespace

std::vector<TaskExecution> merge_runs(const std::vector<TaskExecution>& existing,
                                      const std::vector<TaskExecution>& incoming) {
  return merge_into(std::vector<TaskExecution>(existing), incoming);
}

std::vector<TaskExecution> merge_runs(std::vector<TaskExecution>&& existing, std::vector<TaskExecution>&& incoming) {
  return merge_into(std::move(existing), incoming);
}

std::vector<TaskExecution> merge_runs(std::vector<TaskExecution>&& existing,
                                      const std::vector<TaskExecution>& incoming) {
  return merge_into(std::move(existing), incoming);
}

std::string tail_characters(std::string_view text, std::size_t limit) {
  const std::size_t count = core::scalar_count(text);
  if (count <= limit) return std::string(text);
  std::size_t offset = 0;
  for (std::size_t skipped = 0; skipped < count - limit; ++skipped) offset += core::decode_utf8(text, offset).length;
  return std::string(text.substr(offset));
}

}  // namespace vz::tasks::execution
