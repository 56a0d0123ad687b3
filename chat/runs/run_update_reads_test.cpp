#include "chat/runs/run_update_reads.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "chat/runs/run_control.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_json.hpp"

namespace vz::chat {
namespace {

using Event = ChatRuntimeEventView;

std::shared_ptr<const Event> event(std::uint64_t sequence, Event::Body body) {
  return std::make_shared<const Event>(Event{sequence, std::move(body)});
}

// The reply is written once as text. It must be the text the window got
// when the reply was a tree of values dumped by the JSON library (that is,
// the text read back and written again), and carry the members in order.
TEST(ChatTurnUpdatesReply, IsTheTextTheJsonLibraryWritesForIt) {
  auto view = project_thread_with_revision(testing::full_general(), std::string(64, 'a'));
  ASSERT_TRUE(view.has_value());
  domain::ChatUsage usage;
  usage.input_tokens = 12;
  usage.output_tokens = 7;
  usage.cost_usd = 0.1;
  const domain::PendingToolApproval approval{.id = "acp-perm-1",
                                             .tool_name = "Bash",
                                             .title = "Run \"make\"",
                                             .detail = std::nullopt,
                                             .risk = domain::RemoteApprovalRisk::Unknown,
                                             .impact = "Runs a command.\n"};
  ChatTurnUpdates streamed{
      .run_id = testing::id("000000000009"),
      .after_sequence = 3,
      .next_sequence = 10,
      .revision = std::string(64, 'b'),
      .resync_required = false,
      .snapshot = std::nullopt,
      .events = {event(4, Event::Upsert{view->items.front()}),
                 event(5, Event::Delta{"a1", "tab\t\"quoted\" \\ \x01 \xc3\xa9 \xf0\x9f\x98\x80"}),
                 event(6, Event::Status{domain::ChatThreadStatus::Waiting}), event(7, Event::Usage{usage}),
                 event(8, Event::ApprovalOpened{approval}), event(9, Event::ApprovalResolved{"acp-perm-1"}),
                 event(10, Event::Finished{.ok = false, .stopped_by_builder = true})}};
  ChatTurnUpdates resync{.run_id = testing::id("000000000009"),
                         .after_sequence = 0,
                         .next_sequence = 12,
                         .revision = view->revision,
                         .resync_required = true,
                         .snapshot = *view,
                         .events = {}};
  for (const ChatTurnUpdates* updates : {&streamed, &resync}) {
    const core::Json reply = chat_turn_updates_json(*updates);
    const std::optional<std::string_view> text = core::written_json_text(reply);
    ASSERT_TRUE(text.has_value());
    const core::Json read = core::Json::parse(*text);
    EXPECT_EQ(core::write_json(read), *text);
    std::vector<std::string> keys;
    for (auto member = read.begin(); member != read.end(); ++member) keys.push_back(member.key());
    std::vector<std::string> expected{"schemaVersion", "runId",          "afterSequence", "nextSequence",
                                      "revision",      "resyncRequired", "events"};
    if (updates->snapshot) expected.insert(expected.end() - 1, "snapshot");
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(read["events"].size(), updates->events.size());
  }
}

// A reader that waits for news: woken, it gathers the burst for up to 20 ms
// on the clock, unless nothing more can come or the transcript changed.
class RunUpdateWaits : public testing::ChatServiceTest {};

TEST_F(RunUpdateWaits, TheSettleEndsEarlyForTranscriptChangesAndTheEndOnly) {
  struct Row {
    const char* name;
    std::vector<Event::Body> before;  // pushed before the read, which starts after them
    Event::Body woken_by;
    bool finishes;  // the push comes with the run's end, as the last batch's does
    bool at_once;
  };
  ChatItemView read_item;
  read_item.id = "item-2";
  read_item.text = "Read";
  const Row rows[] = {
      {"a status change", {}, Event::Status{domain::ChatThreadStatus::Running}, false, false},
      {"the first text", {Event::Status{domain::ChatThreadStatus::Running}}, Event::Delta{"a1", "Hel"}, false, true},
      {"more text", {Event::Delta{"a1", "Hel"}}, Event::Delta{"a1", "lo"}, false, true},
      {"a new item", {Event::Delta{"a1", "Hel"}}, Event::Upsert{.item = read_item}, false, true},
      {"a status change after text",
       {Event::Delta{"a1", "Hel"}},
       Event::Status{domain::ChatThreadStatus::Waiting},
       false,
       false},
      {"the end", {Event::Delta{"a1", "Hel"}}, Event::Finished{.ok = true, .stopped_by_builder = false}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<ActiveChatRun> active = add_run(testing::minimal_general());
    std::uint64_t after = 0;
    with_state(*active, [&](ActiveChatRunState& state) {
      for (const Event::Body& body : row.before) ASSERT_TRUE(state.updates.push(body).has_value());
      after = state.updates.next_sequence() - 1;
    });
    std::optional<std::expected<ChatTurnUpdates, domain::ChatApplicationError>> answer;
    boost::asio::co_spawn(io_,
                          read_updates_for_owner(*service_, std::nullopt, active->thread_id, active->run_id, after,
                                                 std::chrono::milliseconds(1'000)),
                          [&](std::exception_ptr, auto result) { answer = std::move(result); });
    auto poll = [&] {
      io_.restart();
      io_.poll();
    };
    for (int round = 0; round < 100 && clock_->pending_waits() == 0; ++round) poll();
    ASSERT_EQ(clock_->pending_waits(), 1u);  // waiting for news until its deadline

    with_state(*active, [&](ActiveChatRunState& state) {
      ASSERT_TRUE(state.updates.push(row.woken_by).has_value());
      state.finished = row.finishes;
    });
    poll();
    EXPECT_EQ(answer.has_value(), row.at_once);
    if (!answer) {
      clock_->advance(kRunUpdateSettle - std::chrono::milliseconds(1));
      poll();
      EXPECT_FALSE(answer.has_value());
      clock_->advance(std::chrono::milliseconds(1));
      poll();
    }
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value()) << testing::kind_of(answer->error());
    ASSERT_EQ((*answer)->events.size(), 1u);
    EXPECT_EQ((*answer)->events.front()->sequence, after + 1);
    EXPECT_EQ((*answer)->events.front()->body.index(), row.woken_by.index());
  }
}

// Whose runs a read of their updates and a stop answer: an Agent's chats,
// the chats of its routines among them, for that Agent; chats of no Agent
// and no routine for the general owner.
class RunOwners : public testing::ChatServiceTest {};

TEST_F(RunOwners, AnAgentsRoutineChatIsItsOwnAndNoGeneralChat) {
  const domain::ChatThread agent_chat = testing::agent_draft();
  const core::Uuid agent = *agent_chat.profile_id;
  domain::ChatThread routine_chat = agent_chat;
  routine_chat.id = testing::id("000000000004");
  routine_chat.routine_id = testing::id("0000000000ff");
  routine_chat.task_workspace_id.reset();  // a task runs in an Agent's own chats only
  const RunOwner general;
  const RunOwner other = testing::id("0000000000de");
  struct Row {
    const char* name;
    const domain::ChatThread& thread;
    RunOwner owner;
    bool answered;
  };
  const Row rows[] = {
      {"a general chat, for the general owner", testing::minimal_general(), general, true},
      {"a general chat, for an Agent", testing::minimal_general(), agent, false},
      {"an Agent's chat, for its Agent", agent_chat, agent, true},
      {"an Agent's chat, for the general owner", agent_chat, general, false},
      {"an Agent's routine chat, for its Agent", routine_chat, agent, true},
      {"an Agent's routine chat, for another Agent", routine_chat, other, false},
      {"an Agent's routine chat, for the general owner", routine_chat, general, false},
  };
  // The commands hold the service by a shared handle; the test owns it.
  const std::shared_ptr<ChatService> shared(service_.get(), [](ChatService*) {});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<ActiveChatRun> active = add_run(row.thread);
    const std::string expected = row.answered ? "ok" : "chat_not_found";
    EXPECT_EQ(testing::outcome(run(read_updates_for_owner(*service_, row.owner, active->thread_id, active->run_id, 0,
                                                          std::chrono::milliseconds(0)))),
              expected);
    EXPECT_EQ(testing::outcome(run(cancel_turn_for_owner(shared, row.owner, active->thread_id, active->run_id))),
              expected);
  }
}

}  // namespace
}  // namespace vz::chat
