#include "agents/process/provider_output.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/core/text/unicode.hpp"

namespace vz::agents {
namespace {

using namespace std::string_literals;

// The verdict on one line of a JSON stream: the line, or why it is refused.
std::optional<ProviderStreamFailure> refusal_of(std::string_view line) {
  auto decoded = decode_output_frame(line, true);
  if (auto* failure = std::get_if<ProviderStreamFailure>(&decoded)) return *failure;
  EXPECT_EQ(std::get<std::string>(decoded), line);
  return std::nullopt;
}

// What the frame check answered before it was a scan of its own: UTF-8
// first, then nlohmann's strict reader.
std::optional<ProviderStreamFailure> former_refusal_of(std::string_view line) {
  if (line.size() > kMaxProviderLineBytes) return ProviderStreamFailure::TooLong;
  if (!core::is_valid_utf8(line)) return ProviderStreamFailure::NotUtf8;
  if (!nlohmann::json::accept(line)) return ProviderStreamFailure::NotJson;
  return std::nullopt;
}

struct FrameCase {
  std::string line;
  bool json;
};

TEST(OutputFrames, TheJsonCheckTable) {
  const FrameCase cases[] = {
      // Values of every kind, with the white space JSON allows around them.
      {R"({"type":"stream_event","event":{"delta":{"text":"hi"}}})", true},
      {"  {}\t\r", true},
      {"[]", true},
      {"[ 1 , [ ] , { } , \"x\" ]", true},
      {"\"just a string\"", true},
      {"0", true},
      {"-0", true},
      {"-12.5e+3", true},
      {"1E-2", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {R"({"a":{"b":[{"c":null}]},"d":false})", true},
      {R"({"k":1,"k":2})", true},  // a repeated name is still JSON
      // Strings: escapes, surrogate pairs, wide text, control characters.
      {R"("\" \\ \/ \b \f \n \r \t \u00e9 \u0000")", true},
      {R"("\ud83d\ude00")", true},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
      {"\"\x7f\"", true},
      {R"("\ud83d")", false},
      {R"("\ud83d\u0041")", false},
      {R"("\ude00")", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\u12g4")", false},
      {"\"tab\there\"", false},
      {"\"a\nb\"", false},
      {"\"unterminated", false},
      {"\"ends in an escape\\", false},
      // Numbers: the grammar, and doubles that overflow (an underflow is fine).
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"+1", false},
      {"0x10", false},
      {"1e308", true},
      {"1e309", false},
      {"-1e309", false},
      {"1.7976931348623157e308", true},
      {"1.7976931348623159e308", false},
      {"1e-400", true},
      {"0.000000e999999999999999999", true},
      {"[1e999]", false},
      {std::string(309, '9'), false},
      {std::string(308, '9'), true},
      {"18446744073709551616", true},
      {"-9223372036854775809", true},
      // Structure.
      {"", false},
      {"   ", false},
      {"{", false},
      {"}", false},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({1:2})", false},
      {"{} {}", false},
      {"{}x", false},
      {"[1 2]", false},
      {"[}", false},
      {"tru", false},
      {"truex", false},
      {"nul", false},
      {"NaN", false},
      {"{'a':1}", false},
      {"// comment\n{}", false},
      {std::string(100'000, '[') + std::string(100'000, ']'), true},
      {std::string(100'000, '[') + std::string(99'999, ']'), false},
      // The reader's quirks: a byte order mark may open the line, and a NUL
      // byte where a token may begin ends the input.
      {"\xef\xbb\xbf{}", true},
      {" \xef\xbb\xbf{}", false},
      {"\xef\xbc\x81{}", false},  // U+FF01, not the mark
      {"{}\0 anything"s, true},
      {"{} \0{"s, true},
      {"\0{}"s, false},
      {"[1\0]"s, false},
      {"\"a\0b\""s, false},
  };
  for (const FrameCase& row : cases) {
    const auto expected = row.json ? std::nullopt : std::optional(ProviderStreamFailure::NotJson);
    const std::string shown = row.line.size() > 80 ? row.line.substr(0, 80) + "..." : row.line;
    EXPECT_EQ(refusal_of(row.line), expected) << shown;
    EXPECT_EQ(former_refusal_of(row.line), expected) << "the table itself: " << shown;
  }
  // Not UTF-8 is refused as such before any JSON is looked at.
  EXPECT_EQ(refusal_of("\"\xed\xa0\x80\""), ProviderStreamFailure::NotUtf8);
  EXPECT_EQ(refusal_of("{\"a\":\"\xc3\"}"), ProviderStreamFailure::NotUtf8);
  // A line that need not be JSON is only checked for its UTF-8.
  EXPECT_TRUE(std::holds_alternative<std::string>(decode_output_frame("not json", false)));
}

// Every cut, and every byte of a set put in at every position, of lines
// shaped like the engines' own: the scan answers as the former check did.
TEST(OutputFrames, EveryCutAndStrayByteAnswersAsBefore) {
  const std::string lines[] = {
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a \"quoted\" \\ piece\n"}},"session_id":"5b0c"})",
      R"({"type":"result","is_error":false,"usage":{"input_tokens":9,"output_tokens":187},"total_cost_usd":1.25e-3,"x":[true,false,null,-0.5,[]]})",
      R"({"msg":{"type":"agent_message_delta","delta":"\u00e9\ud83d\ude00"},"id":"0"})",
  };
  const std::string strays = "{}[]\":,\\ \t\r0-.eE+tfnu\x01\x7f\0x"s;
  std::size_t checked = 0;
  for (const std::string& line : lines) {
    for (std::size_t cut = 0; cut <= line.size(); ++cut) {
      const std::string head = line.substr(0, cut);
      ASSERT_EQ(refusal_of(head), former_refusal_of(head)) << head;
      const std::string tail = line.substr(cut);
      ASSERT_EQ(refusal_of(tail), former_refusal_of(tail)) << tail;
      for (char stray : strays) {
        std::string put = line;
        put.insert(cut, 1, stray);
        ASSERT_EQ(refusal_of(put), former_refusal_of(put)) << put;
        if (cut < line.size()) {
          std::string replaced = line;
          replaced[cut] = stray;
          ASSERT_EQ(refusal_of(replaced), former_refusal_of(replaced)) << replaced;
        }
        checked += 2;
      }
    }
  }
  EXPECT_GT(checked, 10'000u);
}

}  // namespace
}  // namespace vz::agents
