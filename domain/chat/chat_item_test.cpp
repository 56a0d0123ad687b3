/*
 * Checks the limits, text predicates and JSON forms of chat items and usage totals against literal
 * expectations. The validation and refusal tests run tables, and a failing row prints its name or
 * its JSON text. Letters of several bytes show whether a limit counts bytes, characters or
 * clusters. The JSON tests compare exact written text, so member names and their order are part of
 * what is held fixed.
 */
#include "domain/chat/chat_item.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/chat/chat_test_support.hpp"
#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

using chat_testing::outcome;

using vz::testing::repeat;

// The defaults describe a valid file apart from the path, so a case that passes a bad path or size
// fails for that reason alone.
LocalFileAttachment file(std::string path, std::optional<std::int64_t> size = 10) {
  return LocalFileAttachment{std::move(path), "notes.txt", false, size};
}

TEST(ChatItem, ValidateHoldsEachLimitAtItsEdge) {
  // The two messages show which check refused the item: its own members and attachment count, or
  // one attachment's path, name or size.
  constexpr const char* kItemInvalid = "A chat transcript item is invalid.";
  constexpr const char* kAttachmentInvalid = "A chat attachment is invalid.";
  struct Case {
    const char* name;
    std::function<void(ChatItem&)> change;
    const char* expected;
  };
  // Two-byte letters tell characters from bytes: 256 of "é" are 512 bytes yet pass as an id, while
  // text is limited in bytes. The row with 21 attachments uses relative paths and still expects
  // the item message, so the count has to be checked before the attachments. Strings holding NUL
  // get an explicit length, because a plain literal would end there. In rows joined by a comma,
  // the attachment is assigned before its name is changed.
  const Case cases[] = {
      {"id of 256 characters", [](ChatItem& i) { i.id = repeat("é", 256); }, "ok"},
      {"id of 257 characters", [](ChatItem& i) { i.id = repeat("é", 257); }, kItemInvalid},
      {"empty id", [](ChatItem& i) { i.id.clear(); }, kItemInvalid},
      {"id with a tab", [](ChatItem& i) { i.id = "a\tb"; }, kItemInvalid},
      {"id with U+0085", [](ChatItem& i) { i.id = "a\u0085b"; }, kItemInvalid},
      {"text of exactly 8 MiB", [](ChatItem& i) { i.text.assign(kChatItemTextMaxBytes, 'x'); }, "ok"},
      {"text one byte over", [](ChatItem& i) { i.text.assign(kChatItemTextMaxBytes + 1, 'x'); }, kItemInvalid},
      {"text with breaks, tabs and NUL", [](ChatItem& i) { i.text = std::string("a\n\tb\0c", 6); }, "ok"},
      {"title with a line break", [](ChatItem& i) { i.title = "ran\nls"; }, "ok"},
      {"title with NUL", [](ChatItem& i) { i.title = std::string("a\0b", 3); }, kItemInvalid},
      {"empty title, detail and tool name", [](ChatItem& i) { i.title = i.detail = i.tool_name = ""; }, "ok"},
      {"title of 512 characters", [](ChatItem& i) { i.title = repeat("ж", 512); }, "ok"},
      {"title of 513 characters", [](ChatItem& i) { i.title = repeat("ж", 513); }, kItemInvalid},
      {"detail of 4,096 characters", [](ChatItem& i) { i.detail = repeat("ж", 4096); }, "ok"},
      {"detail of 4,097 characters", [](ChatItem& i) { i.detail = repeat("ж", 4097); }, kItemInvalid},
      {"tool name of 513 characters", [](ChatItem& i) { i.tool_name = repeat("t", 513); }, kItemInvalid},
      {"20 attachments", [](ChatItem& i) { i.attachments.assign(20, file("/a")); }, "ok"},
      {"21 attachments", [](ChatItem& i) { i.attachments.assign(21, file("relative")); }, kItemInvalid},
      {"display name of 255 characters",
       [](ChatItem& i) { i.attachments = {file("/a")}, i.attachments[0].display_name = repeat("ü", 255); }, "ok"},
      {"display name of 256 characters",
       [](ChatItem& i) { i.attachments = {file("/a")}, i.attachments[0].display_name = repeat("ü", 256); },
       kAttachmentInvalid},
      {"empty display name", [](ChatItem& i) { i.attachments = {file("/a")}, i.attachments[0].display_name = ""; },
       kAttachmentInvalid},
      {"folder with a size",
       [](ChatItem& i) {
         // Zero is still a size, so a folder has to leave it out altogether; a file of 0 bytes is
         // accepted.
         i.attachments = {LocalFileAttachment{"/src", "src", true, 0}};
       },
       kAttachmentInvalid},
      {"folder without a size",
       [](ChatItem& i) {
         i.attachments = {LocalFileAttachment{"/src", "src", true, std::nullopt}};
       },
       "ok"},
      {"file of 0 bytes", [](ChatItem& i) { i.attachments = {file("/a", 0)}; }, "ok"},
      {"negative size", [](ChatItem& i) { i.attachments = {file("/a", -1)}; }, kAttachmentInvalid},
      {"relative path", [](ChatItem& i) { i.attachments = {file("docs/a.txt")}; }, kAttachmentInvalid},
      {"drive letter and colon only", [](ChatItem& i) { i.attachments = {file("C:")}; }, kAttachmentInvalid},
      {"drive path with a backslash", [](ChatItem& i) { i.attachments = {file("C:\\Users\\a.txt")}; }, "ok"},
      {"drive path with a slash", [](ChatItem& i) { i.attachments = {file("d:/a.txt")}; }, "ok"},
      {"share path", [](ChatItem& i) { i.attachments = {file("\\\\server\\share\\a.txt")}; }, "ok"},
      {"path with a control character", [](ChatItem& i) { i.attachments = {file("/a\x1b")}; }, kAttachmentInvalid},
      {"path of 4,097 bytes", [](ChatItem& i) { i.attachments = {file("/" + repeat("a", 4096))}; }, kAttachmentInvalid},
      {"second attachment bad",
       [](ChatItem& i) {
         // A good first entry shows that the check goes on past index 0.
         i.attachments = {file("/a"), file("b")};
       },
       kAttachmentInvalid},
  };
  for (const auto& c : cases) {
    ChatItem subject = chat_testing::item("item-1", ChatItemKind::User, "hello");
    c.change(subject);
    EXPECT_EQ(outcome(subject.validate()), c.expected) << c.name;
  }
}

