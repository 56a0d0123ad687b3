// The wire against the test phone: commands the phone writes decode here,
// and the phone reads every event we write as canonical JSON.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/kit/link_encoding.hpp"
#include "remote/kit/wire/commands.hpp"
#include "remote/kit/wire/events.hpp"
#include "remote/kit/wire/wire_test_support.hpp"
#include "tests/support/remote_phone.hpp"

namespace vz::remote::kit::wire {
namespace {

using core::Json;
using vz::testing::RemotePhone;

// Gives each test its own phone process and one helper for the direction from phone to computer.
// The opposite direction calls `phone_` directly from the test body.
class PhoneWire : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a phone that did
  // not start.
  void SetUp() override { ASSERT_TRUE(phone_.started()) << "python3 did not start"; }

  // Asks the phone to build a command from a type and its members, then decodes the returned JSON
  // with the production reader. The text the phone produced is shown when decoding fails.
  RemoteCommand phone_writes(std::string_view type, const Json& members) {
    const Json command = phone_.call({{"op", "write_command"}, {"command_type", type}, {"members", members}})["command"];
    auto decoded = RemoteCommand::from_json(command);
    EXPECT_TRUE(decoded) << command.dump();
    // EXPECT_TRUE does not stop the test, so something must be returned after a failed decode.
    // Ping stands in; a caller that then asks for another alternative with `std::get` gets an
    // exception, not a wrong value.
    return decoded ? std::move(*decoded) : RemoteCommand{Ping{}};
  }

