/*
 * Pins the JSON that the record writers produce and the values that the readers accept. Complete
 * samples from the test support go through both snapshot writers and are compared with golden
 * files, while records with few members set show which members vanish and which stay. The
 * enumeration, chat item and usage readers are then tried on good input, on nulls and missing
 * members, and on near misses. The last test drives the risk member into sinks of different
 * limits.
 */
#include "remote/kit/wire/core_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/json/json_sink.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/wire/wire_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit::wire {
namespace {

using core::Json;
using vz::testing::error_of;

// Collects the keys in iteration order, so comparing the result with a list checks the order of
// the members as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(WireRecords, WriteEveryMemberInTableOrder) {
  testing::expect_golden("snapshot_compact.json", snapshot_text(testing::full_snapshot()));
  testing::expect_golden("snapshot_canonical.json", canonical_text(to_json(testing::full_snapshot())).value());
  EXPECT_TRUE(snapshot_text(testing::full_snapshot()).starts_with(R"({"macName":)"));
  EXPECT_TRUE(snapshot_text(testing::full_snapshot()).ends_with(R"("approvalsArmedUntil":1700000500})"));
}

TEST(WireRecords, LeaveOutEmptyOptionalsButKeepArraysAndUsage) {
  // An empty optional disappears, but a plain member is written even at its default, hence
  // `runningThreads` as 0.
  const RemoteAgent agent{.id = "a", .name = "A", .provider = "codex", .activity = RemoteSessionActivity::Idle};
  EXPECT_EQ(core::write_json(to_json(agent)),
            R"({"id":"a","name":"A","provider":"codex","activity":"idle","runningThreads":0})");
  const RemoteThread thread{.id = "t", .provider = "codex", .title = "T"};
  EXPECT_EQ(core::write_json(to_json(thread)),
            R"({"id":"t","provider":"codex","mode":"acceptEdits","title":"T","status":"idle",)"
            R"("usage":{"inputTokens":0,"outputTokens":0,"costMicroUsd":0},"items":[],"itemCount":0,"createdAt":0,)"
            R"("updatedAt":0})");
  const RemoteChatItem item{.id = "i", .kind = RemoteChatItemKind::Tool, .text = "", .streaming = true};
  EXPECT_EQ(core::write_json(to_json(item)), R"({"id":"i","kind":"tool","text":"","streaming":true,"createdAt":0})");
  // `approvals_armed_until` is the one optional of the snapshot, so ten of its eleven members
  // remain, the empty arrays among them.
  const Snapshot empty{.mac_name = "m", .app_version = "v"};
  EXPECT_EQ(keys_of(to_json(empty)), (std::vector<std::string>{"macName", "appVersion", "agents", "threads",
                                                               "approvals", "routines", "panes", "generatedAt",
                                                               "workspaces", "capabilities"}));
  const RemotePane pane{.id = "p", .kind = RemotePaneKind::Files, .title = "F"};
  EXPECT_EQ(to_json(pane)["kind"], "files");
  const RemoteWorkspace workspace{.id = "w", .name = "W"};
  EXPECT_EQ(core::write_json(to_json(workspace)),
            R"({"id":"w","name":"W","kind":"local","available":false,"isWorktree":false})");
}