// A title is limited in clusters and also in bytes, whereas valid_text counts characters against
// the limit it is given.
TEST(ChatItem, TextPredicatesCountTheRightUnits) {
  const std::string e_acute = "e\u0301";                                    // one cluster, two characters
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster, five characters
  EXPECT_TRUE(valid_title(e_acute));
  EXPECT_TRUE(valid_title(family));
  EXPECT_TRUE(valid_title(repeat(family, 160)));  // 800 characters, 2,880 bytes
  // 161 families of 18 bytes take 2,898 bytes, so the refusal comes from the cluster count and not
  // from the byte bound.
  EXPECT_FALSE(valid_title(repeat(family, 161)));
  EXPECT_TRUE(valid_title(repeat(e_acute, 160)));
  // The accent takes two bytes, so this is 1 + 2,100 × 2 = 4,201 bytes.
  EXPECT_FALSE(valid_title("a" + repeat("\u0301", 2100))) << "one cluster but over 4,096 bytes";
  EXPECT_FALSE(valid_title(""));
  EXPECT_FALSE(valid_title("tab\there"));
  EXPECT_TRUE(valid_title("  spaced  ")) << "nothing is trimmed";

  // 12 families of 5 characters fill the limit of 60; 13 make 65, one over 64, though they are
  // just 13 clusters.
  EXPECT_TRUE(valid_text(repeat(family, 12), 60));
  EXPECT_FALSE(valid_text(repeat(family, 13), 64)) << "characters, not clusters";
  EXPECT_FALSE(valid_text("", 10));
  EXPECT_FALSE(valid_text("a\u007f", 10));
  EXPECT_TRUE(valid_text(" a ", 3));
}

