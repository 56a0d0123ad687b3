// unity-build: excluded (keeps the batches of the other persistence tests as they were)
#include "persistence/chat_thread_payload.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/chat_store_test_support.hpp"

namespace vz::persistence::chat_testing {
namespace {

using domain::ChatThread;

// A thread with every kind of member set, and `text` wherever a string goes.
ChatThread thread_carrying(const std::string& text) {
  ChatThread thread = agent_thread(chat_id(7), chat_id(8));
  thread.title = text;
  thread.places.push_back(text);
  thread.resume_cursor = text;
  thread.model = text;
  thread.tab_order = 2.5;
  thread.usage = {.input_tokens = 12, .output_tokens = 34, .cost_usd = 0.125};
  // 0.125 is exact in binary and 0.1 is not, so both sorts of fraction have to come out with the
  // same digits.
  thread.engine_usage_total = domain::ChatUsage{.input_tokens = 1, .output_tokens = 2, .cost_usd = 0.1};
  thread.plans.push_back({.id = chat_id(9), .revision = 2, .source_turn_id = chat_id(10), .markdown = text});
  thread.active_plan_id = chat_id(9);
  domain::ChatItem tool = chat_item("item-2", text, 1'500);
  tool.kind = domain::ChatItemKind::Tool;
  tool.title = text;
  tool.detail = text;
  tool.tool_name = "Read";
  tool.status = domain::ChatItemStatus::Completed;
  tool.exit_code = -1;
  tool.streaming = true;
  thread.items.push_back(tool);
  // Doubling the text puts its last bytes in the middle of a string as well, so a sequence cut
  // short is also followed by ordinary characters.
  domain::ChatItem prompt = chat_item("item-3", text + text, 1'600);
  prompt.attachments.push_back({.path = "/home/ada/" + text, .display_name = text, .byte_size = 42});
  thread.items.push_back(prompt);
  return thread;
}

TEST(ChatThreadPayload, WritesTheBytesOfTheDocumentWriterForEveryKindOfText) {
  // In the block edge case the quote lands at index 15, the last byte of the first block, and the
  // newline at index 32, the first byte of the third.
  const std::string long_plain(70, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"plain", "release notes"},
      {"quotes and backslashes", R"(say "hi" \ back\slash)"},
      {"named escapes", "line\nfeed\ttab\rreturn\bback\fform"},
      {"other controls", std::string("nul\0one\x01unit\x1f del\x7f", 21)},
      // A byte to escape on either side of the sixteen-byte blocks.
      {"escape at a block edge", long_plain.substr(0, 15) + "\"" + long_plain.substr(0, 16) + "\n" + long_plain},
      {"only escapes", std::string(40, '\n')},
      {"multi-byte", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80 \xe4\xb8\xad"},
      {"stray byte",
       "before\xff"
       "after"},
      {"truncated sequence", "cut \xe2\x80"},
      {"overlong form", "\xc0\xaf slash"},
      {"surrogate", "\xed\xa0\x80 half"},
      {"past the last scalar", "\xf4\x90\x80\x80 big"},
      {"invalid with escapes", "\"\xfe\"\n"},
  };
  for (const auto& [name, text] : cases) {
    const ChatThread thread = thread_carrying(text);
    // The document writer is the reference, and whole strings are compared, so member order and
    // number format count as much as the escaping does.
    EXPECT_EQ(chat_thread_payload(thread), domain::write_chat_thread_json(thread)) << name;
  }
}

TEST(ChatThreadPayload, WritesALongTranscriptAsTheDocumentWriterDoes) {
  // Far more text than the first guess of the payload's size holds.
  ChatThread thread = general_thread(chat_id(1));
  std::string text;
  // Each seventh piece carries five characters that need an escape or sit beside one: newline, two
  // quotes and tab grow by a byte each. That is 572 pieces and 2288 extra bytes per text, well
  // over the 384 spare bytes reserved per item, so the output has to grow while it is written.
  for (int i = 0; i < 4'000; ++i) text += "piece " + std::to_string(i) + (i % 7 == 0 ? "\n\"q\"\t" : " ");
  for (int i = 0; i < 40; ++i) thread.items.push_back(chat_item("item-" + std::to_string(i + 2), text + "\\"));
  // An empty text among the long ones.
  thread.items.front().text.clear();
  EXPECT_EQ(chat_thread_payload(thread), domain::write_chat_thread_json(thread));
}

}  // namespace
}  // namespace vz::persistence::chat_testing
