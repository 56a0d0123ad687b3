#pragma once

// The messages the computer pushes to a paired phone. Each is one JSON
// object: `type` and the event's members beside it (a snapshot's members
// directly, with no wrapping member), optional ones left out. An event is
// written one way only, as canonical JSON (`canonical_json`), which is the
// plaintext of its sealed envelope; nothing here reads events back.
// Plain values; any thread.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/core/json/json.hpp"
#include "remote/kit/remote_kit_error.hpp"
#include "remote/kit/wire/commands.hpp"
#include "remote/kit/wire/core_records.hpp"
#include "remote/kit/wire/resources.hpp"

namespace vz::remote::kit::wire {

inline constexpr std::array<std::string_view, 11> kEventTypes = {
    "snapshot",       "thread.upsert", "thread.delta", "thread.status", "approval.opened", "approval.resolved",
    "agent.activity", "routine.state", "presence",     "command.result", "resource.result"};

struct SnapshotEvent {
  Snapshot snapshot;
};
struct ThreadUpsert {
  RemoteThread thread;
};
struct ItemDelta {
  std::string item_id;
  std::string text;
};
struct ThreadDelta {
  std::string thread_id;
  std::optional<RemoteChatItem> item = std::nullopt;
  std::optional<ItemDelta> delta = std::nullopt;
};
struct ThreadStatusChange {
  std::string thread_id;
  RemoteThreadStatus status = RemoteThreadStatus::Idle;
  std::optional<RemoteUsage> usage = std::nullopt;
};
struct ApprovalOpened {
  RemoteApproval approval;
};
// Which side decided an approval.
enum class DecidedBy : std::uint8_t { Phone, Mac };
struct ApprovalResolved {
  std::string approval_id;
  std::string thread_id;
  std::optional<RemoteApprovalDecision> decision = std::nullopt;
  std::optional<DecidedBy> by = std::nullopt;
};
struct AgentActivity {
  std::vector<RemoteAgent> agents;
  std::vector<RemotePane> panes;
};
struct RoutineState {
  std::vector<RemoteRoutine> routines;
};
struct Presence {
  bool online = false;
  std::string mac_name;
  std::string app_version;
};
struct CommandResultEvent {
  RemoteCommandResult result;
};
struct ResourceResultEvent {
  ResourceResult result;
};

struct RemoteEvent {
  std::variant<SnapshotEvent, ThreadUpsert, ThreadDelta, ThreadStatusChange, ApprovalOpened, ApprovalResolved,
               AgentActivity, RoutineState, Presence, CommandResultEvent, ResourceResultEvent>
      value;

  std::string_view wire_type() const { return kEventTypes[value.index()]; }
};

// `type` first, then the members in table order.
core::Json to_json(const RemoteEvent& event);

// The canonical bytes of the event's JSON value: the one form in which
// events are written. Serialization when a value cannot be JSON.
std::expected<std::string, RemoteKitError> canonical_json(const RemoteEvent& event);

}  // namespace vz::remote::kit::wire
