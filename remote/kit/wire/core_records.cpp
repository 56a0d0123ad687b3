/*
 * Describes the records of the phone's snapshot once each, as constexpr tables tying JSON keys to
 * struct members, and derives the public functions from them. Small tables are built first and
 * nested in larger ones: usage and chat items go into threads, and threads with the other lists
 * into the snapshot. Writing runs from a struct through its table to Json, and for a whole
 * snapshot on to compact text. Usage, chat items and several enum names can also be read back,
 * with a path that tells errors where they occurred.
 */
#include "remote/kit/wire/core_records.hpp"

#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_sink.hpp"

namespace vz::remote::kit::wire {
namespace {

namespace codec = core::codec;
using core::Json;
using core::JsonError;

// Shared by the records below: members unknown to a table are skipped when reading, and an unset
// optional is left out of the output instead of being written as null.
constexpr codec::Policy kWritten{.unknown = core::UnknownMembers::Ignore, .empty_optional = codec::EmptyOptional::Omit};

// Each enumeration takes its spelling from a name table, so a new enumerator needs its name there
// before it can travel as JSON.
constexpr auto kRunMode = codec::enumeration<RemoteRunMode>(kRemoteRunModeNames);
constexpr auto kThreadStatus = codec::enumeration<RemoteThreadStatus>(kRemoteThreadStatusNames);
constexpr auto kItemKind = codec::enumeration<RemoteChatItemKind>(kRemoteChatItemKindNames);
constexpr auto kRisk = codec::enumeration<RemoteApprovalRisk>(kRemoteApprovalRiskNames);
// Not used by the records below; it serves read_approval_decision. The approval.decide command
// reads its decision with a stricter codec of its own.
constexpr auto kDecision = codec::enumeration<RemoteApprovalDecision>(kRemoteApprovalDecisionNames);
constexpr auto kPaneKind = codec::enumeration<RemotePaneKind>(kRemotePaneKindNames);
constexpr auto kActivity = codec::enumeration<RemoteSessionActivity>(kRemoteSessionActivityNames);
// A custom codec because the reader has to go through read_chat_item_status, which refuses
// non-strings. The writer indexes the name table by enumerator value, so table and enum must keep
// the same order.
constexpr auto kItemStatus = codec::custom<ChatItemStatus>(
    [](const Json& value, const std::string& path) { return read_chat_item_status(value, path); },
    [](ChatItemStatus status) { return Json(std::string(kChatItemStatusNames[std::size_t(status)])); });

// Defined ahead of kThread, which nests it; these constants must be declared before the tables
// that use them.
constexpr auto kUsage = codec::record<RemoteUsage>(
    "struct RemoteUsage", kWritten, codec::field("inputTokens", &RemoteUsage::input_tokens),
    codec::field("outputTokens", &RemoteUsage::output_tokens),
    codec::field("costMicroUsd", &RemoteUsage::cost_micro_usd));

// The order of the fields here is the order of the members in the output. A struct member without
// a field line is silently left out of the JSON, so extend both together; the same holds for the
// other records.
constexpr auto kChatItem = codec::record<RemoteChatItem>(
    "struct RemoteChatItem", kWritten, codec::field("id", &RemoteChatItem::id),
    codec::field("kind", &RemoteChatItem::kind, kItemKind), codec::field("text", &RemoteChatItem::text),
    codec::field("title", &RemoteChatItem::title), codec::field("detail", &RemoteChatItem::detail),
    codec::field("toolName", &RemoteChatItem::tool_name),
    codec::field("status", &RemoteChatItem::status, kItemStatus),
    codec::field("streaming", &RemoteChatItem::streaming), codec::field("exitCode", &RemoteChatItem::exit_code),
    codec::field("createdAt", &RemoteChatItem::created_at));

// Has no reader in this file: agents are only written here, as are threads, approvals, panes,
// routines and workspaces.
constexpr auto kAgent = codec::record<RemoteAgent>(
    "struct RemoteAgent", kWritten, codec::field("id", &RemoteAgent::id), codec::field("name", &RemoteAgent::name),
    codec::field("role", &RemoteAgent::role), codec::field("provider", &RemoteAgent::provider),
    codec::field("model", &RemoteAgent::model), codec::field("avatar", &RemoteAgent::avatar),
    codec::field("activity", &RemoteAgent::activity, kActivity),
    codec::field("runningThreads", &RemoteAgent::running_threads),
    codec::field("workspaceID", &RemoteAgent::workspace_id),
    codec::field("instructions", &RemoteAgent::instructions), codec::field("enabled", &RemoteAgent::enabled),
    codec::field("skills", &RemoteAgent::skills), codec::field("memory", &RemoteAgent::memory));

// Nests whole chat items, so a thread's text grows with its conversation. `itemCount` is written
// from its own member and not computed from `items`, so whoever fills the struct must set both.
constexpr auto kThread = codec::record<RemoteThread>(
    "struct RemoteThread", kWritten, codec::field("id", &RemoteThread::id),
    codec::field("agentID", &RemoteThread::agent_id), codec::field("workspaceID", &RemoteThread::workspace_id),
    codec::field("source", &RemoteThread::source), codec::field("provider", &RemoteThread::provider),
    codec::field("mode", &RemoteThread::mode, kRunMode), codec::field("model", &RemoteThread::model),
    codec::field("title", &RemoteThread::title), codec::field("status", &RemoteThread::status, kThreadStatus),
    codec::field("usage", &RemoteThread::usage, kUsage), codec::field("routineID", &RemoteThread::routine_id),
    codec::field("items", &RemoteThread::items, codec::array_of(kChatItem)),
    codec::field("itemCount", &RemoteThread::item_count), codec::field("createdAt", &RemoteThread::created_at),
    codec::field("updatedAt", &RemoteThread::updated_at));

// Carries the `nonce` along with the approval's id and threadID; an approval.decide command has
// fields of the same three kinds.
constexpr auto kApproval = codec::record<RemoteApproval>(
    "struct RemoteApproval", kWritten, codec::field("id", &RemoteApproval::id),
    codec::field("threadID", &RemoteApproval::thread_id), codec::field("toolName", &RemoteApproval::tool_name),
    codec::field("title", &RemoteApproval::title), codec::field("detail", &RemoteApproval::detail),
    codec::field("risk", &RemoteApproval::risk, kRisk), codec::field("impact", &RemoteApproval::impact),
    codec::field("nonce", &RemoteApproval::nonce), codec::field("openedAt", &RemoteApproval::opened_at),
    codec::field("expiresAt", &RemoteApproval::expires_at));

// `activity` uses the same name table as an agent's activity, so a change to those names reaches
// both records.
constexpr auto kPane = codec::record<RemotePane>(
    "struct RemotePane", kWritten, codec::field("id", &RemotePane::id), codec::field("ref", &RemotePane::ref),
    codec::field("workspaceID", &RemotePane::workspace_id), codec::field("tabID", &RemotePane::tab_id),
    codec::field("threadID", &RemotePane::thread_id), codec::field("kind", &RemotePane::kind, kPaneKind),
    codec::field("agent", &RemotePane::agent), codec::field("title", &RemotePane::title),
    codec::field("activity", &RemotePane::activity, kActivity), codec::field("exitCode", &RemotePane::exit_code));

// `cadence` has no enum codec, unlike the mode and status of a thread, so this table attaches no
// name list to it.
constexpr auto kRoutine = codec::record<RemoteRoutine>(
    "struct RemoteRoutine", kWritten, codec::field("id", &RemoteRoutine::id),
    codec::field("agentID", &RemoteRoutine::agent_id), codec::field("name", &RemoteRoutine::name),
    codec::field("prompt", &RemoteRoutine::prompt), codec::field("cadence", &RemoteRoutine::cadence),
    codec::field("enabled", &RemoteRoutine::enabled), codec::field("nextRunAt", &RemoteRoutine::next_run_at),
    codec::field("lastRunAt", &RemoteRoutine::last_run_at),
    codec::field("lastThreadID", &RemoteRoutine::last_thread_id));

// `kind` is written directly here, while the pane's member of the same name goes through
// kPaneKind; the two do not share a set of names.
constexpr auto kWorkspace = codec::record<RemoteWorkspace>(
    "struct RemoteWorkspace", kWritten, codec::field("id", &RemoteWorkspace::id),
    codec::field("name", &RemoteWorkspace::name), codec::field("path", &RemoteWorkspace::path),
    codec::field("kind", &RemoteWorkspace::kind), codec::field("available", &RemoteWorkspace::available),
    codec::field("isWorktree", &RemoteWorkspace::is_worktree), codec::field("branch", &RemoteWorkspace::branch));

// Comes last because it nests the tables above through array_of. A change to any of those records
// therefore changes the snapshot text as well.
constexpr auto kSnapshot = codec::record<Snapshot>(
    "struct Snapshot", kWritten, codec::field("macName", &Snapshot::mac_name),
    codec::field("appVersion", &Snapshot::app_version),
    codec::field("agents", &Snapshot::agents, codec::array_of(kAgent)),
    codec::field("threads", &Snapshot::threads, codec::array_of(kThread)),
    codec::field("approvals", &Snapshot::approvals, codec::array_of(kApproval)),
    codec::field("routines", &Snapshot::routines, codec::array_of(kRoutine)),
    codec::field("panes", &Snapshot::panes, codec::array_of(kPane)),
    codec::field("generatedAt", &Snapshot::generated_at),
    codec::field("workspaces", &Snapshot::workspaces, codec::array_of(kWorkspace)),
    codec::field("capabilities", &Snapshot::capabilities),
    codec::field("approvalsArmedUntil", &Snapshot::approvals_armed_until));

}  // namespace

Json to_json(const RemoteUsage& usage) { return kUsage.write(usage); }
Json to_json(const RemoteChatItem& item) { return kChatItem.write(item); }
Json to_json(const RemoteAgent& agent) { return kAgent.write(agent); }
Json to_json(const RemoteThread& thread) { return kThread.write(thread); }
Json to_json(const RemoteApproval& approval) { return kApproval.write(approval); }
Json to_json(const RemotePane& pane) { return kPane.write(pane); }
Json to_json(const RemoteRoutine& routine) { return kRoutine.write(routine); }
Json to_json(const RemoteWorkspace& workspace) { return kWorkspace.write(workspace); }
// Builds the complete Json tree, nested lists included. Callers that want text can use
// snapshot_text instead.
Json to_json(const Snapshot& snapshot) { return kSnapshot.write(snapshot); }

std::string snapshot_text(const Snapshot& snapshot) {
  // The streaming writer gives write_json's bytes at a fraction of its time
  // on the long item texts.
  std::string text;
  // The sink writes into `text`, which therefore has to be declared first and outlive it.
  core::StringSink sink(text);
  // Only the last step streams: the tree is still built in full first, so tree and text are in
  // memory together for a moment.
  core::write_compact_json(to_json(snapshot), sink);
  return text;
}

// `path` is the position of the value in the larger document; it goes into the error, so a nested
// caller should pass its own position.
std::expected<RemoteUsage, JsonError> read_remote_usage(const Json& value, const std::string& path) {
  return kUsage.read(value, path);
}

// Reads `status` through read_chat_item_status by way of kItemStatus, so an item whose status is
// not a string fails as a whole.
std::expected<RemoteChatItem, JsonError> read_remote_chat_item(const Json& value, const std::string& path) {
  return kChatItem.read(value, path);
}

// This and the readers below expose single enum codecs, for callers that meet such a name outside
// the records described here.
std::expected<RemoteRunMode, JsonError> read_run_mode(const Json& value, const std::string& path) {
  return kRunMode.read(value, path);
}
std::expected<RemoteThreadStatus, JsonError> read_thread_status(const Json& value, const std::string& path) {
  return kThreadStatus.read(value, path);
}
std::expected<RemoteChatItemKind, JsonError> read_chat_item_kind(const Json& value, const std::string& path) {
  return kItemKind.read(value, path);
}
std::expected<RemoteApprovalRisk, JsonError> read_approval_risk(const Json& value, const std::string& path) {
  return kRisk.read(value, path);
}
// Follows the general enumeration codec, not the exact-string reader that approval.decide uses, so
// the two need not accept the same forms.
std::expected<RemoteApprovalDecision, JsonError> read_approval_decision(const Json& value, const std::string& path) {
  return kDecision.read(value, path);
}
std::expected<RemotePaneKind, JsonError> read_pane_kind(const Json& value, const std::string& path) {
  return kPaneKind.read(value, path);
}

// Used directly by callers and by kItemStatus inside each chat item, so both paths accept the same
// values.
std::expected<ChatItemStatus, JsonError> read_chat_item_status(const Json& value, const std::string& path) {
  // The chat domain model reads its status from the name alone.
  if (!value.is_string()) return std::unexpected(JsonError{path, "invalid type: expected an item status name"});
  return codec::enumeration<ChatItemStatus>(kChatItemStatusNames).read(value, path);
}

// Writes one bare member, such as "risk":"..." with the name filled in, without braces or a comma;
// the caller supplies those around it. It suits code that streams an approval by hand instead of
// building a Json tree, and the key must stay equal to the one in kApproval.
bool write_risk_member(RemoteApprovalRisk risk, core::JsonSink& sink) {
  // The && stops after a failed first write, so the name is not sent to a sink that refused the
  // key. False can also mean that the key was written and the name was not, so the output is then
  // incomplete.
  return sink.write(R"("risk":)") && core::write_json_string(name_of(risk), sink);
}

}  // namespace vz::remote::kit::wire
