/*
 * Builds replies as strings and checks which ones TaskExecutionResult::parse accepts, what it
 * keeps of them and what text() prints. Small helpers nest: check_json makes one check,
 * result_json puts checks into an object, and block puts the tags around it. A table of replies
 * then tests acceptance alone, while two further tests compare the parsed fields and the printed
 * text exactly. The helpers insert their arguments into the JSON unescaped, so a quote or
 * backslash in an argument changes the JSON itself.
 */
#include "tasks/execution/task_execution_result.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::tasks::execution {
namespace {

std::string block(std::string_view content) {
  return std::string(kResultOpening) + std::string(content) + std::string(kResultClosing);
}

// The count is in pieces, not bytes: a three-byte piece repeated 4,000 times gives 12,000 bytes
// but 4,000 characters. A count of 0 gives an empty string.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// `passed` goes in without quotes, so the default is a JSON boolean; a caller that passes the
// quotes along gets a JSON string instead, which parse must refuse.
std::string check_json(std::string_view name, std::string_view evidence, std::string_view passed = "true") {
  return R"({"name":")" + std::string(name) + R"(","passed":)" + std::string(passed) + R"(,"evidence":")" +
         std::string(evidence) + R"("})";
}

std::string result_json(std::string_view summary, const std::vector<std::string>& checks = {},
                        std::string_view status = "complete") {
  std::string list;
  // The comma goes before each check but the first, so no checks give [] and two give [a,b] with
  // no trailing comma, which JSON would not allow.
  for (const std::string& check : checks) list += (list.empty() ? "" : ",") + check;
  return R"({"status":")" + std::string(status) + R"(","summary":")" + std::string(summary) + R"(","checks":[)" + list +
         "]}";
}

const std::string kDone = result_json("Done", {check_json("tests", "ok")});

// JSON white space after the object, up to `bytes` of content.
std::string padded_to(std::string content, std::size_t bytes) {
  // `bytes` must be at least content.size(): the subtraction is unsigned and would wrap to a huge
  // count. Spaces after the object are valid JSON, so only the size of the content can decide the
  // outcome.
  content.append(bytes - content.size(), ' ');
  return content;
}

