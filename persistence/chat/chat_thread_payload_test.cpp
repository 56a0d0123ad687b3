/*
 * Holds the direct payload writer and reader to the results of the JSON document code in domain.
 * The writer tests build threads, write them both ways and compare the bytes. The reader tests
 * take such payloads, whole or damaged by replaced(), and pass them through
 * expect_read_as_document, which wants the same thread or the same error from both readers. No
 * case states its expected outcome, so a change to the document code moves the expectation with
 * it. The damage cases search for exact pieces of sample_payload(), so the builders and the search
 * texts must change together.
 */
#include "persistence/chat/chat_thread_payload.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/chat/chat_store_test_support.hpp"

namespace vz::persistence::chat_testing {
namespace {

using domain::ChatThread;

// A thread with every kind of member set, and `text` wherever a string goes.
ChatThread thread_carrying(const std::string& text) {
  // The two ids only have to differ from each other and from the plan and turn ids 9 and 10 used
  // below.
  ChatThread thread = agent_thread(chat_id(7), chat_id(8));
  thread.title = text;
  thread.places.push_back(text);
  thread.resume_cursor = text;
  thread.model = text;
  thread.tab_order = 2.5;
  // 0.125 is exact in binary and the 0.1 below is not, so the costs exercise number output both
  // for an exact value and for one that needs shortest-digit rounding.
  thread.usage = {.input_tokens = 12, .output_tokens = 34, .cost_usd = 0.125};
  thread.engine_usage_total = domain::ChatUsage{.input_tokens = 1, .output_tokens = 2, .cost_usd = 0.1};
  thread.plans.push_back({.id = chat_id(9), .revision = 2, .source_turn_id = chat_id(10), .markdown = text});
  // Names the plan pushed just above, so the thread refers to a plan it really holds.
  thread.active_plan_id = chat_id(9);
  domain::ChatItem tool = chat_item("item-2", text, 1'500);
  tool.kind = domain::ChatItemKind::Tool;
  tool.title = text;
  tool.detail = text;
  tool.tool_name = "Read";
  tool.status = domain::ChatItemStatus::Completed;
  // The exit code cases search for "exitCode":-1, so another value here makes replaced() fail in
  // each of them.
  tool.exit_code = -1;
  // The items from chat_item are written with streaming false, as the reply in sample_payload()
  // shows; this one gives the writer a true as well.
  tool.streaming = true;
  thread.items.push_back(tool);
  // Doubling the text sets its end against its own start. A text cut inside a UTF-8 sequence, such
  // as "cut \xe2\x80", is then met once before a further letter and once before the closing quote.
  domain::ChatItem prompt = chat_item("item-3", text + text, 1'600);
  prompt.attachments.push_back({.path = "/home/ada/" + text, .display_name = text, .byte_size = 42});
  thread.items.push_back(prompt);
  return thread;
}

// Each text goes into titles, paths, markdown and items alike, so a string member that went
// through a different escaping path would show up as a byte difference.
TEST(ChatThreadPayload, WritesTheBytesOfTheDocumentWriterForEveryKindOfText) {
  // Long enough to fill several sixteen-byte blocks. In the block edge case the quote lands at
  // index 15, the last byte of the first block, and after sixteen more letters the newline lands
  // at index 32, the first byte of the third.
  const std::string long_plain(70, 'a');
  // The control text contains a NUL, so its length of 18 is given; without it the string would end
  // after "nul". The stray byte text is split into two literals because \xff followed directly by
  // "after" would take the "a" as another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"plain", "release notes"},
      {"quotes and backslashes", R"(say "hi" \ back\slash)"},
      {"named escapes", "line\nfeed\ttab\rreturn\bback\fform"},
      {"other controls", std::string("nul\0one\x01unit\x1f del\x7f", 18)},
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
    EXPECT_EQ(chat_thread_payload(thread), domain::write_chat_thread_json(thread)) << name;
  }
}

TEST(ChatThreadPayload, WritesALongTranscriptAsTheDocumentWriterDoes) {
  // Far more text than the first guess of the payload's size holds.
  ChatThread thread = general_thread(chat_id(1));
  // The pieces add up to 45,178 bytes, and with the closing backslash forty items carry about 1.8
  // MB before escaping. Every seventh piece brings a newline, quotes and a tab, so plain runs and
  // escapes alternate throughout.
  std::string text;
  for (int i = 0; i < 4'000; ++i) text += "piece " + std::to_string(i) + (i % 7 == 0 ? "\n\"q\"\t" : " ");
  // Numbering starts at item-2 because general_thread already brings a first item. The added
  // backslash makes the last byte of each text one that must be escaped.
  for (int i = 0; i < 40; ++i) thread.items.push_back(chat_item("item-" + std::to_string(i + 2), text + "\\"));
  // Leaves an empty string at the head of the transcript, directly before the long ones.
  thread.items.front().text.clear();
  EXPECT_EQ(chat_thread_payload(thread), domain::write_chat_thread_json(thread));
}

// The reader gives what the document reader gives: the same thread, or the
// same refusal with the same path and words.
void expect_read_as_document(std::string_view payload, const std::string& name, core::JsonLimits limits = {}) {
  // Both readers get the same limits object; the default here is a plain JsonLimits, not the
  // payload size cap that read_chat_thread_payload has as its own default.
  const auto fast = read_chat_thread_payload(payload, limits);
  const auto document = domain::parse_chat_thread_json(payload, limits);
  // Has to be an ASSERT: it leaves the helper when only one reader accepts, and the comparisons
  // below would otherwise dereference a result that holds no thread, or ask for an error that is
  // not there.
  ASSERT_EQ(fast.has_value(), document.has_value()) << name << (document ? "" : ": " + document.error().to_string());
  if (document) {
    EXPECT_EQ(*fast, *document) << name;
  } else {
    EXPECT_EQ(fast.error(), document.error()) << name;
  }
}

// `payload` with its first `from` replaced by `to`.
std::string replaced(std::string payload, std::string_view from, std::string_view to) {
  // Only the first match is replaced, so a search text must be unique or first meet the place it
  // is meant for. A text that is not found fails the test, since an undamaged payload would
  // otherwise agree in both readers and prove nothing.
  const std::size_t at = payload.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) payload.replace(at, from.size(), to);
  return payload;
}

// Two items in the writer's form and one with an attachment around a
// thread with every other member set.
std::string sample_payload() {
  ChatThread thread = thread_carrying("caf\xc3\xa9 \"q\" \\ \n\t\x01 \xf0\x9f\x98\x80");
  // The target of most damage cases, which find it by its id item-4, its text "plain reply" and
  // its time 1700. The other items carry the text passed to thread_carrying, so they do not match
  // that reply text.
  domain::ChatItem reply = chat_item("item-4", "plain reply", 1'700);
  reply.kind = domain::ChatItemKind::Assistant;
  reply.status = domain::ChatItemStatus::InProgress;
  thread.items.push_back(reply);
  return chat_thread_payload(thread);
}

TEST(ChatThreadPayloadReader, ReadsWrittenPayloadsAsTheDocumentReaderDoes) {
  // These are read after the writer has dealt with them, so the reader meets the writer's own
  // escapes here; escapes in other spellings are left to the damage cases.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"empty", ""},
      {"escapes", "line\nfeed\ttab\rreturn\bback\fform \"q\" \\"},
      {"controls", std::string("nul\0one\x01unit\x1f del\x7f", 18)},
      {"wide text", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80 \xe4\xb8\xad"},
      {"stray byte written as a replacement", "before\xff after"},
  };
  for (const auto& [name, text] : texts) expect_read_as_document(chat_thread_payload(thread_carrying(text)), name);

  ChatThread bare = general_thread(chat_id(3));
  expect_read_as_document(chat_thread_payload(bare), "one plain item");

  ChatThread huge = general_thread(chat_id(4));
  std::string text;
  // Comes to 22,320 bytes, which matters below: substr(i) throws for a start beyond the end, and i
  // goes up to 2,999.
  for (int i = 0; i < 2'000; ++i) text += "piece " + std::to_string(i) + (i % 7 == 0 ? "\n\"q\"\t\\" : " ");
  for (int i = 0; i < 3'000; ++i) {
    // Every hundredth item repeats the whole text; the others start it at a different offset, so
    // escapes fall at shifting positions from item to item.
    domain::ChatItem item = chat_item("item-" + std::to_string(i + 2), i % 100 == 0 ? text : "reply " + text.substr(i));
    item.kind = i % 2 == 0 ? domain::ChatItemKind::User : domain::ChatItemKind::Assistant;
    // Every third item has an exit code, running from -1500 at i = 0 to 1497 at i = 2997, so
    // negative and positive codes mix with nulls.
    item.exit_code = i % 3 == 0 ? std::optional<std::int32_t>(i - 1'500) : std::nullopt;
    huge.items.push_back(item);
  }
  expect_read_as_document(chat_thread_payload(huge), "three thousand items");
}

TEST(ChatThreadPayloadReader, ReadsOtherFormsAndRefusesDamageAsTheDocumentReaderDoes) {
  const std::string payload = sample_payload();
  // The opening of the reply without its closing brace. Adding to it puts a new member between
  // "text" and "title", inside an item that is otherwise in the writer's form.
  const std::string item = R"({"id":"item-4","kind":"assistant","text":"plain reply")";
  // Some of these are valid JSON in another form and others are damage; the document reader
  // decides which. The number cases sit on the type edges: 2147483648 is one past the largest
  // 32-bit value while -2147483648 still fits, and 9223372036854775808 is one past the largest
  // 64-bit value while its negative fits. The NUL case gives its length of 11 so that the bytes
  // after the NUL are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"escapes the writer does not use",
       replaced(payload, R"("text":"plain reply")", R"("text":"\u0070lain\/\u00E9\ud83d\ude00 r\u00e9ply")")},
      {"kind escaped", replaced(payload, R"("kind":"assistant")", R"("kind":"\u0061ssistant")")},
      {"lone high surrogate", replaced(payload, "plain reply", R"(plain \ud83d reply)")},
      {"lone low surrogate", replaced(payload, "plain reply", R"(plain \ude00 reply)")},
      {"surrogate pair reversed", replaced(payload, "plain reply", R"(\ude00\ud83d)")},
      {"short unicode escape", replaced(payload, "plain reply", R"(\u00g1)")},
      {"unknown escape", replaced(payload, "plain reply", R"(\x41)")},
      {"raw control", replaced(payload, "plain reply", "plain\nreply")},
      {"raw invalid UTF-8", replaced(payload, "plain reply", "plain \xff reply")},
      {"overlong UTF-8", replaced(payload, "plain reply", "\xc0\xaf")},
      {"encoded surrogate", replaced(payload, "plain reply", "\xed\xa0\x80")},
      {"past the last scalar", replaced(payload, "plain reply", "\xf4\x90\x80\x80")},
      {"truncated sequence", replaced(payload, "plain reply", "cut \xe2\x80")},
      {"NUL byte", replaced(payload, "plain reply", std::string("plain\0reply", 11))},
      {"unknown item member", replaced(payload, item, item + R"(,"colour":"red")")},
      {"repeated item member", replaced(payload, item, item + R"(,"text":"again")")},
      {"members in another order",
       replaced(payload, R"({"id":"item-4","kind":"assistant")", R"({"kind":"assistant","id":"item-4")")},
      {"missing item member", replaced(payload, R"(,"title":null,"detail":null,"toolName":null,"status":"inProgress")",
                                       R"(,"title":null,"toolName":null,"status":"inProgress")")},
      {"unknown kind", replaced(payload, R"("kind":"assistant")", R"("kind":"wizard")")},
      {"kind as an object", replaced(payload, R"("kind":"assistant")", R"("kind":{"assistant":null})")},
      {"unknown status", replaced(payload, R"("status":"inProgress")", R"("status":"paused")")},
      {"text not a string", replaced(payload, R"("text":"plain reply")", R"("text":7)")},
      {"title a number", replaced(payload, R"(","title":null)", R"(","title":1)")},
      {"streaming as a number",
       replaced(payload,
                item + R"(,"title":null,"detail":null,"toolName":null,"status":"inProgress","streaming":false)",
                item + R"(,"title":null,"detail":null,"toolName":null,"status":"inProgress","streaming":0)")},
      {"exit code past 32 bits", replaced(payload, R"("exitCode":-1)", R"("exitCode":2147483648)")},
      {"exit code at the 32-bit edge", replaced(payload, R"("exitCode":-1)", R"("exitCode":-2147483648)")},
      {"exit code with a fraction", replaced(payload, R"("exitCode":-1)", R"("exitCode":-1.0)")},
      {"exit code with an exponent", replaced(payload, R"("exitCode":-1)", R"("exitCode":1e2)")},
      {"exit code negative zero", replaced(payload, R"("exitCode":-1)", R"("exitCode":-0)")},
      {"leading zero", replaced(payload, R"("createdAtUnixMs":1700)", R"("createdAtUnixMs":01700)")},
      {"time past 64 bits", replaced(payload, R"("createdAtUnixMs":1700)", R"("createdAtUnixMs":9223372036854775808)")},
      {"time at the 64-bit edge",
       replaced(payload, R"("createdAtUnixMs":1700)", R"("createdAtUnixMs":-9223372036854775808)")},
      {"white space in an item", replaced(payload, R"({"id":"item-4")", R"({ "id" : "item-4")")},
      {"white space around the transcript", replaced(payload, R"("items":[)", R"("items" : [ )")},
      {"white space around the payload", " " + payload + "\n"},
      {"bytes after the payload", payload + "x"},
      {"a second payload after it", payload + payload},
      {"repeated transcript", replaced(payload, R"("items":[)", R"("items":[],"items":[)")},
      {"repeated thread member", replaced(payload, R"("resumeCursor":)", R"("title":"again","resumeCursor":)")},
      {"unknown thread member",
       replaced(payload, R"("resumeCursor":)", R"("colour":[1,{"items":[]}],"resumeCursor":)")},
      {"transcript not an array", replaced(payload, R"("items":[)", R"("items":{"x":[)")},
      {"transcript missing", replaced(payload, R"("items":[)", R"("itemz":[)")},
      {"item not an object", replaced(payload, R"("items":[)", R"("items":[1,)")},
      {"empty item", replaced(payload, R"("items":[)", R"("items":[{},)")},
      {"trailing comma in the transcript", replaced(payload, R"(}],"resumeCursor")", R"(},],"resumeCursor")")},
      {"brackets crossed", replaced(payload, R"("places":[)", R"("places":{)")},
      {"escaped member name", replaced(payload, R"("items":[)", R"("\u0069tems":[)")},
      {"an array, not an object", "[" + payload + "]"},
      {"empty object", "{}"},
      {"nothing", ""},
  };
  for (const auto& [name, damaged] : cases) expect_read_as_document(damaged, name);
}

TEST(ChatThreadPayloadReader, RefusesEveryCutAndStrayByteAsTheDocumentReaderDoes) {
  // Small enough to try each cut and each of a few bytes at every place.
  ChatThread thread = general_thread(chat_id(5));
  // Holds a two-byte letter, escaped quotes and an escaped newline, so some cuts and strays fall
  // inside a UTF-8 sequence or between a backslash and the character it escapes.
  domain::ChatItem reply = chat_item("item-2", "r\xc3\xa9ply \"q\"\n", 1'500);
  reply.exit_code = 3;
  reply.status = domain::ChatItemStatus::Failed;
  thread.items.push_back(reply);
  const std::string payload = chat_thread_payload(thread);
  // Stops before the full size, so each payload tried here is a true prefix, from no bytes to all
  // but the last.
  for (std::size_t cut = 0; cut < payload.size(); ++cut) {
    expect_read_as_document(payload.substr(0, cut), "cut at " + std::to_string(cut));
  }
  // JSON's structural characters, a digit, a space, a byte that is never valid in UTF-8 and a NUL.
  // The length of 12 keeps the final NUL, which a plain literal conversion would drop.
  constexpr std::string_view kStrays = std::string_view("\"\\{}[],:0 \xff\x00", 12);
  for (std::size_t at = 0; at < payload.size(); ++at) {
    for (const char stray : kStrays) {
      std::string damaged = payload;
      // Overwrites without changing the length. Where the stray equals the byte already there the
      // payload stays intact, and both readers must then return the thread.
      damaged[at] = stray;
      // The cast names the byte by its value, 255 for \xff, where a signed char would print as -1.
      expect_read_as_document(
          damaged, "byte " + std::to_string(static_cast<unsigned char>(stray)) + " at " + std::to_string(at));
    }
  }
}

TEST(ChatThreadPayloadReader, KeepsTheDocumentReadersLimits) {
  const std::string payload = sample_payload();
  // Together with the next call this pins the byte limit from both sides, so an off-by-one in
  // either reader shows as one accepting and the other refusing.
  expect_read_as_document(payload, "one byte short", {.max_bytes = payload.size() - 1});
  expect_read_as_document(payload, "exactly its size", {.max_bytes = payload.size()});
  // An item with attachments holds containers four deep.
  for (std::size_t depth = 1; depth <= 6; ++depth) {
    // Only the depth is set; the other limits keep the defaults of JsonLimits.
    expect_read_as_document(payload, "depth " + std::to_string(depth), {.max_depth = depth});
  }
  // Both kinds are valid and differ, so a reader that kept the first would return an assistant
  // item where keeping the last gives a user item.
  const std::string repeated = replaced(payload, R"("kind":"assistant")", R"("kind":"assistant","kind":"user")");
  expect_read_as_document(repeated, "repeated member kept", {.duplicates = core::DuplicateMembers::KeepLast});
}

}  // namespace
}  // namespace vz::persistence::chat_testing
