#pragma once

// The events that the application state's services send to the front end,
// as callbacks that the services are handed when they are built (each holds
// the shell's handle, which outlives every service). None of them reports a
// failure to its caller: an event that cannot be sent is dropped, and only
// the task-execution sink and the migration listener say so in the log.
//
//   "agent-pane://attention"        {"schemaVersion":1,"paneId"}, main window only
//   "terminal-host://unavailable"   {"schemaVersion":1,"reason"}, every listener
//   "legacy-swift-migration-changed"
//                                   {"schemaVersion","item","status","settled"},
//                                   every listener
//   task execution's own events     the runtime's payload unchanged, every listener
//
// Every callback may be called from any thread, several at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::app {

namespace shell {
class AppHandle;
}

inline constexpr std::string_view kAgentPaneAttentionEvent = "agent-pane://attention";
inline constexpr std::string_view kTerminalHostUnavailableEvent = "terminal-host://unavailable";
inline constexpr std::string_view kMigrationChangedEvent = "legacy-swift-migration-changed";

// Handed to the agent pane continuity sink: a pane asks for attention.
using AgentPaneAttentionEmitter = std::function<void(const core::Uuid& pane_id)>;
AgentPaneAttentionEmitter agent_pane_attention_emitter(shell::AppHandle& app);

// Handed to the terminal host supervisor as its fall-back notifier, with the
// fall-back reason's name ("missing", "spawnFailed", "connectFailed",
// "storage", "disabled"). The supervisor calls it at most once per process.
using TerminalHostUnavailableEmitter = std::function<void(std::string_view reason)>;
TerminalHostUnavailableEmitter terminal_host_unavailable_emitter(shell::AppHandle& app);

// Handed to task execution's runtime: emit(name, payload). A name the shell
// refuses, or an emission that fails, logs "task_execution.emit_failed" with
// the name and drops the event.
using TaskExecutionEventSink = std::function<void(std::string_view name, const core::Json& payload)>;
TaskExecutionEventSink task_execution_event_sink(shell::AppHandle& app);

// One change of the Mac app migration, as it reports it: the item and its
// status by their names, either absent.
struct MigrationChange {
  std::uint16_t schema_version = 1;
  std::optional<std::string> item;
  std::optional<std::string> status;
  bool settled = false;
};

// Given to the Mac app migration as its change listener; a change that
// cannot be sent logs "legacy_swift.migration_event_failed" and is dropped.
using MigrationChangeListener = std::function<void(const MigrationChange& change)>;
MigrationChangeListener migration_change_listener(shell::AppHandle& app);

}  // namespace vz::app