  // Constructed with the fixture, before SetUp asks whether it started.
  RemotePhone phone_{VZ_REMOTE_PHONE_SCRIPT};
};

// The checks after the loop pick rows 1, 3 and 6 by index, so new rows belong at the end or those
// indexes must move too.
TEST_F(PhoneWire, WeDecodeEveryCommandThePhoneWrites) {
  struct Case {
    std::string_view type;
    Json members;
  } cases[] = {
      {"chat.send", {{"threadID", "t"}, {"text", "hello é"}}},
      {"chat.start", {{"text", "go"}, {"agentID", "a"}, {"title", nullptr}}},
      {"chat.stop", {{"threadID", "t"}}},
      {"approval.decide", {{"approvalID", "a"}, {"threadID", "t"}, {"decision", "denyAndStop"}, {"nonce", "n"}}},
      {"routine.run", {{"routineID", "r"}}},
      {"thread.fetch", {{"threadID", "t"}, {"before", "i9"}, {"limit", 20}}},
      {"rekey", {{"epoch", 4294967295u}, {"ephemeralPub", "AAAA"}}},
      {"ping", Json::object()},
  };
  // Comparing the decoded type with the requested one also catches the Ping fallback, except in
  // the ping row itself, where only the decode check can fail.
  for (const Case& c : cases) EXPECT_EQ(phone_writes(c.type, c.members).wire_type(), c.type);
  const auto start = std::get<ChatStart>(phone_writes("chat.start", cases[1].members).value);
  EXPECT_EQ(start.agent_id, "a");
  // The row sends `title` as null, which must read as absent and not as an empty string.
  EXPECT_FALSE(start.title);
  const auto decide = std::get<ApprovalDecide>(phone_writes("approval.decide", cases[3].members).value);
  EXPECT_EQ(decide.decision, RemoteApprovalDecision::DenyAndStop);
  // 4294967295 is the largest unsigned 32-bit value; a signed 32-bit step anywhere on the way
  // would lose it.
  EXPECT_EQ(std::get<Rekey>(phone_writes("rekey", cases[6].members).value).epoch, 4294967295u);
}

// Each row pairs a request with the scope it must demand. Sending them through the phone covers
// the outer command as well as the request inside it, which a direct read would not.
TEST_F(PhoneWire, WeReadEveryServedResourceRequestThePhoneWrites) {
  const std::string digest(64, 'c');
  struct Case {
    Json request;
    RemoteScope scope;
  } cases[] = {
      {{{"operation", "workspace.list"}, {"offset", 0}, {"limit", 50}}, RemoteScope::Read},
      {{{"operation", "agent.read"}, {"agentID", "a"}}, RemoteScope::Read},
      {{{"operation", "chat.create"}, {"agentID", "a"}, {"workspaceID", "w"}, {"provider", "codex"},
        {"mode", "fullAccess"}, {"model", "m"}, {"name", "n"}, {"text", "t"}},
       RemoteScope::Control},
      {{{"operation", "chat.configure"}, {"threadID", "t"}, {"agentID", "a"}, {"provider", "codex"},
        {"mode", "readOnly"}, {"model", "m"}, {"name", "n"}, {"expectedDigest", digest}},
       RemoteScope::Manage},
      {{{"operation", "chat.rename"}, {"threadID", "t"}, {"agentID", "a"}, {"name", "n"}, {"expectedDigest", digest}},
       RemoteScope::Manage},
      {{{"operation", "chat.archive"}, {"threadID", "t"}, {"agentID", "a"}, {"expectedDigest", digest}},
       RemoteScope::Manage},
      {{{"operation", "files.list"}, {"workspaceID", "w"}, {"path", "src"}, {"offset", 0}, {"limit", 10}},
       RemoteScope::Read},
      {{{"operation", "files.read"}, {"workspaceID", "w"}, {"path", "a.txt"}, {"offset", 4}, {"limit", 10}},
       RemoteScope::Read},
      {{{"operation", "files.write"}, {"workspaceID", "w"}, {"path", "a.txt"}, {"text", "x"}, {"expectedDigest", digest}},
       RemoteScope::FilesWrite},
      {{{"operation", "git.status"}, {"workspaceID", "w"}, {"offset", 0}, {"limit", 5}}, RemoteScope::Read},
      {{{"operation", "git.diff"}, {"workspaceID", "w"}, {"path", "a.txt"}, {"offset", 0}, {"limit", 5}},
       RemoteScope::Read},
      {{{"operation", "snapshot.refresh"}}, RemoteScope::Read},
  };
  for (const Case& c : cases) {
    const RemoteCommand command = phone_writes("resource.request", {{"request", c.request}});
    // Fatal on purpose: the next line takes the ResourceCommand out and would throw on any other
    // alternative.
    ASSERT_TRUE(std::holds_alternative<ResourceCommand>(command.value)) << c.request.dump();
    // Refers to the request held by `command`, so `command` has to stay a named local for the rest
    // of the loop body.
    const ResourceRequest& request = *std::get<ResourceCommand>(command.value).request;
    // Decoding checks only JSON types, so the bounds need this separate call.
    EXPECT_TRUE(request.validate()) << c.request.dump();
    EXPECT_EQ(command.required_scope(), c.scope) << c.request.dump();
    // Both sides are made canonical because key order may differ. The chat.create row puts agentID
    // before workspaceID, while the writer emits workspaceID first; sorted keys make the two texts
    // equal if no member was lost, added or altered.
    EXPECT_EQ(canonical_text(to_json(request)).value(), canonical_text(c.request).value()) << "written back";
  }
}

// Sends each event as canonical text and expects the phone's reading to give the same bytes again.
// The thread delta carries a non-ASCII letter and an escape control character, so both sides must
// agree on string escaping too.
TEST_F(PhoneWire, ThePhoneReadsEveryEventWeWrite) {
  ResourceResult resource = ResourceResult::make("c", ResourceKind::SnapshotRefresh);
  resource.workspaces = std::vector<RemoteWorkspace>{testing::full_workspace()};
  resource.agent = testing::full_agent();
  const std::vector<RemoteEvent> events = {
      {SnapshotEvent{testing::full_snapshot()}},
      {ThreadUpsert{testing::full_thread()}},
      {ThreadDelta{.thread_id = "t", .delta = ItemDelta{"i", "\u00e9\x1b"}}},
      {ThreadStatusChange{.thread_id = "t", .status = RemoteThreadStatus::Error}},
      {ApprovalOpened{testing::full_approval()}},
      {ApprovalResolved{.approval_id = "a", .thread_id = "t", .by = DecidedBy::Mac}},
      {AgentActivity{.agents = {testing::full_agent()}, .panes = {}}},
      {RoutineState{.routines = {testing::full_routine()}}},
      {Presence{.online = false, .mac_name = "m", .app_version = "v"}},
      {CommandResultEvent{{.cmd_id = "c", .outcome = RemoteCommandOutcome::Duplicate}}},
      {ResourceResultEvent{resource}},
  };
  for (const RemoteEvent& event : events) {
    const std::string text = canonical_json(event).value();
    const Json read = phone_.call({{"op", "read_event"}, {"text", text}})["event"];
    // Only the first 80 bytes go into the failure message, since a full snapshot is long.
    EXPECT_EQ(canonical_text(read).value(), text) << text.substr(0, 80);
    EXPECT_EQ(read["type"], event.wire_type());
  }
  // The same event in another byte form is refused.
  const Json compact = to_json(events[8]);
  // Index 8 is the Presence event. It is written without the canonical step, so the content is
  // equal but the bytes are not. `answer_to` is used here because the test needs the `ok` flag of
  // a refusal, not an event.
  EXPECT_EQ(phone_.answer_to({{"op", "read_event"}, {"text", core::write_json(compact)}})["ok"], false);
}

}  // namespace
}  // namespace vz::remote::kit::wire
