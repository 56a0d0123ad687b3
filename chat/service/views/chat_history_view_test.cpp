/*
 * Checks how chats become history summaries and rail entries. Stored rows go through
 * project_persisted_summary and live threads through project_summary, and both report an engine
 * that cannot chat as an error. The resulting views are then written as JSON text and as a JSON
 * value, which must agree byte for byte. The last test feeds LiveRailThread::capture a growing
 * transcript to pin down which item it shows.
 */
#include "chat/service/views/chat_history_view.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "chat/service/chat_service_test_support.hpp"
#include "persistence/chat/chat_summary_listing.hpp"
#include "tests/support/error_of.hpp"

namespace vz::chat {
namespace {

using domain::ChatThreadStatus;
using testing::id;
using testing::kind_of;
using testing::minimal_general;
using vz::testing::error_of;

// The routine flag sets the profile, the routine and a place count of 1 together; without it both
// ids are absent and the count is 0. The other members are the same in every row, so a test
// differs only by status and routine.
persistence::ChatSummaryRecord summary_row(ChatThreadStatus status, bool routine) {
  persistence::ChatSummaryRecord row;
  row.thread_id = id("000000000001");
  row.profile_id = routine ? std::optional(id("0000000000dd")) : std::nullopt;
  row.routine_id = routine ? std::optional(id("0000000000ff")) : std::nullopt;
  row.title = "A chat";
  row.provider = domain::AgentEngine::Codex;
  row.status = status;
  row.place_count = routine ? 1 : 0;
  row.has_content = true;
  row.created_at_unix_ms = 1;
  row.updated_at_unix_ms = 2;
  return row;
}

TEST(PersistedSummary, AStoredTurnOfAChatWithoutRoutineShowsIdle) {
  struct Row {
    ChatThreadStatus stored;
    bool routine;
    ChatThreadStatus shown;
  };
  // Running and Waiting turn into Idle only without a routine; Error is kept there too, and a chat
  // with a routine keeps its stored status.
  const Row rows[] = {
      {ChatThreadStatus::Running, false, ChatThreadStatus::Idle},
      {ChatThreadStatus::Waiting, false, ChatThreadStatus::Idle},
      {ChatThreadStatus::Error, false, ChatThreadStatus::Error},
      {ChatThreadStatus::Waiting, true, ChatThreadStatus::Waiting},
      {ChatThreadStatus::Running, true, ChatThreadStatus::Running},
  };
  for (const Row& row : rows) {
    auto view = project_persisted_summary(summary_row(row.stored, row.routine));
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->status, row.shown);
  }
  // Terminal has no entry in the provider table, so the projection must fail even though the row
  // is otherwise valid.
  persistence::ChatSummaryRecord terminal = summary_row(ChatThreadStatus::Idle, false);
  terminal.provider = domain::AgentEngine::Terminal;
  EXPECT_EQ(kind_of(error_of(project_persisted_summary(terminal))),
            "invalid_request: The selected provider does not support chat.");
}

TEST(Summary, OfADraftAndItsJson) {
  domain::ChatThread draft = minimal_general();
  // With no items left the summary must report has_content as false.
  draft.items.clear();
  draft.tab_order = 4.0;
  draft.workspace_id = id("0000000000cc");
  auto view = project_summary(draft);
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  EXPECT_FALSE(view->has_content);

  ChatHistoryView history{.summaries = {*view},
                          .last_provider = ChatProviderView::OpenCode,
                          .skipped_threads = 2,
                          .recovery_message = std::nullopt,
                          .read_only = false};
  // The whole text is compared, so member order, nulls written out for absent ids, and 4.0 keeping
  // its fraction are all part of the contract.
  EXPECT_EQ(
      chat_history_view_json(history),
      R"({"schemaVersion":1,"summaries":[{"id":"00000000-0000-4000-8000-000000000001","profileId":null,"placeCount":0,"routineId":null,"title":"A chat","provider":"codex","status":"idle","hasContent":false,"tabOrder":4.0,"workspaceId":"00000000-0000-4000-8000-0000000000cc","pinned":false,"createdAtUnixMs":1000,"updatedAtUnixMs":2000}],"lastProvider":"opencode","skippedThreads":2,"recoveryMessage":null,"readOnly":false})");

  // JSON has no infinity, so a tab order that is not finite must come out as null. The history
  // holds its own copy of the summary, which is why it is filled again after the change.
  view->tab_order = std::numeric_limits<double>::infinity();
  history.summaries = {*view};
  EXPECT_NE(chat_history_view_json(history).find(R"("tabOrder":null)"), std::string::npos);

  // An engine without a provider name fails here as chat_not_found, whereas the stored row above
  // fails as invalid_request.
  draft.provider = domain::AgentEngine::Gemini;
  EXPECT_EQ(kind_of(error_of(project_summary(draft))), "chat_not_found");
}

domain::ChatItem rail_item(std::string item_id, domain::ChatItemKind kind, std::string text) {
  domain::ChatItem item = testing::chat_item(std::move(item_id), std::move(text));
  item.kind = kind;
  return item;
}

// The reply is built as a value; it must be what the writer's text reads
// back as, and write back to the same bytes.
TEST(HistoryValue, IsTheWritersTextAsAValue) {
  ChatSummaryView plain;
  plain.id = id("000000000001");
  plain.title = "Plain";
  plain.created_at_unix_ms = 5;
  plain.updated_at_unix_ms = 9;
  // Sets every member, with a title that needs escapes and has characters outside ASCII, and a
  // negative time, so that no member can be dropped or misspelled by just one of the two forms.
  ChatSummaryView full{.id = id("000000000002"),
                       .profile_id = id("0000000000dd"),
                       .place_count = 3,
                       .routine_id = id("0000000000ff"),
                       .title = "Quote \" slash \\ tab \t \u00e9\u4e2d",
                       .provider = ChatProviderView::Codex,
                       .status = ChatThreadStatus::Waiting,
                       .has_content = true,
                       .tab_order = 2.5,
                       .workspace_id = id("0000000000ee"),
                       .pinned = true,
                       .created_at_unix_ms = -7,
                       .updated_at_unix_ms = 1'700'000'000'000};
  ChatSummaryView odd = plain;
  // The byte 0xff is never valid UTF-8, so both forms must treat it alike for the comparison below
  // to hold.
  odd.title = std::string("stray \xff byte");
  odd.tab_order = std::numeric_limits<double>::infinity();
  ChatSummaryView whole = plain;
  // A whole number held as a double must be spelled the same way by both forms.
  whole.tab_order = 1.0;
  const std::vector<ChatHistoryView> cases = {
      ChatHistoryView{},
      ChatHistoryView{.summaries = {plain, full, odd, whole},
                      .last_provider = ChatProviderView::Codex,
                      .skipped_threads = 2,
                      .recovery_message = "Some chat history could not be loaded.",
                      .read_only = true},
  };
  for (const ChatHistoryView& history : cases) {
    const std::string text = chat_history_view_json(history);
    const core::Json value = chat_history_view_value(history);
    EXPECT_EQ(core::write_json(value), text);
    EXPECT_EQ(value, core::Json::parse(text));
    // Comparing the dumps as well as the values holds both to the same spelling of numbers and the
    // same order of members.
    EXPECT_EQ(value.dump(), core::Json::parse(text).dump());
    // Passes a temporary copy, so a history that the caller gives up must yield the same value as
    // one that is only read.
    EXPECT_EQ(chat_history_view_value(ChatHistoryView(history)), value);
  }
}

TEST(LiveRailThread, TakesTheNewestSpokenItemAmongTheLastForty) {
  domain::ChatThread chat = minimal_general();
  chat.profile_id = id("0000000000dd");
  chat.places = {"/home/ada/work"};
  chat.items = {rail_item("u", domain::ChatItemKind::User, "old prompt")};
  // Forty tool items after the prompt make 41 in all, which puts the prompt just one place outside
  // the last forty.
  for (int i = 0; i < 40; ++i)
    chat.items.push_back(rail_item("t" + std::to_string(i), domain::ChatItemKind::Tool, "x"));
  auto entry = LiveRailThread::capture(chat);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->activity, std::nullopt);  // the prompt lies 41 items back
  EXPECT_EQ(entry->agent_id, id("0000000000dd"));

  chat.items.push_back(rail_item("a", domain::ChatItemKind::Assistant, "   "));  // nothing to show
  chat.items.push_back(rail_item("b", domain::ChatItemKind::Assistant, "## Done"));
  // Counting back from the end, the reasoning item is passed over and "b" is the first spoken item
  // with text, so it is chosen.
  chat.items.push_back(rail_item("r", domain::ChatItemKind::Reasoning, "thinking"));
  entry = LiveRailThread::capture(chat);
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(entry->activity.has_value());
  EXPECT_EQ(entry->activity->id, "b");
  EXPECT_EQ(entry->activity->text, "## Done");  // copied whole, not flattened

  // This thread has neither a profile nor a place, unlike the one above, and gives no entry.
  EXPECT_EQ(LiveRailThread::capture(minimal_general()), std::nullopt);
}

}  // namespace
}  // namespace vz::chat