TEST(TaskResultBlock, WhichBlockCountsAndWhatItMustHold) {
  // Characters of several bytes tell a bound in characters from one in bytes: 200 of the four-byte
  // one take 800 bytes, yet still fit a name.
  const std::string three_byte = "\xE2\x9C\x93";     // U+2713
  const std::string four_byte = "\xF0\x9D\x84\x9E";  // U+1D11E
  std::vector<std::string> thirty(30, check_json("check", "ok"));
  std::vector<std::string> thirty_one(31, check_json("check", "ok"));
  struct Case {
    const char* what;
    std::string reply;
    bool parsed;
  };
  // Rows up to the blank line must parse, those after it must not. Bounds are tested on both
  // sides, such as 30 and 31 checks; 31 of these short checks stay far below 16,000 bytes, so the
  // list bound is what refuses them. In the unclosed row, parse starts from the last opening tag,
  // finds no closing tag after it and does not fall back to the complete block before.
  const std::vector<Case> cases = {
      {"a plain block", "Work done.\n" + block(kDone), true},
      {"white space around the object", block("\n\t " + kDone + " \r\n"), true},
      {"the example of the prompt first, the real block last",
       block(result_json("example", {}, "blocked")) + " then " + block(kDone), true},
      {"text and a second closing tag after the block", block(kDone) + " thanks" + std::string(kResultClosing), true},
      {"members in another order and others skipped",
       block(R"({"checks":[{"evidence":"ok","extra":1,"passed":true,"name":"t"}],"note":"x","summary":"S",)"
             R"("status":"complete"})"),
       true},
      {"blocked without checks", block(result_json("Cannot verify", {}, "blocked")), true},
      {"an empty evidence", block(result_json("Done", {check_json("tests", "")})), true},
      {"thirty checks", block(result_json("Done", thirty)), true},
      {"a summary of 4,000 characters", block(result_json(repeated("x", 4'000))), true},
      {"a summary of 4,000 three-byte characters", block(result_json(repeated(three_byte, 4'000))), true},
      {"a name of 200 characters", block(result_json("S", {check_json(repeated(four_byte, 200), "ok")})), true},
      {"an evidence of 2,000 characters", block(result_json("S", {check_json("t", repeated(three_byte, 2'000))})),
       true},
      {"content of exactly 16,000 bytes", block(padded_to(kDone, 16'000)), true},

      {"no block", "All done, no block.", false},
      {"an unclosed last block after a closed one", block(kDone) + " and " + std::string(kResultOpening) + kDone,
       false},
      {"content of 16,001 bytes", block(padded_to(kDone, 16'001)), false},
      {"a fenced block", block("\n```json\n" + kDone + "\n```\n"), false},
      {"a status in another case", block(result_json("Done", {}, "Complete")), false},
      {"another status", block(result_json("Done", {}, "done")), false},
      {"an empty summary", block(result_json("")), false},
      {"a summary of 4,001 characters", block(result_json(repeated("x", 4'001))), false},
      {"a summary of 4,001 four-byte characters", block(result_json(repeated(four_byte, 4'001))), false},
      {"thirty-one checks", block(result_json("Done", thirty_one)), false},
      {"a check without a name", block(result_json("Done", {check_json("", "ok")})), false},
      {"a name of 201 characters", block(result_json("S", {check_json(repeated("n", 201), "ok")})), false},
      {"an evidence of 2,001 characters", block(result_json("S", {check_json("t", repeated("e", 2'001))})), false},
      {"a check without evidence",
       block(R"({"status":"complete","summary":"S","checks":[{"name":"t","passed":true}]})"), false},
      {"passed as a string", block(result_json("S", {check_json("t", "ok", R"("true")")})), false},
      {"a repeated member", block(R"({"status":"complete","status":"blocked","summary":"S","checks":[]})"), false},
      {"no checks member", block(R"({"status":"complete","summary":"S"})"), false},
      {"checks that are no list", block(R"({"status":"complete","summary":"S","checks":{}})"), false},
      {"not an object", block(R"(["complete","S",[]])"), false},
      {"text after the object", block(kDone + " ok"), false},
      {"two objects", block(kDone + kDone), false},
  };
  // EXPECT lets the remaining rows run after a failure, and `what` names the row that failed. Only
  // acceptance is compared, not the reason for a refusal.
  for (const Case& c : cases) {
    EXPECT_EQ(TaskExecutionResult::parse(c.reply).has_value(), c.parsed) << c.what;
  }
}

TEST(TaskResultBlock, TextsAreKeptAsWritten) {
  // In these raw strings \n is a JSON escape of two characters, which the parser turns into one
  // line feed; the expected values below hold that line feed directly. Outer spaces must survive
  // as well.
  auto result = TaskExecutionResult::parse(
      block(R"({"status":"complete","summary":"  Done \n twice ","checks":[)"
            R"({"name":" Tests ","passed":true,"evidence":"ok\n"},{"name":"lint","passed":false,"evidence":""}]})"));
  // ASSERT ends the test here on a refusal, since the next statement dereferences the optional.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (TaskExecutionResult{.status = "complete",
                                          .summary = "  Done \n twice ",
                                          .checks = {{.name = " Tests ", .passed = true, .evidence = "ok\n"},
                                                     {.name = "lint", .passed = false, .evidence = ""}}}));
}

TEST(TaskResultBlock, TextIsTheSummaryAndOneLinePerCheck) {
  // Built directly rather than parsed, so a failure here points to text() alone.
  const TaskExecutionResult result{.status = "complete",
                                   .summary = "Done",
                                   .checks = {{.name = "tests", .passed = true, .evidence = "ok"},
                                              {.name = "lint", .passed = false, .evidence = "2 errors"}}};
  EXPECT_EQ(result.text(), "Done\nPASS tests: ok\nFAIL lint: 2 errors");
  // Without checks the text is the summary alone, with no line feed after it, and the status
  // "blocked" does not appear.
  EXPECT_EQ((TaskExecutionResult{.status = "blocked", .summary = "Stuck", .checks = {}}).text(), "Stuck");
}

}  // namespace
}  // namespace vz::tasks::execution
