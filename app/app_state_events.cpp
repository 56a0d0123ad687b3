/*
 * Turns service callbacks into shell events. Each factory captures the shell handle by reference
 * and returns a closure that packs its arguments into a JSON payload and emits it within the call.
 * Nothing is queued or kept between calls, so a callback is usable only while the handle lives.
 */
#include "app/app_state_events.hpp"

#include "app/shell/app_handle.hpp"
#include "libs/core/log.hpp"

namespace vz::app {
namespace {

// Absent text becomes JSON null, not a missing key: a change without an item is sent with
// "item":null.
core::Json optional_text(const std::optional<std::string>& text) { return text ? core::Json(*text) : core::Json(); }

}  // namespace

AgentPaneAttentionEmitter agent_pane_attention_emitter(shell::AppHandle& app) {
  return [&app](const core::Uuid& pane_id) {
    const core::Json payload{{"schemaVersion", 1}, {"paneId", pane_id.to_string()}};
    (void)app.emit_to("main", kAgentPaneAttentionEvent, payload);
  };
}

TerminalHostUnavailableEmitter terminal_host_unavailable_emitter(shell::AppHandle& app) {
  return [&app](std::string_view reason) {
    const core::Json payload{{"schemaVersion", 1}, {"reason", reason}};
    (void)app.emit(kTerminalHostUnavailableEvent, payload);
  };
}

TaskExecutionEventSink task_execution_event_sink(shell::AppHandle& app) {
  return [&app](std::string_view name, const core::Json& payload) {
    // The name is checked here as well as by the shell, so that a refused
    // name is logged as ours without anything reaching the page.
    auto sent = shell::is_valid_event_name(name) ? app.emit(name, payload)
                                                 : std::unexpected(shell::ShellError::InvalidEventName);
    // A refused name and a failed emission end in the same error type, so this one branch logs
    // both.
    if (!sent) {
      core::log_warn("task_execution.emit_failed", {{"name", name}, {"error", shell::message(sent.error())}});
    }
  };
}

MigrationChangeListener migration_change_listener(shell::AppHandle& app) {
  return [&app](const MigrationChange& change) {
    const core::Json payload{{"schemaVersion", change.schema_version},
                             {"item", optional_text(change.item)},
                             {"status", optional_text(change.status)},
                             {"settled", change.settled}};
    // The log line carries no fields, so the lost change cannot be read back from it.
    if (!app.emit(kMigrationChangedEvent, payload)) core::log_warn("legacy_swift.migration_event_failed");
  };
}

}  // namespace vz::app
