/*
 * Holds the streamed payload to the bytes of domain::write_chat_thread_json, which serves as the
 * reference. One test compares the text of a full and a sparse thread; the other uses counting
 * sinks to check that a refusal ends in false.
 */
#include "chat/service/views/chat_payload_json.hpp"

#include <string>

#include <gtest/gtest.h>

#include "domain/chat/chat_thread.hpp"

namespace vz::chat {
namespace {

domain::ChatThread every_member_thread() {
  domain::ChatThread thread;
  thread.id = *core::Uuid::parse("11111111-1111-4111-8111-111111111111");
  thread.profile_id = *core::Uuid::parse("22222222-2222-4222-8222-222222222222");
  thread.provider = domain::AgentEngine::Codex;
  thread.places = {"/home/ada/work"};
  thread.title = "Tab \t and \"quotes\"";
  thread.title_origin = domain::ChatTitleOrigin::Manual;
  domain::ChatItem item;
  item.id = "a";
  item.kind = domain::ChatItemKind::Tool;
  // The newline and the control character 0x01 must be escaped in a JSON string, so this covers
  // the escaping of item text.
  item.text = "output\nwith lines \x01";
  item.tool_name = "Bash";
  item.status = domain::ChatItemStatus::Failed;
  item.exit_code = -3;
  // Two items are needed to exercise the separator between them.
  thread.items = {item, item};
  thread.items[1].id = "b";
  thread.needs_provider_handoff = true;
  thread.builder_plan_override = false;
  thread.builder_model_override = true;
  thread.model = "gpt-5";
  thread.provider_options = {{"reasoningEffort", std::string("high")}, {"flag", true}};
  thread.usage = {.input_tokens = 3, .output_tokens = 4, .cost_usd = 0.25};
  thread.engine_usage_total = domain::ChatUsage{.input_tokens = 1, .output_tokens = 2, .cost_usd = 1.0};
  thread.tab_order = 2.5;
  thread.task_workspace_id = *core::Uuid::parse("33333333-3333-4333-8333-333333333333");
  thread.created_at_unix_ms = 10;
  thread.updated_at_unix_ms = 20;
  return thread;
}

TEST(ThreadPayload, StreamsTheStoredPayload) {
  // Starts from the full thread and takes members away, to cover the empty item list and the
  // absent optionals.
  domain::ChatThread bare = every_member_thread();
  bare.items.clear();
  bare.title_origin.reset();
  bare.needs_provider_handoff = false;
  bare.builder_model_override = false;
  bare.builder_plan_override.reset();
  bare.tab_order.reset();
  bare.task_workspace_id.reset();
  for (const domain::ChatThread& thread : {every_member_thread(), bare}) {
    std::string streamed;
    StringSink sink(streamed);
    EXPECT_TRUE(write_chat_thread_payload(thread, sink));
    EXPECT_EQ(streamed, domain::write_chat_thread_json(thread));
  }
}

TEST(ThreadPayload, StopsWhenTheSinkRefuses) {
  const domain::ChatThread thread = every_member_thread();
  const std::uint64_t size = domain::write_chat_thread_json(thread).size();
  CountingWriter exact(size);
  // The limit is inclusive: a payload of exactly that many bytes still passes.
  EXPECT_TRUE(write_chat_thread_payload(thread, exact));
  EXPECT_EQ(exact.count(), size);
  // One byte less must make the write fail and leave the writer marked as exceeded.
  CountingWriter short_by_one(size - 1);
  EXPECT_FALSE(write_chat_thread_payload(thread, short_by_one));
  EXPECT_TRUE(short_by_one.exceeded());
}

}  // namespace
}  // namespace vz::chat
