/*
 * Pins the JSON that events turn into, both as canonical text and as a JSON value. A shared list
 * supplies one event per wire type; one test compares its lines with a golden file, the other
 * matches its positions against the table of type names. The short literals beside them show that
 * an absent member leaves no key behind.
 */
#include "remote/kit/wire/events.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/kit/wire/wire_test_support.hpp"

namespace vz::remote::kit::wire {
namespace {

// `value()` throws when encoding fails, so a failure ends the test instead of comparing an empty
// string.
std::string canonical(RemoteEvent event) { return canonical_json(event).value(); }

// One event of every type, each member filled.
std::vector<RemoteEvent> every_event() {
  // `make` sets only the command id and operation, so each payload member wanted in the golden
  // line is assigned by hand.
  ResourceResult resource = ResourceResult::make("cmd-2", ResourceKind::GitDiff);
  resource.content = "@@ -1 +1 @@";
  resource.path = "src/a.cpp";
  resource.digest = std::string(64, 'a');
  resource.next_offset = 4096;
  resource.has_more = true;
  return {
      {SnapshotEvent{testing::full_snapshot()}},
      {ThreadUpsert{testing::full_thread()}},
      {ThreadDelta{.thread_id = "thread-1", .item = testing::full_item(), .delta = ItemDelta{"item-1", "more"}}},
      {ThreadStatusChange{.thread_id = "thread-1", .status = RemoteThreadStatus::Running, .usage = RemoteUsage{1, 2, 3}}},
      {ApprovalOpened{testing::full_approval()}},
      {ApprovalResolved{.approval_id = "approval-1", .thread_id = "thread-1",
                        .decision = RemoteApprovalDecision::AllowForSession, .by = DecidedBy::Phone}},
      {AgentActivity{.agents = {testing::full_agent()}, .panes = {testing::full_pane()}}},
      {RoutineState{.routines = {testing::full_routine()}}},
      {Presence{.online = true, .mac_name = "Ada's workstation", .app_version = "1.4.0"}},
      {CommandResultEvent{{.cmd_id = "cmd-1", .outcome = RemoteCommandOutcome::Failed, .message = "No.", .thread_id = "t"}}},
      {ResourceResultEvent{resource}},
  };
}

TEST(RemoteEvent, WritesEveryTypeCanonically) {
  std::string lines;
  // List order is line order in the golden file, so moving an entry changes the expected text.
  for (const RemoteEvent& event : every_event()) lines += canonical(event) + "\n";
  testing::expect_golden("events_canonical.txt", lines);
}

TEST(RemoteEvent, LeavesOutWhatIsAbsent) {
  EXPECT_EQ(canonical({ThreadDelta{.thread_id = "t"}}), R"({"threadID":"t","type":"thread.delta"})");
  EXPECT_EQ(canonical({ThreadStatusChange{.thread_id = "t", .status = RemoteThreadStatus::Idle}}),
            R"({"status":"idle","threadID":"t","type":"thread.status"})");
  EXPECT_EQ(canonical({ApprovalResolved{.approval_id = "a", .thread_id = "t"}}),
            R"({"approvalID":"a","threadID":"t","type":"approval.resolved"})");
  EXPECT_EQ(canonical({ApprovalResolved{.approval_id = "a", .thread_id = "t", .by = DecidedBy::Mac}}),
            R"({"approvalID":"a","by":"mac","threadID":"t","type":"approval.resolved"})");
  EXPECT_EQ(canonical({CommandResultEvent{{.cmd_id = "c", .outcome = RemoteCommandOutcome::Ok}}}),
            R"({"result":{"cmdID":"c","outcome":"ok"},"type":"command.result"})");
  // A snapshot's members stand beside its type.
  const core::Json snapshot = to_json(RemoteEvent{SnapshotEvent{Snapshot{.mac_name = "m", .app_version = "v"}}});
  // `to_json` keeps members in the order written, type first, while the canonical strings above
  // sort their keys and so end with it.
  EXPECT_EQ(snapshot.begin().key(), "type");
  EXPECT_EQ(snapshot["macName"], "m");
  // The type plus ten snapshot members, although only two were set here.
  EXPECT_EQ(snapshot.size(), 11u);
  // Pairs by index: the list must follow the order of `kEventTypes` and be at least as long.
  for (std::size_t i = 0; i < kEventTypes.size(); ++i) EXPECT_EQ(every_event()[i].wire_type(), kEventTypes[i]);
}

}  // namespace
}  // namespace vz::remote::kit::wire
