/*
 * Exercises the text helpers and the event variant at their edges: limits, blanks, multi-byte
 * characters, and missing or wrongly typed JSON. Most tests run tables in which an empty optional
 * means that no result is expected. The last test guards the order of the event alternatives,
 * which other code may take as their numbering.
 */
#include "domain/chat_engine_event.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vz::domain {
namespace {

TEST(ChatEngineEvent, CompactLabel) {
  // Each row holds the text, the limit in characters and the expected label. Five "é" take ten
  // bytes but count as five, so a limit of 3 keeps two and the ellipsis.
  const std::tuple<std::string, std::size_t, std::optional<std::string>> cases[] = {
      {"  a\t\nb  ", 10, "a b"},
      {"   \a ", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"abcdef", 4, "abc\u2026"},
      {"ab cdef", 4, "ab\u2026"},  // the space before the cut is dropped
      {"abcd", 4, "abcd"},
      {"abcd   ", 4, "abcd"},  // trailing separators do not overflow
      {"ab cd", 5, "ab cd"},
      {"\u00a0caf\u00e9\u3000\u0085bar\u2028", 10, "caf\u00e9 bar"},  // Unicode blanks and C1 controls separate
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},    // counted in characters
      {"abc", 1, "\u2026"},
      {"abc", 0, std::nullopt},
      {"a\u200bb", 10, "a\u200bb"},  // zero-width space is not White_Space
  };
  for (const auto& [text, max, expected] : cases) {
    SCOPED_TRACE(text + " / " + std::to_string(max));
    EXPECT_EQ(compact_label(text, max), expected);
  }
}

TEST(ChatEngineEvent, ToolDetail) {
  // The rows cover both ways to fall through to a later key, a value of the wrong type and a blank
  // string, and inputs that are not objects at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"path":3,"command":"git  status"})", "git status"},
      {R"({"file_path":"   "})", std::nullopt},
      {R"({"name":"n","url":"https://x","description":"d"})", "https://x"},
      {R"({"file_path":"   ","path":"src"})", "src"},
      {R"({"text":{"a":1},"name":"fallback"})", "fallback"},
      {R"({"other":"x"})", std::nullopt},
      {R"(["path","x"])", std::nullopt},
      {R"("path")", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    const core::Json input = core::parse_json(json).value();
    EXPECT_EQ(tool_detail(&input), expected);
  }
  EXPECT_EQ(tool_detail(nullptr), std::nullopt);
  const core::Json long_input = {{"command", std::string(300, 'x')}};
  // The 200-character limit includes the ellipsis, so 199 of the 300 characters remain.
  EXPECT_EQ(tool_detail(&long_input), std::string(199, 'x') + "\u2026");
}

TEST(ChatEngineEvent, StringField) {
  // "a" and "A" are separate members, which shows that the lookup is case-sensitive.
  const core::Json object = core::parse_json(R"({"a":"x","b":1,"A":"upper"})").value();
  EXPECT_EQ(string_field(&object, "a"), "x");
  EXPECT_EQ(string_field(&object, "b"), std::nullopt);
  EXPECT_EQ(string_field(&object, "c"), std::nullopt);
  EXPECT_EQ(string_field(&object, "A"), "upper");
  EXPECT_EQ(string_field(nullptr, "a"), std::nullopt);
  const core::Json array = core::parse_json(R"(["a"])").value();
  EXPECT_EQ(string_field(&array, "a"), std::nullopt);
}

TEST(ChatEngineEvent, ClippingKeepsWholeCharacters) {
  // The limit counts characters: the two kept here take three bytes.
  EXPECT_EQ(clipped_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(clipped_chars("hi", 5), "hi");

  // 9 MiB: exactly 8 MiB when that is a boundary, fewer when it would split.
  const std::string ascii(9u * 1024u * 1024u, 'a');
  const ChatItem whole = transcript_item("i", ChatItemKind::Assistant, ascii, 5);
  EXPECT_EQ(whole.text.size(), kEngineItemTextMaxBytes);
  // One byte short of the limit, so the first byte of the "é" added next still fits and the second
  // does not.
  std::string split(kEngineItemTextMaxBytes - 1, 'a');
  split += "\u00e9";  // two bytes straddling the limit
  split += std::string(1024, 'b');
  const ChatItem cut = transcript_item("i", ChatItemKind::Assistant, split, 5);
  // The whole "é" is dropped instead of half of it being kept, leaving the text one byte under the
  // limit.
  EXPECT_EQ(cut.text.size(), kEngineItemTextMaxBytes - 1);

  EXPECT_EQ(cut.id, "i");
  EXPECT_TRUE(cut.streaming);
  EXPECT_EQ(cut.created_at_unix_ms, 5);
  // Tests presence, not content: a title set to an empty string would fail here too.
  EXPECT_FALSE(cut.title || cut.detail || cut.tool_name || cut.status || cut.exit_code);
  EXPECT_TRUE(cut.attachments.empty());
}

TEST(ChatEngineEvent, TokenCore) {
  // Closing marks need not mirror the opening ones, a text of nothing but marks trims to empty,
  // and a slash is not a mark.
  const std::pair<std::string, std::string> cases[] = {
      {"(`word`),", "word"}, {"\"\"", ""}, {"{[<'x'>]};", "x"}, {"a(b)c", "a(b)c"}, {"", ""}, {"path/", "path/"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(token_core(text), expected) << text;
}

TEST(ChatEngineEvent, PushRedaction) {
  std::vector<std::string> notes{"a", "b"};
  push_redaction(notes, "b");
  EXPECT_EQ(notes, (std::vector<std::string>{"a", "b"}));
  push_redaction(notes, "a");
  // "a" is already in the list but not at its end, so it is added again.
  EXPECT_EQ(notes, (std::vector<std::string>{"a", "b", "a"}));
  std::vector<std::string> empty;
  push_redaction(empty, "x");
  EXPECT_EQ(empty, std::vector<std::string>{"x"});
}

TEST(ChatEngineEvent, VariantOrderIsTheEventNumbering) {
  // This list is the expected numbering; an alternative inserted in the middle of the variant
  // shifts the later indexes and fails the loop below.
  const ChatEngineEvent events[] = {
      ChatEngineEvent::ResumeCursor{},
      ChatEngineEvent::Item{},
      ChatEngineEvent::Delta{},
      ChatEngineEvent::Usage{},
      ChatEngineEvent::EngineUsageTotal{},
      ChatEngineEvent::ApprovalRequested{},
      ChatEngineEvent::ApprovalResolved{},
      ChatEngineEvent::Failed{},
      ChatEngineEvent::Completed{},
  };
  for (std::size_t i = 0; i < std::size(events); ++i) EXPECT_EQ(events[i].value.index(), i);
  // The same usage figures in two alternatives must compare unequal, since a turn's own usage and
  // a running total mean different things.
  EXPECT_NE(ChatEngineEvent(ChatEngineEvent::Usage{{1, 2, 0.5}}),
            ChatEngineEvent(ChatEngineEvent::EngineUsageTotal{{1, 2, 0.5}}));
}

}  // namespace
}  // namespace vz::domain
