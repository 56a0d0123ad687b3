#pragma once

// What a paired phone sees of the desktop: the snapshot and the records
// that events and resource results carry one at a time, with the small
// enumerations they use.
//
// Every record is written as a JSON object with its members in table
// order, optional members left out when empty (never null). Two writers
// share one description: `to_json` gives the value tree from which the
// canonical writer makes sealed events, and `snapshot_text` the compact
// text the snapshot budget measures and the remote link fingerprints.
// Only the enumerations, RemoteChatItem and RemoteUsage are read back.
// Plain values; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"

namespace vz::core {
class JsonSink;
}

namespace vz::remote::kit::wire {

enum class RemoteRunMode : std::uint8_t { AcceptEdits, FullAccess, ReadOnly };
enum class RemoteThreadStatus : std::uint8_t { Idle, Running, Waiting, Error };
enum class RemoteChatItemKind : std::uint8_t { User, Assistant, Reasoning, Tool, Command, Error, Note, Mail };
// The chat domain model's item progress, as the companion link carries it.
enum class ChatItemStatus : std::uint8_t { InProgress, Completed, Failed };
enum class RemoteApprovalRisk : std::uint8_t { CreditUse, ExternalWrite, Unknown, Command, FileChange };
enum class RemoteApprovalDecision : std::uint8_t { AllowOnce, AllowForSession, Deny, DenyAndStop };
enum class RemotePaneKind : std::uint8_t { Terminal, Browser, Thread, Simulator, Files, Canvas };
enum class RemoteSessionActivity : std::uint8_t { Working, NeedsInput, Idle, Exited };

inline constexpr std::array<std::string_view, 3> kRemoteRunModeNames = {"acceptEdits", "fullAccess", "readOnly"};
inline constexpr std::array<std::string_view, 4> kRemoteThreadStatusNames = {"idle", "running", "waiting", "error"};
inline constexpr std::array<std::string_view, 8> kRemoteChatItemKindNames = {
    "user", "assistant", "reasoning", "tool", "command", "error", "note", "mail"};
inline constexpr std::array<std::string_view, 3> kChatItemStatusNames = {"inProgress", "completed", "failed"};
inline constexpr std::array<std::string_view, 5> kRemoteApprovalRiskNames = {"creditUse", "externalWrite", "unknown",
                                                                             "command", "fileChange"};
inline constexpr std::array<std::string_view, 4> kRemoteApprovalDecisionNames = {"allowOnce", "allowForSession",
                                                                                 "deny", "denyAndStop"};
// "files", plural, among the pane kinds.
inline constexpr std::array<std::string_view, 6> kRemotePaneKindNames = {"terminal",  "browser", "thread",
                                                                         "simulator", "files",   "canvas"};
inline constexpr std::array<std::string_view, 4> kRemoteSessionActivityNames = {"working", "needsInput", "idle",
                                                                                "exited"};

struct RemoteUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cost_micro_usd = 0;
  friend bool operator==(const RemoteUsage&, const RemoteUsage&) = default;
};

struct RemoteChatItem {
  std::string id;
  RemoteChatItemKind kind = RemoteChatItemKind::User;
  std::string text;
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> detail = std::nullopt;
  std::optional<std::string> tool_name = std::nullopt;
  std::optional<ChatItemStatus> status = std::nullopt;
  bool streaming = false;
  std::optional<std::int32_t> exit_code = std::nullopt;
  std::int64_t created_at = 0;
  friend bool operator==(const RemoteChatItem&, const RemoteChatItem&) = default;
};

struct RemoteAgent {
  std::string id;
  std::string name;
  std::optional<std::string> role = std::nullopt;
  std::string provider;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> avatar = std::nullopt;
  RemoteSessionActivity activity = RemoteSessionActivity::Idle;
  std::int64_t running_threads = 0;
  std::optional<std::string> workspace_id = std::nullopt;
  std::optional<std::string> instructions = std::nullopt;
  std::optional<bool> enabled = std::nullopt;
  std::optional<std::vector<std::string>> skills = std::nullopt;
  std::optional<std::string> memory = std::nullopt;
  friend bool operator==(const RemoteAgent&, const RemoteAgent&) = default;
};

struct RemoteThread {
  std::string id;
  std::optional<std::string> agent_id = std::nullopt;
  std::optional<std::string> workspace_id = std::nullopt;
  std::optional<std::string> source = std::nullopt;
  std::string provider;
  RemoteRunMode mode = RemoteRunMode::AcceptEdits;
  std::optional<std::string> model = std::nullopt;
  std::string title;
  RemoteThreadStatus status = RemoteThreadStatus::Idle;
  RemoteUsage usage;
  std::optional<std::string> routine_id = std::nullopt;
  std::vector<RemoteChatItem> items;
  std::int64_t item_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const RemoteThread&, const RemoteThread&) = default;
};