TEST(WireRecords, ReadTheEnumerationsByTheirNames) {
  EXPECT_EQ(read_run_mode(Json("readOnly"), "$").value(), RemoteRunMode::ReadOnly);
  EXPECT_EQ(read_run_mode(Json{{"fullAccess", nullptr}}, "$").value(), RemoteRunMode::FullAccess);
  EXPECT_EQ(read_pane_kind(Json("files"), "$").value(), RemotePaneKind::Files);
  EXPECT_EQ(read_approval_decision(Json("denyAndStop"), "$").value(), RemoteApprovalDecision::DenyAndStop);
  EXPECT_EQ(read_approval_risk(Json("creditUse"), "$").value(), RemoteApprovalRisk::CreditUse);
  EXPECT_EQ(read_thread_status(Json("error"), "$").value(), RemoteThreadStatus::Error);
  EXPECT_EQ(read_chat_item_kind(Json("mail"), "$").value(), RemoteChatItemKind::Mail);
  EXPECT_EQ(error_of(read_pane_kind(Json("file"), "$")).message,
            "unknown variant `file`, expected one of `terminal`, `browser`, `thread`, `simulator`, `files`, `canvas`");
  // Matching is exact in case and spelling. The number 2 is refused although it is the enumerator
  // value of ReadOnly, because only names travel on the wire.
  for (const Json& bad : {Json("ReadOnly"), Json("read_only"), Json(2), Json::array({"readOnly"}), Json(true)}) {
    EXPECT_FALSE(read_run_mode(bad, "$")) << bad.dump();
  }
  EXPECT_EQ(read_chat_item_status(Json("inProgress"), "$").value(), ChatItemStatus::InProgress);
  // Run modes accept this object form, as with `fullAccess` above; the item status does not.
  EXPECT_FALSE(read_chat_item_status(Json{{"completed", nullptr}}, "$"));
  EXPECT_FALSE(read_chat_item_status(Json("Completed"), "$"));
}

TEST(WireRecords, ReadChatItemsAndUsageBack) {
  const RemoteChatItem item = testing::full_item();
  EXPECT_EQ(read_remote_chat_item(to_json(item)).value(), item);
  // A null optional reads as an empty one and the unknown `later` is skipped, so the result equals
  // the item before the three additions.
  Json with_nulls = to_json(RemoteChatItem{.id = "i", .text = "t"});
  with_nulls["status"] = nullptr;
  with_nulls["exitCode"] = nullptr;
  with_nulls["later"] = 1;
  EXPECT_EQ(read_remote_chat_item(with_nulls).value(), (RemoteChatItem{.id = "i", .text = "t"}));
  // These are the members without an optional type. Each is removed from a fresh copy, so the
  // error can name only that one.
  for (std::string_view member : {"id", "kind", "text", "streaming", "createdAt"}) {
    Json missing = to_json(item);
    missing.erase(std::string(member));
    EXPECT_EQ(error_of(read_remote_chat_item(missing)).message, "missing field `" + std::string(member) + "`");
  }
  Json wrong_status = to_json(item);
  // Being optional excuses absence or null, not a wrong name: an unknown status fails the whole
  // item.
  wrong_status["status"] = "done";
  EXPECT_FALSE(read_remote_chat_item(wrong_status));

  const RemoteUsage usage{.input_tokens = 5, .output_tokens = 6, .cost_micro_usd = 7};
  EXPECT_EQ(read_remote_usage(to_json(usage)).value(), usage);
  Json no_cost = to_json(usage);
  no_cost.erase("costMicroUsd");
  EXPECT_EQ(error_of(read_remote_usage(no_cost)).message, "missing field `costMicroUsd`");
}

TEST(WireRecords, WriteTheRiskIntoALimitedSink) {
  // The member `"risk":"fileChange"` takes 19 bytes: 6 for the quoted key, 1 for the colon and 12
  // for the quoted name. It fits in 64 and overruns 10.
  core::CountingWriter roomy(64);
  EXPECT_TRUE(write_risk_member(RemoteApprovalRisk::FileChange, roomy));
  EXPECT_EQ(roomy.count(), std::string(R"("risk":"fileChange")").size());
  core::CountingWriter tight(10);
  EXPECT_FALSE(write_risk_member(RemoteApprovalRisk::FileChange, tight));
  EXPECT_TRUE(tight.exceeded());
  std::string text;
  core::StringSink sink(text);
  ASSERT_TRUE(write_risk_member(RemoteApprovalRisk::ExternalWrite, sink));
  EXPECT_EQ(text, R"("risk":"externalWrite")");
}

}  // namespace
}  // namespace vz::remote::kit::wire
