// The run reader's rules as one table: each row a script of what a Claude
// Code sub-command printed and how it ended, and what the reader answered
// to each; then what a line may tell the sign-in (its page's address) and
// the sign-out (its notice).

#include "agents/provider_accounts/sign_in/claude_run_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/process/output_script_test_support.hpp"

namespace vz::agents::provider_accounts {
namespace {
// Named as well: the tests of the folder are built together.
namespace run_reading {

// Answers: "more", "failed", or "done:<output>".
using Step = vz::testing::OutputStep;
using K = Step::Kind;

// One run from its first event to its last; each step carries the answer expected right after it,
// so a script also checks that the reader keeps failing once it is over.
struct Script {
  std::string name;
  std::vector<Step> steps;
};

// Flattens a step to text so that it can be compared with the script's answer. The output is shown
// for Done alone; the final return is reached just for a value outside the enumeration.
std::string describe(const ClaudeRunStep& step) {
  switch (step.kind) {
    case ClaudeRunStep::Kind::More:
      return "more";
    case ClaudeRunStep::Kind::Failed:
      return "failed";
    case ClaudeRunStep::Kind::Done:
      return "done:" + step.output;
  }
  return "?";
}

// Several scripts continue past the deciding event: a late line after a successful exit, and an
// exit 0 after an overflow, must both answer "failed".
std::vector<Script> scripts() {
  // 65,534 bytes, which become 65,535 with the line feed. One script ends there and succeeds, with
  // a standard error line in between to show that it is not counted; the next adds an empty line,
  // whose line feed alone crosses the bound.
  const std::string most(kMaxClaudeRunOutput - 1, 'x');  // with its line feed, the bound
  return {
      {"standard output is collected line by line, standard error left out",
       {{K::Stdout, "Logged in", "more"},
        {K::Stderr, "debug: noise", "more"},
        {K::Stdout, R"({"loggedIn":true})", "more"},
        {K::Exit, "0", "done:Logged in\n{\"loggedIn\":true}\n"},
        {K::Stdout, "late", "failed"}}},
      {"a run that printed nothing is done with nothing", {{K::Exit, "0", "done:"}}},
      {"exit status 1 fails, whatever was printed",
       {{K::Stdout, R"({"loggedIn":true})", "more"}, {K::Exit, "1", "failed"}}},
      {"an exit by a signal fails", {{K::Stdout, "Logged in", "more"}, {K::Killed, "", "failed"}}},
      {"65,535 bytes with their line feeds are collected",
       {{K::Stdout, most, "more"}, {K::Stderr, "e", "more"}, {K::Exit, "0", "done:" + most + "\n"}}},
      {"a line past 65,535 bytes fails, and so does what follows",
       {{K::Stdout, most, "more"}, {K::Stdout, "", "failed"}, {K::Exit, "0", "failed"}}},
      {"a broken stream fails", {{K::Stdout, "Logged in", "more"}, {K::Broken, "", "failed"}}},
      {"output that ends before the exit fails", {{K::Stdout, "Logged in", "more"}, {K::Closed, "", "failed"}}},
  };
}

TEST(ClaudeRunReaderRules, EachScriptGetsItsAnswers) {
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    // A new reader for each script, because one that is over never recovers.
    ClaudeRunReader reader;
    vz::testing::play_output_script(
        script.steps, {.broken = ProviderStreamFailure::NotUtf8, .signal = "SIGTERM"},
        [&](const ProviderOutputEvent* event) { return describe(event ? reader.take(*event) : reader.closed()); });
  }
}

TEST(ClaudeRunLines, APageAddressIsOneHttpsWordOfPrintableAscii) {
  const std::string at_limit = "https://claude.ai/" + std::string(kMaxSignInAddressBytes - 18, 'a');
  const struct {
    std::string line;
    std::optional<std::string> address;
  } rows[] = {
      {"https://claude.ai/oauth/authorize?code=true&state=x", "https://claude.ai/oauth/authorize?code=true&state=x"},
      {"  https://claude.ai/a\t\n", "https://claude.ai/a"},
      {"Opening https://claude.ai/a", std::nullopt},
      {"http://claude.ai/a", std::nullopt},
      {"https://claude.ai/a b", std::nullopt},
      {"https://claude.ai/\x01", std::nullopt},
      {"https://claude.ai/\xc3\xa9", std::nullopt},
      {at_limit, at_limit},
      {at_limit + "a", std::nullopt},
  };
  // The message shows at most 60 bytes of the line, since two rows are over 4,000 bytes long.
  for (const auto& row : rows) EXPECT_EQ(page_address(row.line), row.address) << row.line.substr(0, 60);
}

TEST(ClaudeRunLines, ANoticeIsTheUnconfirmedSignOutSentenceAsPrinted) {
  const std::string sentence = "Logged out on this computer, but the login could not be revoked.";
  // Padded with full stops to exactly 1,024 bytes, the longest notice accepted; one more makes the
  // last row fail.
  const std::string long_one = sentence + std::string(kMaxSignOutNoticeBytes - sentence.size(), '.');
  // The sentence must open the line, so a "Note: " before it disqualifies it. Text after it is
  // kept if it is valid: "— café" passes as multi-byte UTF-8, while a lone 0xff byte or an escape
  // sequence rejects the whole line rather than being cut off.
  const struct {
    std::string line;
    std::optional<std::string> notice;
  } rows[] = {
      {sentence, sentence},
      {"  " + sentence + "\n", sentence},
      {"Successfully logged out.", std::nullopt},
      {"Note: " + sentence, std::nullopt},
      {sentence + "\x1b[0m", std::nullopt},
      {sentence + " \xff", std::nullopt},
      {sentence + " — café", sentence + " — café"},
      {long_one, long_one},
      {long_one + ".", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(sign_out_notice(row.line), row.notice) << row.line.substr(0, 60);
}

}  // namespace run_reading
}  // namespace
}  // namespace vz::agents::provider_accounts
