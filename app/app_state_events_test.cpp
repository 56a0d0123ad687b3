/*
 * Runs each emitter against a fake shell handle that records what was emitted, then compares the
 * record as text. A second test captures the log to check the path where a task execution name is
 * refused.
 */
#include "app/app_state_events.hpp"

#include <gtest/gtest.h>

#include "app/test_support/fake_app_handle.hpp"

namespace vz::app {
namespace {

// Writes one line per event as window, name and payload, so a single comparison covers the target,
// the order of events and the order of the JSON keys. A window of "*" stands for every listener.
std::string emitted(const testing::FakeAppHandle& app) {
  std::string out;
  for (const auto& event : app.emitted) out += event.window + " " + event.event + " " + event.payload.dump() + "\n";
  return out;
}

TEST(AppStateEvents, EachEventGoesToItsListenersWithItsPayload) {
  testing::FakeAppHandle app;
  const core::Uuid pane = core::Uuid::v4();
  agent_pane_attention_emitter(app)(pane);
  terminal_host_unavailable_emitter(app)("spawnFailed");
  task_execution_event_sink(app)("task-execution-completed", core::Json{{"id", "run-1"}});
  migration_change_listener(app)({.schema_version = 1, .item = "agents", .status = "done", .settled = true});
  // Version 2 shows that the number comes from the change and is not fixed at 1; the two absent
  // texts must arrive as null.
  migration_change_listener(app)({.schema_version = 2, .item = std::nullopt, .status = std::nullopt, .settled = false});
  EXPECT_EQ(emitted(app),
            "main agent-pane://attention {\"schemaVersion\":1,\"paneId\":\"" + pane.to_string() +
                "\"}\n"
                "* terminal-host://unavailable {\"schemaVersion\":1,\"reason\":\"spawnFailed\"}\n"
                "* task-execution-completed {\"id\":\"run-1\"}\n"
                "* legacy-swift-migration-changed "
                "{\"schemaVersion\":1,\"item\":\"agents\",\"status\":\"done\",\"settled\":true}\n"
                "* legacy-swift-migration-changed "
                "{\"schemaVersion\":2,\"item\":null,\"status\":null,\"settled\":false}\n");
}

TEST(AppStateEvents, ATaskExecutionEventUnderARefusedNameIsLoggedAndNotSent) {
  testing::FakeAppHandle app;
  testing::LogCapture log;
  // The spaces make this name one that the shell refuses.
  task_execution_event_sink(app)("task execution changed", core::Json::object());
  EXPECT_TRUE(app.emitted.empty());
  EXPECT_EQ(log.count("event=task_execution.emit_failed"), 1u);
  EXPECT_TRUE(log.contains("name=\"task execution changed\"")) << log.lines.front();
}

}  // namespace
}  // namespace vz::app
