/*
 * Drives ChatThread's editing methods on small threads and compares both the result and the state
 * left behind. Most checks go through outcome, which yields "ok" or the error's message, so a test
 * tells which refusal happened and not just that one did. Table tests copy a base thread for each
 * row, which keeps rows independent and lets a refused edit be compared with the thread before it.
 * The general chat from the test support starts with a placeholder title and an update time of
 * 1000, and the times used in the tests build on that.
 */
#include <gtest/gtest.h>

#include "domain/chat/chat_test_support.hpp"
#include "domain/chat/chat_thread.hpp"

namespace vz::domain {
namespace {

using chat_testing::item;
using chat_testing::outcome;

// Setting a profile is what makes the chat an agent chat; without a routine id it is not a routine
// chat. The title is the agent placeholder, so a first prompt may still replace it.
ChatThread edit_agent_chat() {
  ChatThread thread = chat_testing::general_chat();
  thread.title = "New chat";
  thread.profile_id = chat_testing::agent_profile().id;
  return thread;
}

TEST(ChatTranscript, PromptIsTrimmedCheckedAndStartsTheTurn) {
  ChatThread thread = chat_testing::general_chat();
  const LocalFileAttachment attachment{"/home/ada/a.txt", "a.txt", false, 3};
  // The prompt has white space of several kinds at both ends, so the stored text shows that
  // trimming happened before the item was made.
  ASSERT_EQ(outcome(thread.append_user_prompt_with_attachments("p-1", "\n\n  Fix the build\r\n", 2000, {attachment})),
            "ok");
  ASSERT_EQ(thread.items.size(), 1u);
  const ChatItem& prompt = thread.items[0];
  EXPECT_EQ(prompt.text, "Fix the build");
  EXPECT_EQ(prompt.kind, ChatItemKind::User);
  EXPECT_EQ(prompt.created_at_unix_ms, 2000);
  // A prompt arrives whole, so none of the fields that describe streamed or tool output may be
  // set.
  EXPECT_FALSE(prompt.streaming || prompt.title || prompt.status || prompt.exit_code);
  EXPECT_EQ(prompt.attachments, std::vector<LocalFileAttachment>{attachment});
  EXPECT_EQ(thread.status, ChatThreadStatus::Running);
  EXPECT_EQ(thread.updated_at_unix_ms, 2000);

  struct Case {
    const char* name;
    std::string id;
    std::string prompt;
    std::int64_t now;
    std::vector<LocalFileAttachment> attachments;
    ChatThreadStatus status;
    const char* expected;
  };
  const std::string huge(kChatItemTextMaxBytes, 'x');
  // The two 8 MiB rows fix where the limit is measured: spaces around a text of exactly the limit
  // do not count, one more real byte does. The attachment rows pass the early checks and are
  // refused by the item's own validation.
  const Case cases[] = {
      {"only spaces", "p-2", " \t\u3000 ", 3000, {}, ChatThreadStatus::Idle, "The chat prompt is invalid."},
      {"a NUL character",
       "p-2",
       std::string("a\0b", 3),
       3000,
       {},
       ChatThreadStatus::Idle,
       "The chat prompt is invalid."},
      {"8 MiB after trimming", "p-2", "  " + huge + "\n", 3000, {}, ChatThreadStatus::Idle, "ok"},
      {"8 MiB and one byte", "p-2", huge + "y", 3000, {}, ChatThreadStatus::Idle, "The chat prompt is invalid."},
      {"an id with a line feed", "p\n2", "hi", 3000, {}, ChatThreadStatus::Idle, "The chat prompt is invalid."},
      {"while running", "p-2", "hi", 3000, {}, ChatThreadStatus::Running, "A chat turn is already active."},
      {"while waiting", "p-2", "hi", 3000, {}, ChatThreadStatus::Waiting, "A chat turn is already active."},
      {"after an error", "p-2", "hi", 3000, {}, ChatThreadStatus::Error, "ok"},
      {"a repeated id", "p-1", "hi", 3000, {}, ChatThreadStatus::Idle, "Chat item identifiers must be unique."},
      {"an earlier time", "p-2", "hi", 1999, {}, ChatThreadStatus::Idle, "The chat mutation timestamp is invalid."},
      {"21 attachments", "p-2", "hi", 3000, std::vector<LocalFileAttachment>(21, attachment), ChatThreadStatus::Idle,
       "A chat transcript item is invalid."},
      {"a relative attachment",
       "p-2",
       "hi",
       3000,
       {{"a.txt", "a.txt", false, 1}},
       ChatThreadStatus::Idle,
       "A chat attachment is invalid."},
  };
  for (const auto& c : cases) {
    // Each row starts from the thread that already holds "p-1" at time 2000. That makes "p-1" a
    // repeated id and 1999 an earlier time. The status is set by hand because the first prompt
    // left it Running.
    ChatThread subject = thread;
    subject.status = c.status;
    const ChatThread before = subject;
    EXPECT_EQ(outcome(subject.append_user_prompt_with_attachments(c.id, c.prompt, c.now, c.attachments)), c.expected)
        << c.name;
    if (std::string_view(c.expected) != "ok") {
      // Whole threads are compared, so a leftover item or a changed title, status or time would
      // show.
      EXPECT_EQ(subject, before) << c.name << ": unchanged on failure";
    }
  }
}

// The prompt is appended in place: when the thread it lands in does not
// validate, the item, status, time and title are all put back.
TEST(ChatTranscript, AFailedPromptLeavesTheThreadAsItWas) {
  // Nothing in the prompt is wrong here, so the early checks pass and the failure comes from
  // validating the thread after the append. That is the path which has to undo its changes.
  ChatThread placeholder = chat_testing::general_chat();
  placeholder.usage.cost_usd = -1;  // no longer valid, whatever the prompt
  ChatThread titled = placeholder;
  // The second thread has an item already and a manual title, so undoing must remove just the new
  // item and keep the earlier one.
  titled.items.push_back(item("a-1", ChatItemKind::Assistant, "Earlier answer"));
  titled.title = "Release checklist";
  titled.title_origin = ChatTitleOrigin::Manual;
  // The placeholder thread has its title and origin replaced before the failure; the titled one
  // does not. Both must come back equal to their start.
  for (const ChatThread& thread : {placeholder, titled}) {
    ChatThread subject = thread;
    EXPECT_NE(outcome(subject.append_user_prompt_with_attachments("p-1", "Fix the build", 2000, {})), "ok");
    EXPECT_EQ(subject, thread) << thread.title;
  }
}

// Follows one chat through placeholder, fallback, generated and manual titles. The steps depend on
// each other, as each origin decides which change is accepted next.
TEST(ChatTranscript, TitleLifecycleOfAGeneralChat) {
  ChatThread thread = chat_testing::general_chat();
  EXPECT_EQ(thread.effective_title_origin(), ChatTitleOrigin::Placeholder);

  ASSERT_TRUE(
      thread.append_user_prompt_with_attachments("p-1", "@src/main.rs  Explain the parser\nin detail", 2000, {}));
  // The mention and the two spaces go first, then the line feed ends the title line.
  EXPECT_EQ(thread.title, "Explain the parser");
  EXPECT_EQ(thread.title_origin, ChatTitleOrigin::Fallback);

  // A title generated for another prompt, or an invalid one, is not taken.
  EXPECT_FALSE(thread.apply_generated_title("Parser walkthrough", "Explain the parser"));
  // The prompt matches here; the title is refused because it is a placeholder.
  EXPECT_FALSE(thread.apply_generated_title("New thread", "@src/main.rs  Explain the parser\nin detail"));
  EXPECT_TRUE(thread.apply_generated_title("Parser walkthrough", "@src/main.rs  Explain the parser\nin detail"));
  EXPECT_EQ(thread.title, "Parser walkthrough");
  EXPECT_EQ(thread.title_origin, ChatTitleOrigin::Generated);
  // Still the prompt's time: taking a generated title does not count as an update.
  EXPECT_EQ(thread.updated_at_unix_ms, 2000);
  EXPECT_FALSE(thread.apply_generated_title("Another title", "@src/main.rs  Explain the parser\nin detail"))
      << "a generated title is final for title runs";

  // The first prompt left the chat Running, and a second one would be refused as a turn already
  // active.
  thread.status = ChatThreadStatus::Idle;
  ASSERT_TRUE(thread.append_user_prompt_with_attachments("p-2", "Second question", 3000, {}));
  EXPECT_EQ(thread.title, "Parser walkthrough") << "only the first prompt titles the chat";

  ASSERT_EQ(outcome(thread.rename_title("  My parser notes \n", 4000)), "ok");
  EXPECT_EQ(thread.title, "My parser notes");
  EXPECT_EQ(thread.title_origin, ChatTitleOrigin::Manual);
  EXPECT_EQ(thread.updated_at_unix_ms, 4000);
  // The prompt matches and the title is valid, so only the Manual origin can refuse it.
  EXPECT_FALSE(thread.apply_generated_title("Late title", "@src/main.rs  Explain the parser\nin detail"));
}

TEST(ChatTranscript, FirstPromptTitlesDependOnTheScope) {
  // The seed of a lone mention is empty, so the text stays the general placeholder while the
  // origin moves on to Fallback. A title run can then still name the chat.
  ChatThread mention_only = chat_testing::general_chat();
  ASSERT_TRUE(mention_only.append_user_prompt_with_attachments("p-1", "@docs/spec.md", 2000, {}));
  EXPECT_EQ(mention_only.title, "New thread");
  EXPECT_EQ(mention_only.title_origin, ChatTitleOrigin::Fallback);

  ChatThread agent = edit_agent_chat();
  ASSERT_TRUE(agent.append_user_prompt_with_attachments("p-1", "@docs/spec.md summarise", 2000, {}));
  EXPECT_EQ(agent.title, "@docs/spec.md summarise") << "Agent chats take the literal prompt";
  EXPECT_EQ(agent.title_origin, ChatTitleOrigin::Fallback);

  // A thread with no stored origin and a title of its own is not treated as a placeholder, so the
  // prompt leaves both title and origin alone.
  ChatThread older = chat_testing::general_chat();
  older.title_origin.reset();
  older.title = "Kept from before";
  ASSERT_TRUE(older.append_user_prompt_with_attachments("p-1", "Hello", 2000, {}));
  EXPECT_EQ(older.title, "Kept from before");
  EXPECT_EQ(older.title_origin, std::nullopt);

  // A first line of control characters alone does not become an empty title.
  ChatThread controls = chat_testing::general_chat();
  // "\x07\x08" survives trimming, as these are controls and not white space. They become two
  // spaces, the line counts as blank, and the next line is used.
  ASSERT_EQ(outcome(controls.append_user_prompt_with_attachments("p-1", "\x07\x08\nreal question", 2000, {})), "ok");
  EXPECT_EQ(controls.title, "real question");
}

TEST(ChatTranscript, RenameChecksTitleAndTime) {
  ChatThread thread = chat_testing::general_chat();
  // The update time is moved past the creation time, so 1499 is refused against the last update;
  // 1500 is equal to it and passes.
  thread.updated_at_unix_ms = 1500;
  std::string clusters;
  for (int i = 0; i < 161; ++i) clusters += "e\u0301";
  EXPECT_EQ(outcome(thread.rename_title(clusters, 2000)), "The chat title is invalid.");
  EXPECT_EQ(outcome(thread.rename_title("   ", 2000)), "The chat title is invalid.");
  EXPECT_EQ(outcome(thread.rename_title("Fine", 1499)), "The chat mutation timestamp is invalid.");
  EXPECT_EQ(outcome(thread.rename_title("Fine", 1500)), "ok");
}

TEST(ChatTranscript, UpsertReplacesKeepingStreamedTextAndCreationTime) {
  ChatThread thread = chat_testing::general_chat();
  // 99 stands in for an error, as no item here can have that index; the first delta must create
  // item 0.
  ASSERT_EQ(thread.append_delta_at(std::nullopt, "a-1", "Hel", 2000).value_or(99), 0u);
  // The later time 2500 must not show up anywhere: a delta to an existing item only adds text.
  ASSERT_EQ(thread.append_delta_at(0, "a-1", "lo", 2500).value_or(99), 0u);
  EXPECT_EQ(thread.items[0].text, "Hello");
  EXPECT_TRUE(thread.items[0].streaming);
  EXPECT_EQ(thread.items[0].kind, ChatItemKind::Assistant);
  EXPECT_EQ(thread.items[0].created_at_unix_ms, 2000);

  // The closing item carries an empty text and a time of 9000. The first must not erase "Hello"
  // and the second must not replace 2000.
  ChatItem finished = item("a-1", ChatItemKind::Assistant, "", 9000);
  finished.status = ChatItemStatus::Completed;
  ASSERT_EQ(thread.upsert_item_at(0, finished).value_or(99), 0u);
  EXPECT_EQ(thread.items[0].text, "Hello") << "an empty text keeps the streamed text";
  EXPECT_EQ(thread.items[0].created_at_unix_ms, 2000);
  // The streaming flag comes from the replacement, so a closing item ends the stream without a
  // separate call.
  EXPECT_FALSE(thread.items[0].streaming);
  EXPECT_EQ(thread.items[0].status, ChatItemStatus::Completed);

  // A text that is not empty replaces the streamed one whole; it is not appended to it.
  ASSERT_TRUE(thread.upsert_item(item("a-1", ChatItemKind::Assistant, "Hello, world", 9500)));
  EXPECT_EQ(thread.items[0].text, "Hello, world");
  EXPECT_EQ(thread.items[0].created_at_unix_ms, 2000);
  // No item has this id, so the same call that replaced an item above now appends one.
  ASSERT_TRUE(thread.upsert_item(item("t-1", ChatItemKind::Tool, "out")));
  EXPECT_EQ(thread.items.size(), 2u);
  EXPECT_EQ(thread.updated_at_unix_ms, 1000) << "item operations leave the update time alone";
}

TEST(ChatTranscript, ItemOperationsRefuseWithoutChangingTheTranscript) {
  ChatThread thread = chat_testing::general_chat();
  // Two items are enough to tell a wrong index (0 for "b") from one past the end (2).
  thread.items = {item("a", ChatItemKind::Assistant, "x"), item("b", ChatItemKind::Tool, "y")};
  struct Case {
    const char* name;
    std::function<std::expected<std::size_t, AppError>(ChatThread&)> act;
    const char* expected;
  };
  const std::string long_id(257, 'i');
  // Rows that pass no index also leave the id argument at its default, so they show that the
  // default searches for duplicates. The last row is the one success: an empty delta is accepted
  // and adds nothing.
  const Case cases[] = {
      {"insert an existing id",
       [](ChatThread& t) { return t.upsert_item_at(std::nullopt, item("b", ChatItemKind::Note, "")); },
       "The chat transcript item index is invalid."},
      {"replace at a wrong index",
       [](ChatThread& t) { return t.upsert_item_at(0, item("b", ChatItemKind::Note, "z")); },
       "The chat transcript item index is invalid."},
      {"replace past the end", [](ChatThread& t) { return t.upsert_item_at(2, item("c", ChatItemKind::Note, "z")); },
       "The chat transcript item index is invalid."},
      {"an invalid item",
       [](ChatThread& t) { return t.upsert_item_at(std::nullopt, item("", ChatItemKind::Note, "")); },
       "A chat transcript item is invalid."},
      {"a delta with a 257-character id",
       [&](ChatThread& t) { return t.append_delta_at(std::nullopt, long_id, "x", 1); },
       "The chat stream delta is invalid."},
      {"a delta at another item", [](ChatThread& t) { return t.append_delta_at(1, "a", "x", 1); },
       "The chat transcript item index is invalid."},
      {"a new delta under an existing id", [](ChatThread& t) { return t.append_delta_at(std::nullopt, "a", "x", 1); },
       "The chat transcript item index is invalid."},
      {"an empty delta", [](ChatThread& t) { return t.append_delta_at(0, "a", "", 1); }, "ok"},
  };
  for (const auto& c : cases) {
    ChatThread subject = thread;
    auto result = c.act(subject);
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    // On success a row may change its copy, so equality is asked only of refusals.
    if (!result) {
      EXPECT_EQ(subject, thread) << c.name;
    }
  }
}

TEST(ChatTranscript, TranscriptAndItemTextLimits) {
  ChatThread thread = chat_testing::general_chat();
  thread.items.reserve(kChatMaxItems);
  // The items are pushed directly, because going through upsert_item_at would scan all earlier ids
  // for each new item.
  for (std::size_t i = 0; i < kChatMaxItems; ++i) {
    thread.items.push_back(item("i" + std::to_string(i), ChatItemKind::Note, ""));
  }
  // Both refusals apply to "i5", an id already present in a full transcript, so the message shows
  // which check runs first.
  EXPECT_EQ(outcome(thread.upsert_item_at(std::nullopt, item("i5", ChatItemKind::Note, ""))),
            "The chat transcript item index is invalid.")
      << "the id check comes first";
  EXPECT_EQ(outcome(thread.upsert_item_at(std::nullopt, item("new", ChatItemKind::Note, ""))),
            "The chat transcript is too large.");
  // A first delta creates its item through upsert_item_at, so it meets the same count limit.
  EXPECT_EQ(outcome(thread.append_delta_at(std::nullopt, "new", "x", 1)), "The chat transcript is too large.");
  EXPECT_EQ(thread.items.size(), kChatMaxItems);

  ChatThread big = chat_testing::general_chat();
  // One byte of room is left: "yz" must be refused whole, not cut to fit, and "y" then fills the
  // text to exactly the limit.
  big.items = {item("a", ChatItemKind::Assistant, std::string(kChatItemTextMaxBytes - 1, 'x'))};
  EXPECT_EQ(outcome(big.append_delta_at(0, "a", "yz", 1)), "The chat transcript is too large.");
  EXPECT_EQ(big.items[0].text.size(), kChatItemTextMaxBytes - 1);
  EXPECT_EQ(outcome(big.append_delta_at(0, "a", "y", 1)), "ok");
  EXPECT_EQ(big.items[0].text.size(), kChatItemTextMaxBytes);
}

TEST(ChatTranscript, PinningIsForGeneralChatsOnly) {
  ChatThread thread = chat_testing::general_chat();
  EXPECT_EQ(thread.set_pinned(true).value_or(false), true);
  EXPECT_TRUE(thread.pinned);
  // Pinning leaves the update time as it was.
  EXPECT_EQ(thread.updated_at_unix_ms, 1000);
  // Already pinned: nothing changes and nothing is revalidated.
  thread.title.clear();
  // The empty title has made the thread invalid, so "ok" is possible only if the call returns
  // before validating.
  EXPECT_EQ(outcome(thread.set_pinned(true)), "ok");
  // The fallback is true, so an error would fail this check and not pass as "nothing changed".
  EXPECT_EQ(thread.set_pinned(true).value_or(true), false);
  // A real change is validated, and the empty title now refuses it. The change was made on a copy,
  // so the pin stays set.
  EXPECT_EQ(outcome(thread.set_pinned(false)), "The chat thread is invalid.");
  EXPECT_TRUE(thread.pinned);

  ChatThread agent = edit_agent_chat();
  EXPECT_EQ(outcome(agent.set_pinned(true)), "Only a general chat can be pinned.");
}

// Only a chat with both a profile and a routine can be settled; the agent chat below has just the
// profile.
TEST(ChatTranscript, InterruptedRoutineChatSettlesAsError) {
  ChatThread routine = edit_agent_chat();
  routine.routine_id = core::Uuid::v4();
  routine.status = ChatThreadStatus::Running;
  routine.updated_at_unix_ms = 5000;
  routine.items = {item("a", ChatItemKind::Assistant, "partial"), item("b", ChatItemKind::Tool, "")};
  // Both items are left streaming, so clearing the flag on the last or first one alone would not
  // pass.
  routine.items[0].streaming = routine.items[1].streaming = true;

  ChatThread later = routine;
  ASSERT_EQ(outcome(later.settle_interrupted_routine_after_hydration(7000)), "ok");
  EXPECT_EQ(later.status, ChatThreadStatus::Error);
  EXPECT_FALSE(later.items[0].streaming || later.items[1].streaming);
  EXPECT_EQ(later.updated_at_unix_ms, 7000);

  // The given time lies before the stored update, so the stored 5000 is kept and the call still
  // succeeds.
  ChatThread earlier = routine;
  ASSERT_EQ(outcome(earlier.settle_interrupted_routine_after_hydration(3000)), "ok");
  EXPECT_EQ(earlier.updated_at_unix_ms, 5000);

  ChatThread agent = edit_agent_chat();
  EXPECT_EQ(outcome(agent.settle_interrupted_routine_after_hydration(7000)),
            "Only a routine Chat can be settled as interrupted.");
  // The chat is a routine chat here; the negative time alone causes the refusal, which carries the
  // same message.
  EXPECT_EQ(outcome(routine.settle_interrupted_routine_after_hydration(-1)),
            "Only a routine Chat can be settled as interrupted.");
}

}  // namespace
}  // namespace vz::domain
