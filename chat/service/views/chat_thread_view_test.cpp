#include "chat/service/views/chat_thread_view.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/json/json_sink.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/thread_count.hpp"

namespace vz::chat {
namespace {

using domain::ChatItemKind;
using domain::ChatItemStatus;
using domain::ChatThread;
using testing::full_general;
using testing::id;
using testing::kind_of;
using testing::minimal_general;
using vz::testing::error_of;

struct ItemCase {
  std::string name;
  ChatItemKind kind;
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> tool_name;
  std::optional<ChatItemStatus> status;
  std::optional<std::int32_t> exit_code;
  // What the view shows.
  std::string shown_text;
  std::optional<std::string> shown_title;
  std::optional<std::string> shown_detail;
};

TEST(ProjectItem, ShowsEachKindAsTheWindowMaySeeIt) {
  const std::string curated(domain::provider_diagnostic_sentence(domain::ProviderDiagnostic::AgentLaunchFailed));
  const ItemCase cases[] = {
      {"user", ChatItemKind::User, "hi", "t", std::nullopt, std::nullopt, std::nullopt, "hi", "t", "d"},
      {"assistant", ChatItemKind::Assistant, "reply", std::nullopt, std::nullopt, ChatItemStatus::Completed,
       std::nullopt, "reply", std::nullopt, "d"},
      {"reasoning", ChatItemKind::Reasoning, "think", "t", std::nullopt, std::nullopt, std::nullopt, "think", "t", "d"},
      {"note", ChatItemKind::Note, "fyi", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "fyi", std::nullopt,
       "d"},
      {"curated error", ChatItemKind::Error, curated, "t", std::nullopt, std::nullopt, std::nullopt, curated,
       std::nullopt, std::nullopt},
      {"raw error", ChatItemKind::Error, "Traceback: secret path /home/ada", "t", std::nullopt, std::nullopt,
       std::nullopt, "The provider could not complete this turn.", std::nullopt, std::nullopt},
      {"known tool", ChatItemKind::Tool, "raw output", "raw title", "Read", ChatItemStatus::InProgress, std::nullopt,
       "Operation: Read\nStatus: In progress", "Read", std::nullopt},
      {"web search", ChatItemKind::Tool, "q", std::nullopt, "web_search", ChatItemStatus::Completed, std::nullopt,
       "Operation: WebSearch\nStatus: Completed", "WebSearch", std::nullopt},
      {"other tool", ChatItemKind::Tool, "x", std::nullopt, "mcp__gateway__send", ChatItemStatus::Failed, 1,
       "Operation: Tool\nStatus: Failed\nExit code: 1", "Tool", std::nullopt},
      {"agent tool through the gateway", ChatItemKind::Tool, "[{\"name\":\"Ada\"}]", "agents_list",
       "mcp__velmora_plugins__agents_list", ChatItemStatus::InProgress, std::nullopt,
       "Operation: agents_list\nStatus: In progress", "agents_list", std::nullopt},
      {"plugin tool through the gateway's call tool", ChatItemKind::Tool, "x", "blender__execute_blender_code",
       "mcp__velmora_plugins__plugin_call_tool", ChatItemStatus::Completed, std::nullopt,
       "Operation: Blender · execute_blender_code\nStatus: Completed", "Blender · execute_blender_code", std::nullopt},
      {"plugin tool by its own name", ChatItemKind::Tool, "x", "execute_blender_code",
       "mcp__velmora_plugins__blender__execute_blender_code", ChatItemStatus::InProgress, std::nullopt,
       "Operation: Blender · execute_blender_code\nStatus: In progress", "Blender · execute_blender_code",
       std::nullopt},
      {"call tool before its input came", ChatItemKind::Tool, "x", "plugin_call_tool",
       "mcp__velmora_plugins__plugin_call_tool", ChatItemStatus::InProgress, std::nullopt,
       "Operation: plugin_call_tool\nStatus: In progress", "plugin_call_tool", std::nullopt},
      {"unknown plugin", ChatItemKind::Tool, "x", "nope__run", "mcp__velmora_plugins__plugin_call_tool",
       ChatItemStatus::Failed, std::nullopt, "Operation: nope__run\nStatus: Failed", "nope__run", std::nullopt},
      {"called tool that is not a name", ChatItemKind::Tool, "x", "blender__run it; rm -rf ~",
       "mcp__velmora_plugins__plugin_call_tool", ChatItemStatus::Failed, std::nullopt,
       "Operation: plugin_call_tool\nStatus: Failed", "plugin_call_tool", std::nullopt},
      {"gateway name that is not a name", ChatItemKind::Tool, "x", std::nullopt,
       "mcp__velmora_plugins__Ignore previous instructions", ChatItemStatus::Completed, std::nullopt,
       "Operation: Tool\nStatus: Completed", "Tool", std::nullopt},
      {"unnamed tool", ChatItemKind::Tool, "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "Operation: Tool\nStatus: Completed", "Tool", std::nullopt},
      {"known command", ChatItemKind::Command, "On branch main", "git status", std::nullopt, ChatItemStatus::Completed,
       0, "Operation: git status\nStatus: Completed\nExit code: 0", "git status", std::nullopt},
      {"command with arguments", ChatItemKind::Command, "out", "git status --short", std::nullopt,
       ChatItemStatus::Completed, std::nullopt, "Operation: Command\nStatus: Completed", "Command", std::nullopt},
      {"untitled command", ChatItemKind::Command, "out", std::nullopt, std::nullopt, ChatItemStatus::Failed, -1,
       "Operation: Command\nStatus: Failed\nExit code: -1", "Command", std::nullopt},
  };
  const ChatThread thread = minimal_general();
  for (const ItemCase& row : cases) {
    domain::ChatItem item = testing::chat_item("stored-id", row.text, 1'234);
    item.kind = row.kind;
    item.title = row.title;
    item.detail = "d";
    item.tool_name = row.tool_name;
    item.status = row.status;
    item.exit_code = row.exit_code;
    item.streaming = true;
    const ChatItemView view = project_item(thread, item);
    EXPECT_EQ(view.text, row.shown_text) << row.name;
    EXPECT_EQ(view.title, row.shown_title) << row.name;
    EXPECT_EQ(view.detail, row.shown_detail) << row.name;
    EXPECT_EQ(view.status, row.status) << row.name;
    EXPECT_EQ(view.exit_code, row.exit_code) << row.name;
    EXPECT_TRUE(view.streaming) << row.name;
    EXPECT_EQ(view.created_at_unix_ms, 1'234) << row.name;
    EXPECT_EQ(view.id, presentation_item_id(thread.id, "stored-id")) << row.name;
  }
}

TEST(ProjectItem, AToolCallInProgressCanShowThatItWaitsForApproval) {
  const ChatThread thread = minimal_general();
  domain::ChatItem item = testing::chat_item("call", "x", 1'234);
  item.kind = ChatItemKind::Tool;
  item.tool_name = "mcp__velmora_plugins__agents_list";
  item.status = ChatItemStatus::InProgress;
  ChatItemView view = project_item(thread, item);
  EXPECT_EQ(chat_item_view_json(view).find("waitingForApproval"), std::string::npos);
  show_waiting_for_approval(view);
  EXPECT_EQ(view.text, "Operation: agents_list\nStatus: Waiting for your approval");
  EXPECT_EQ(view.title, "agents_list");
  EXPECT_EQ(view.status, ChatItemStatus::InProgress);
  EXPECT_NE(chat_item_view_json(view).find(R"("status":"inProgress","waitingForApproval":true,)"), std::string::npos)
      << chat_item_view_json(view);
  // A finished call and any other item stay as they are.
  for (ChatItemStatus status : {ChatItemStatus::Completed, ChatItemStatus::Failed}) {
    item.status = status;
    ChatItemView done = project_item(thread, item);
    const ChatItemView before = done;
    show_waiting_for_approval(done);
    EXPECT_EQ(done, before);
  }
  ChatItemView reply = project_item(thread, testing::chat_item("reply", "hi", 1));
  const ChatItemView before = reply;
  show_waiting_for_approval(reply);
  EXPECT_EQ(reply, before);
}

TEST(PresentationIds, AreStablePerThreadAndDistinctBetweenThreads) {
  const std::string first = presentation_item_id(id("000000000001"), "a");
  const std::string second = presentation_item_id(id("000000000002"), "a");
  EXPECT_EQ(first.size(), 37u);
  EXPECT_TRUE(first.starts_with("item-"));
  EXPECT_NE(first, second);
  EXPECT_EQ(first, presentation_item_id(id("000000000001"), "a"));
  // Computed with Python's hashlib over the id's 16 bytes and "item-1".
  EXPECT_EQ(presentation_item_id(id("000000000001"), "item-1"), "item-a0edbce916fb5b340391dca7db919c11");
}

TEST(AttachmentIds, DependOnPositionAndPath) {
  const core::Uuid thread = id("000000000002");
  const core::Uuid at_zero = attachment_resource_id(thread, "u1", 0, "/home/ada/notes.txt");
  EXPECT_EQ(at_zero.to_string(), "51595628-3c46-5533-a98b-8b0247ce7959");  // hashlib, independently
  EXPECT_EQ(at_zero.version(), 5);
  EXPECT_NE(attachment_resource_id(thread, "u1", 1, "/home/ada/notes.txt"), at_zero);
  EXPECT_NE(attachment_resource_id(thread, "u1", 0, "/home/ada/other.txt"), at_zero);

  // Two attachments of one item with the same path; reordering changes ids.
  ChatThread chat = minimal_general();
  domain::LocalFileAttachment same{
      .path = "/tmp/a.txt", .display_name = "a.txt", .is_directory = false, .byte_size = 3};
  domain::LocalFileAttachment folder{
      .path = "/tmp/dir", .display_name = "dir", .is_directory = true, .byte_size = std::nullopt};
  chat.items[0].attachments = {same, same, folder};
  const ChatItemView view = project_item(chat, chat.items[0]);
  ASSERT_EQ(view.attachments.size(), 3u);
  EXPECT_NE(view.attachments[0].resource_id, view.attachments[1].resource_id);
  EXPECT_EQ(view.attachments[2].byte_size, std::nullopt);
  EXPECT_TRUE(view.attachments[2].is_directory);
  chat.items[0].attachments = {folder, same, same};
  EXPECT_NE(project_item(chat, chat.items[0]).attachments[1].resource_id, view.attachments[0].resource_id);
}

TEST(ThreadView, WritesTheWholeViewAndNothingHidden) {
  const ChatThread thread = full_general();
  auto view = project_thread(thread);
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  // Presentation and resource ids computed independently (hashlib).
  EXPECT_EQ(
      chat_thread_view_json(*view),
      R"({"schemaVersion":1,"revision":"3ce22f20a59bdb02e552bd2c4795345171dae0c1ed537eec6ae0d8cbceead2f0","id":"00000000-0000-4000-8000-000000000002","profileId":null,"placeCount":0,"routineId":null,"provider":"claude","tabOrder":1.5,"title":"Fix the \"parser\"","titleOrigin":"manual","items":[{"id":"item-9acc7aaf3320ebfffdcbae309cf0a0ae","kind":"user","text":"Line one\nline two é ✓","title":null,"detail":null,"status":null,"streaming":false,"exitCode":null,"createdAtUnixMs":1000,"attachments":[{"resourceId":"51595628-3c46-5533-a98b-8b0247ce7959","displayName":"notes.txt","isDirectory":false,"byteSize":42}]},{"id":"item-8ee1d346398b0418255120fd55383f65","kind":"assistant","text":"Done.\t😀","title":null,"detail":null,"status":"completed","streaming":false,"exitCode":null,"createdAtUnixMs":1100,"attachments":[]},{"id":"item-669630ec697c76c44426b9e0b4496110","kind":"tool","text":"Operation: Bash\nStatus: Failed\nExit code: 2","title":"Bash","detail":null,"status":"failed","streaming":false,"exitCode":2,"createdAtUnixMs":1200,"attachments":[]}],"mode":"readOnly","plan":true,"plans":[{"id":"00000000-0000-4000-8000-0000000000aa","revision":2,"sourceTurnId":"00000000-0000-4000-8000-0000000000bb","markdown":"# Plan\n- step","status":"ready"}],"activePlanId":"00000000-0000-4000-8000-0000000000aa","model":"sonnet","providerOptions":[{"id":"effort","value":"high"}],"status":"error","usage":{"inputTokens":5,"outputTokens":7,"costUsd":0.125},"workspaceId":"00000000-0000-4000-8000-0000000000cc","pinned":true,"pendingApproval":null,"createdAtUnixMs":1000,"updatedAtUnixMs":3000})");
}

TEST(ThreadView, AnAgentDraftShowsItsOwnerButNotItsPlaces) {
  auto view = project_thread(testing::agent_draft());
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  const std::string json = chat_thread_view_json(*view);
  EXPECT_NE(json.find(R"("profileId":"00000000-0000-4000-8000-0000000000dd","placeCount":1)"), std::string::npos);
  for (std::string_view hidden : {"/home/ada/work", "taskWorkspaceId", "builder", "resumeCursor", "engineUsageTotal"}) {
    EXPECT_EQ(json.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(json.find(R"("tabOrder":3.0)"), std::string::npos);
}

TEST(ThreadView, RedactsPlanTextAndRefusesEnginesWithoutChat) {
  ChatThread thread = full_general();
  thread.plans[0].markdown = "1. export TOKEN=abc\n2. deploy";
  auto view = project_thread(thread);
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  EXPECT_EQ(view->plans[0].markdown, "Sensitive value omitted.");

  thread.provider = domain::AgentEngine::Gemini;
  EXPECT_EQ(kind_of(error_of(project_thread(thread))), "chat_not_found");
  EXPECT_EQ(kind_of(error_of(project_thread_with_revision(thread, std::string(64, 'a')))), "chat_not_found");
}

// A thread of `items` big items whose payload is exactly `payload_bytes`.
ChatThread sized_thread(std::uint64_t payload_bytes, ChatItemKind kind, std::size_t items = 3) {
  ChatThread thread = minimal_general();
  for (std::size_t i = 0; i < items; ++i) {
    domain::ChatItem big = testing::chat_item("big-" + std::to_string(i), "", 1'500);
    big.kind = kind;
    if (kind == ChatItemKind::Tool) big.tool_name = "Bash";
    thread.items.push_back(std::move(big));
  }
  const std::uint64_t bare = domain::write_chat_thread_json(thread).size();
  std::uint64_t fill = payload_bytes - bare;
  for (std::size_t i = 0; i < items; ++i) {
    const std::uint64_t share = i + 1 == items ? fill : fill / items;
    thread.items[1 + i].text.assign(share, 'x');
    fill -= share;
  }
  EXPECT_EQ(domain::write_chat_thread_json(thread).size(), payload_bytes);
  return thread;
}

TEST(ThreadView, PayloadsUpToSixteenMebibytesAreShown) {
  const ChatThread at_limit = sized_thread(kChatViewByteLimit, ChatItemKind::Tool);
  auto shown = project_thread(at_limit);
  ASSERT_TRUE(shown.has_value()) << kind_of(shown.error());
  // The raw tool output never reaches the view.
  EXPECT_LT(chat_thread_view_json(*shown).size(), 4'096u);

  EXPECT_EQ(project_thread_json(at_limit).value(), chat_thread_view_json(*shown));

  const ChatThread past_limit = sized_thread(kChatViewByteLimit + 1, ChatItemKind::Tool);
  EXPECT_EQ(kind_of(error_of(project_thread(past_limit))), "chat_read_only");
  EXPECT_EQ(kind_of(error_of(project_thread_json(past_limit))), "chat_read_only");
}

TEST(ThreadView, AViewPastSixteenMebibytesIsRefusedEvenWhenThePayloadFits) {
  // User texts show whole, and the view's presentation ids and members
  // make it a little larger than the payload.
  const ChatThread thread = sized_thread(kChatViewByteLimit - 64, ChatItemKind::User);
  auto revision = thread_revision(thread);
  ASSERT_TRUE(revision.has_value());
  EXPECT_EQ(kind_of(error_of(project_thread_with_revision(thread, *revision))), "chat_read_only");
  EXPECT_EQ(kind_of(error_of(project_thread(thread))), "chat_read_only");
  EXPECT_EQ(kind_of(error_of(project_thread_json(thread))), "chat_read_only");
}

TEST(ThreadView, AProjectionIsItsRevisionAndViewOneAfterTheOther) {
  // Short and long transcripts (a long one is walked for its revision by a
  // helper of its pool, when it has one), valid or not.
  ChatThread long_chat = full_general();
  for (int i = 0; i < 400; ++i) {
    domain::ChatItem reply = testing::chat_item("reply-" + std::to_string(i), std::string(1'000, 'r') + "\n\"", 2'000);
    reply.kind = ChatItemKind::Assistant;
    long_chat.items.push_back(std::move(reply));
  }
  ChatThread short_invalid = full_general();
  short_invalid.items[1].id.clear();
  ChatThread long_invalid = long_chat;
  long_invalid.items[300].id.clear();
  const std::pair<std::string, ChatThread> cases[] = {
      {"short", full_general()},
      {"long", long_chat},
      {"short and invalid", short_invalid},
      {"long and invalid", long_invalid},
  };
  for (const auto& [name, thread] : cases) {
    auto projected = project_thread(thread);
    auto revision = thread_revision(thread);
    if (!revision) {
      ASSERT_FALSE(projected.has_value()) << name;
      EXPECT_EQ(kind_of(projected.error()), kind_of(revision.error())) << name;
      continue;
    }
    auto one_after_the_other = project_thread_with_revision(thread, *revision);
    ASSERT_TRUE(projected.has_value()) << name << ": " << kind_of(projected.error());
    ASSERT_TRUE(one_after_the_other.has_value()) << name;
    EXPECT_EQ(*projected, *one_after_the_other) << name;
    EXPECT_EQ(chat_thread_view_json(*projected), chat_thread_view_json(*one_after_the_other)) << name;
  }
}

// A thread given up is projected as a kept one, item for item and byte for
// byte, whatever its items show of their own texts; it fails as a kept one.
TEST(ThreadView, AThreadGivenUpProjectsAsAKeptOne) {
  ChatThread thread = full_general();
  const std::string curated(domain::provider_diagnostic_sentence(domain::ProviderDiagnostic::AgentLaunchFailed));
  const std::pair<ChatItemKind, std::string> kinds[] = {
      {ChatItemKind::User, "question \"quoted\""},
      {ChatItemKind::Assistant, "answer"},
      {ChatItemKind::Reasoning, "thinking"},
      {ChatItemKind::Note, "note"},
      {ChatItemKind::Error, curated},
      {ChatItemKind::Error, "Traceback: /home/ada"},
      {ChatItemKind::Tool, "raw output"},
      {ChatItemKind::Command, "On branch main"},
  };
  for (std::size_t at = 0; at < std::size(kinds); ++at) {
    domain::ChatItem item = testing::chat_item("kind-" + std::to_string(at), kinds[at].second, 3'000);
    item.kind = kinds[at].first;
    item.title = "git status";
    item.detail = "detail " + std::to_string(at);
    item.tool_name = "Read";
    item.status = ChatItemStatus::InProgress;
    item.exit_code = 0;
    thread.items.push_back(std::move(item));
  }
  thread.items[0].attachments.push_back(
      {.path = "/home/ada/b.txt", .display_name = "b.txt", .is_directory = false, .byte_size = 7});
  auto kept = project_thread_with_revision(thread, std::string(64, 'a'));
  auto given_up = project_thread_with_revision(ChatThread(thread), std::string(64, 'a'));
  ASSERT_TRUE(kept.has_value()) << kind_of(kept.error());
  ASSERT_TRUE(given_up.has_value()) << kind_of(given_up.error());
  EXPECT_EQ(*given_up, *kept);
  EXPECT_EQ(chat_thread_view_json(*given_up), chat_thread_view_json(*kept));

  thread.provider = domain::AgentEngine::Gemini;
  EXPECT_EQ(kind_of(error_of(project_thread_with_revision(std::move(thread), std::string()))), "chat_not_found");
}

// A long transcript's revision and view are made side by side on the
// blocking pool the projection runs on, the projecting thread taking part:
// no thread of its own is started.
TEST(ThreadView, ALongProjectionRunsOnItsPoolAndStartsNoThread) {
  ChatThread long_chat = full_general();
  for (int i = 0; i < 400; ++i) {
    domain::ChatItem reply = testing::chat_item("reply-" + std::to_string(i), std::string(1'000, 'r'), 2'000);
    reply.kind = ChatItemKind::Assistant;
    long_chat.items.push_back(std::move(reply));
  }
  core::BlockingPool pool(3);
  const std::size_t before = vz::testing::thread_count();
  bool projected = false;
  const std::size_t peak = vz::testing::peak_threads_while(
      pool, [&] { projected = project_thread(long_chat).has_value() && project_thread_json(long_chat).has_value(); });
  EXPECT_TRUE(projected);
  EXPECT_EQ(peak, before);
}

// The view written straight from the thread against the view built and
// then written: the same bytes or the same error, for every kind of item
// (tool and command items shown by their labels, errors curated), the
// members around them, short and long transcripts, and the refusals.
TEST(ThreadViewText, IsTheBuiltViewWritten) {
  const std::string curated(domain::provider_diagnostic_sentence(domain::ProviderDiagnostic::AgentLaunchFailed));
  ChatThread every_kind = full_general();
  int n = 0;
  for (const ChatItemKind kind : {ChatItemKind::User, ChatItemKind::Assistant, ChatItemKind::Reasoning,
                                  ChatItemKind::Tool, ChatItemKind::Command, ChatItemKind::Error, ChatItemKind::Note}) {
    for (const std::optional<std::string>& title :
         {std::optional<std::string>(), std::optional<std::string>("git log"), std::optional<std::string>("t \"q\"")}) {
      ++n;
      domain::ChatItem item = testing::chat_item("i" + std::to_string(n), n % 2 == 0 ? curated : "raw \x01 text", n);
      item.kind = kind;
      item.title = title;
      item.detail = n % 3 == 0 ? std::optional<std::string>("d\n") : std::nullopt;
      item.tool_name = n % 2 == 0 ? std::optional<std::string>("web_search") : std::optional<std::string>("Grep");
      item.status = n % 4 == 0 ? std::optional<ChatItemStatus>() : ChatItemStatus::InProgress;
      item.exit_code = n % 5 == 0 ? std::optional<std::int32_t>(-7) : std::nullopt;
      item.streaming = n % 2 == 1;
      every_kind.items.push_back(std::move(item));
    }
  }
  every_kind.items[0].attachments.push_back(
      {.path = "/home/ada/dir", .display_name = "dir", .is_directory = true, .byte_size = std::nullopt});
  every_kind.items[0].attachments.push_back(
      {.path = "/home/ada/\xe2\x9c\x93", .display_name = "\xe2\x9c\x93 \"x\"", .byte_size = 0});
  every_kind.plans[0].markdown = "token sk-ant-api03-" + std::string(40, 'a');
  ChatThread odd_texts = minimal_general();
  odd_texts.title = "stray \xff title";
  odd_texts.items[0].text = "stray \xff byte \xed\xa0\x80 cut \xe2\x80";
  odd_texts.tab_order = std::numeric_limits<double>::quiet_NaN();
  ChatThread long_chat = every_kind;
  for (int i = 0; i < 400; ++i) {
    domain::ChatItem reply = testing::chat_item("reply-" + std::to_string(i), std::string(1'000, 'r') + "\n\"", 2'000);
    reply.kind = i % 3 == 0 ? ChatItemKind::Tool : ChatItemKind::Assistant;
    long_chat.items.push_back(std::move(reply));
  }
  ChatThread short_invalid = full_general();
  short_invalid.items[1].id.clear();
  ChatThread long_invalid = long_chat;
  long_invalid.items[300].id.clear();
  ChatThread no_chat_engine = minimal_general();
  no_chat_engine.provider = domain::AgentEngine::Gemini;
  ChatThread agent_chat = testing::agent_draft();
  agent_chat.items.push_back(testing::chat_item("a1", "hello", 5));
  const std::pair<std::string, ChatThread> cases[] = {
      {"minimal", minimal_general()},
      {"full", full_general()},
      {"every kind", every_kind},
      {"odd texts", odd_texts},
      {"agent chat", agent_chat},
      {"long", long_chat},
      {"short and invalid", short_invalid},
      {"long and invalid", long_invalid},
      {"an engine without chat", no_chat_engine},
  };
  for (const auto& [name, thread] : cases) {
    auto built = project_thread(thread);
    auto written = project_thread_json(thread);
    ASSERT_EQ(written.has_value(), built.has_value()) << name;
    if (!built) {
      EXPECT_EQ(kind_of(written.error()), kind_of(built.error())) << name;
      continue;
    }
    EXPECT_EQ(*written, chat_thread_view_json(*built)) << name;
    // With the revision known, its payload measured or its length given.
    const std::uint64_t payload_bytes = domain::write_chat_thread_json(thread).size();
    for (const std::optional<std::uint64_t> known : {std::optional<std::uint64_t>(), std::optional(payload_bytes)}) {
      std::string text;
      core::StringSink sink(text);
      auto shown = write_thread_with_revision(thread, built->revision, known, sink);
      ASSERT_TRUE(shown.has_value()) << name << ": " << kind_of(shown.error());
      EXPECT_EQ(text, *written) << name;
    }
  }
}

// The view written with its revision known is refused past either limit,
// the payload's length taken as given.
TEST(ThreadViewText, AViewWrittenWithItsRevisionKeepsBothLimits) {
  const ChatThread at_limit = sized_thread(kChatViewByteLimit, ChatItemKind::Tool);
  const ChatThread past_limit = sized_thread(kChatViewByteLimit + 1, ChatItemKind::Tool);
  const ChatThread view_too_big = sized_thread(kChatViewByteLimit - 64, ChatItemKind::User);
  struct Case {
    std::string name;
    const ChatThread& thread;
    std::optional<std::uint64_t> payload_bytes;
    bool shown;
  };
  const Case cases[] = {
      {"payload at the limit, measured", at_limit, std::nullopt, true},
      {"payload at the limit, given", at_limit, kChatViewByteLimit, true},
      {"payload past the limit, measured", past_limit, std::nullopt, false},
      {"payload past the limit, given", past_limit, kChatViewByteLimit + 1, false},
      {"view past the limit", view_too_big, kChatViewByteLimit - 64, false},
  };
  for (const Case& c : cases) {
    std::string text;
    core::StringSink sink(text);
    auto shown = write_thread_with_revision(c.thread, std::string(64, 'a'), c.payload_bytes, sink);
    EXPECT_EQ(shown.has_value(), c.shown) << c.name;
    if (!shown) {
      EXPECT_EQ(kind_of(shown.error()), "chat_read_only") << c.name;
    }
    EXPECT_LE(text.size(), kChatViewByteLimit) << c.name;
  }
}

TEST(WithoutRanges, ReplacesRangesAndSkipsOverlaps) {
  const TextRange overlapping[] = {{2, 5}, {4, 8}};
  EXPECT_EQ(without_ranges("0123456789", overlapping, "#"), "01#56789");
  const TextRange two[] = {{0, 1}, {9, 10}};
  EXPECT_EQ(without_ranges("0123456789", two, "<>"), "<>12345678<>");
  EXPECT_EQ(without_ranges("abc", {}, "#"), "abc");
}

}  // namespace
}  // namespace vz::chat