struct RemoteApproval {
  std::string id;
  std::string thread_id;
  std::string tool_name;
  std::string title;
  std::optional<std::string> detail = std::nullopt;
  RemoteApprovalRisk risk = RemoteApprovalRisk::Unknown;
  std::string impact;
  std::string nonce;
  std::int64_t opened_at = 0;
  std::int64_t expires_at = 0;
  friend bool operator==(const RemoteApproval&, const RemoteApproval&) = default;
};

struct RemotePane {
  std::string id;
  std::int64_t ref = 0;
  std::optional<std::string> workspace_id = std::nullopt;
  std::optional<std::string> tab_id = std::nullopt;
  std::optional<std::string> thread_id = std::nullopt;
  RemotePaneKind kind = RemotePaneKind::Terminal;
  std::optional<std::string> agent = std::nullopt;
  std::string title;
  std::optional<RemoteSessionActivity> activity = std::nullopt;
  std::optional<std::int32_t> exit_code = std::nullopt;
  friend bool operator==(const RemotePane&, const RemotePane&) = default;
};

struct RemoteRoutine {
  std::string id;
  std::string agent_id;
  std::string name;
  std::string prompt;
  std::string cadence;
  bool enabled = false;
  std::optional<std::int64_t> next_run_at = std::nullopt;
  std::optional<std::int64_t> last_run_at = std::nullopt;
  std::optional<std::string> last_thread_id = std::nullopt;
  friend bool operator==(const RemoteRoutine&, const RemoteRoutine&) = default;
};

struct RemoteWorkspace {
  std::string id;
  std::string name;
  std::optional<std::string> path = std::nullopt;
  std::string kind = "local";
  bool available = false;
  bool is_worktree = false;
  std::optional<std::string> branch = std::nullopt;
  friend bool operator==(const RemoteWorkspace&, const RemoteWorkspace&) = default;
};

struct Snapshot {
  std::string mac_name;
  std::string app_version;
  std::vector<RemoteAgent> agents;
  std::vector<RemoteThread> threads;
  std::vector<RemoteApproval> approvals;
  std::vector<RemoteRoutine> routines;
  std::vector<RemotePane> panes;
  std::int64_t generated_at = 0;
  std::vector<RemoteWorkspace> workspaces;
  std::vector<std::string> capabilities;
  std::optional<std::int64_t> approvals_armed_until = std::nullopt;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

core::Json to_json(const RemoteUsage& usage);
core::Json to_json(const RemoteChatItem& item);
core::Json to_json(const RemoteAgent& agent);
core::Json to_json(const RemoteThread& thread);
core::Json to_json(const RemoteApproval& approval);
core::Json to_json(const RemotePane& pane);
core::Json to_json(const RemoteRoutine& routine);
core::Json to_json(const RemoteWorkspace& workspace);
core::Json to_json(const Snapshot& snapshot);

// The compact text of a snapshot in table order: what the snapshot budget
// measures and the remote link's fingerprint digests.
std::string snapshot_text(const Snapshot& snapshot);

// Always-members required, optional ones may be absent or null, other
// members ignored.
std::expected<RemoteUsage, core::JsonError> read_remote_usage(const core::Json& value, const std::string& path = "$");
std::expected<RemoteChatItem, core::JsonError> read_remote_chat_item(const core::Json& value,
                                                                     const std::string& path = "$");

// A name, or the object with that name as its only key and null as its
// value; unknown names fail listing the accepted ones.
std::expected<RemoteRunMode, core::JsonError> read_run_mode(const core::Json& value, const std::string& path);
std::expected<RemoteThreadStatus, core::JsonError> read_thread_status(const core::Json& value, const std::string& path);
std::expected<RemoteChatItemKind, core::JsonError> read_chat_item_kind(const core::Json& value,
                                                                       const std::string& path);
std::expected<RemoteApprovalRisk, core::JsonError> read_approval_risk(const core::Json& value, const std::string& path);
std::expected<RemoteApprovalDecision, core::JsonError> read_approval_decision(const core::Json& value,
                                                                             const std::string& path);
std::expected<RemotePaneKind, core::JsonError> read_pane_kind(const core::Json& value, const std::string& path);
// Exactly one of the three names; the object form is refused.
std::expected<ChatItemStatus, core::JsonError> read_chat_item_status(const core::Json& value, const std::string& path);

constexpr std::string_view name_of(RemoteApprovalRisk risk) { return kRemoteApprovalRiskNames[std::size_t(risk)]; }
constexpr std::string_view name_of(RemoteApprovalDecision d) { return kRemoteApprovalDecisionNames[std::size_t(d)]; }

// The member `"risk":"<name>"` of a pending tool approval into a size-limited
// sink, stopping at its first refusal.
bool write_risk_member(RemoteApprovalRisk risk, core::JsonSink& sink);

}  // namespace vz::remote::kit::wire