TEST(ChatItem, ReadsOptionalMembersAsAbsentAndRefusesTheRest) {
  const char* minimal = R"({"id":"a","kind":"tool","text":"","streaming":false,"createdAtUnixMs":7,"attachments":[]})";
  auto item = read_chat_item(*core::parse_json(minimal));
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_FALSE(item->title || item->detail || item->tool_name || item->status || item->exit_code);

  struct Case {
    const char* text;
    bool accepted;
  };
  // The first row gives the optional members as null, which reads like leaving them out. Kind
  // names are case-sensitive, an unknown member is refused in the item and inside an attachment,
  // and exitCode 2147483648 is one past the largest signed 32-bit value. An attachment may leave
  // out byteSize, yet the attachments list itself has to be there.
  const Case cases[] = {
      {R"({"id":"a","kind":"note","text":"","title":null,"detail":null,"toolName":null,"status":null,)"
       R"("streaming":true,"exitCode":null,"createdAtUnixMs":7,"attachments":[]})",
       true},
      {R"({"id":"a","kind":"note","text":"","streaming":false,"createdAtUnixMs":7})", false},  // no attachments
      {R"({"id":"a","kind":"note","text":"","streaming":false,"createdAtUnixMs":7,"attachments":[],"x":1})", false},
      {R"({"id":"a","kind":"Note","text":"","streaming":false,"createdAtUnixMs":7,"attachments":[]})", false},
      {R"({"id":"a","kind":"note","text":"","status":"done","streaming":false,"createdAtUnixMs":7,)"
       R"("attachments":[]})",
       false},
      {R"({"id":"a","kind":"note","text":"","exitCode":2147483648,"streaming":false,"createdAtUnixMs":7,)"
       R"("attachments":[]})",
       false},
      {R"({"id":"a","kind":"note","text":"","streaming":null,"createdAtUnixMs":7,"attachments":[]})", false},
      {R"({"id":"a","kind":"note","text":"","streaming":false,"createdAtUnixMs":7,)"
       R"("attachments":[{"path":"/a","displayName":"a","isDirectory":false,"byteSize":null,"mime":"x"}]})",
       false},
      {R"({"id":"a","kind":"note","text":"","streaming":false,"createdAtUnixMs":7,)"
       R"("attachments":[{"path":"/a","displayName":"a","isDirectory":false}]})",
       true},
      {R"(["a","note","",null,null,null,null,false,null,7,[]])", false},  // items have no positional form
  };
  for (const auto& c : cases) {
    auto json = core::parse_json(c.text);
    // Parsing is asserted apart from reading, so malformed JSON in a row can't pass as an expected
    // refusal.
    ASSERT_TRUE(json) << c.text;
    EXPECT_EQ(read_chat_item(*json).has_value(), c.accepted) << c.text;
  }
}

TEST(ChatItem, UsageWritesNonFiniteCostAsNullAndReadsBothForms) {
  // The largest 64-bit count shows that tokens don't pass through a double, which would round it.
  // JSON has no number for infinity, hence the null.
  ChatUsage usage{std::numeric_limits<std::uint64_t>::max(), 3, std::numeric_limits<double>::infinity()};
  EXPECT_EQ(core::write_json(to_json(usage)),
            R"({"inputTokens":18446744073709551615,"outputTokens":3,"costUsd":null})");
  usage.cost_usd = 0.1;
  EXPECT_EQ(core::write_json(to_json(usage)), R"({"inputTokens":18446744073709551615,"outputTokens":3,"costUsd":0.1})");

  // The array form goes by position: input tokens, output tokens, cost. 1.25 has an exact binary
  // form, so it can be compared with ==.
  auto positional = read_chat_usage(*core::parse_json("[5,6,1.25]"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, (ChatUsage{5, 6, 1.25}));
  EXPECT_FALSE(read_chat_usage(*core::parse_json("[5,6]")));
  EXPECT_FALSE(read_chat_usage(*core::parse_json(R"({"inputTokens":1,"outputTokens":2})")));
  EXPECT_FALSE(read_chat_usage(*core::parse_json(R"({"inputTokens":-1,"outputTokens":2,"costUsd":0})")));
  // Reading wants a number here, so the null written for a non-finite cost does not read back.
  EXPECT_FALSE(read_chat_usage(*core::parse_json(R"({"inputTokens":1,"outputTokens":2,"costUsd":null})")));
}

TEST(ChatItem, JsonRoundTripKeepsEveryField) {
  // The text mixes a line break, a tab, a quote and a backslash, which the writer escapes, with é,
  // which it leaves as UTF-8.
  ChatItem original = chat_testing::item("cmd-1", ChatItemKind::Command, "line 1\n\u00e9\t\"q\"\\", 42);
  original.title = "ls -la";
  original.detail = "in /tmp";
  original.tool_name = "Bash";
  original.status = ChatItemStatus::InProgress;
  original.streaming = true;
  original.exit_code = -9;
  original.attachments = {LocalFileAttachment{"/x y/z", "z", false, 12}, LocalFileAttachment{"/d", "d", true, {}}};
  const std::string text = core::write_json(to_json(original));
  EXPECT_EQ(text, R"({"id":"cmd-1","kind":"command","text":"line 1\n)"
                  "\u00e9"
                  R"(\t\"q\"\\","title":"ls -la","detail":"in /tmp","toolName":"Bash","status":"inProgress",)"
                  R"("streaming":true,"exitCode":-9,"createdAtUnixMs":42,"attachments":[{"path":"/x y/z",)"
                  R"("displayName":"z","isDirectory":false,"byteSize":12},{"path":"/d","displayName":"d",)"
                  R"("isDirectory":true,"byteSize":null}]})");
  auto back = read_chat_item(*core::parse_json(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, original);
}

}  // namespace
}  // namespace vz::domain
