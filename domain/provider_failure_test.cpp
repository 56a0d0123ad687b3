/*
 * Checks the failure sentences in both directions: engine output must classify to the expected
 * diagnostic, and the sentences produced must be accepted again by the curated check and the
 * exit-message parser. Most expectations pin exact text, so rewording a sentence or reordering
 * needles fails here. Others fix the edges: which needle wins when two match, where the searched
 * tail begins, and which spellings of an exit code count. The tests share no state and can run in
 * any order.
 */
#include "domain/provider_failure.hpp"

#include <set>

#include <gtest/gtest.h>

#include "domain/message_sanitizer.hpp"

namespace vz::domain {
namespace {

TEST(ProviderFailure, EveryDiagnosticHasItsOwnCuratedSentence) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < kProviderDiagnosticCount; ++i) {
    // The cast relies on the enumerators running from 0 to 34 without gaps, so the loop reaches
    // each of them.
    const auto diagnostic = static_cast<ProviderDiagnostic>(i);
    const std::string sentence = provider_diagnostic_message(diagnostic);
    EXPECT_FALSE(sentence.empty());
    // `insert` reports false for a sentence already in the set, so two diagnostics that share one
    // sentence fail here.
    EXPECT_TRUE(seen.insert(sentence).second) << sentence;
    EXPECT_TRUE(is_curated_provider_diagnostic(sentence));
    // One extra trailing space or newline is enough for refusal: the comparison neither trims nor
    // accepts a prefix.
    EXPECT_FALSE(is_curated_provider_diagnostic(sentence + " "));
    EXPECT_FALSE(is_curated_provider_diagnostic(sentence + "\n"));
  }
  EXPECT_EQ(provider_diagnostic_sentence(ProviderDiagnostic::ClaudeTurnLimit),
            "Claude Code reached its max turns or output length for one turn and stopped before finishing. Its work "
            "so far is kept; send \u201ccontinue\u201d to let it carry on, or ask for the rest in smaller steps.");
  EXPECT_EQ(provider_diagnostic_sentence(ProviderDiagnostic::CodexStalled),
            "Codex stopped responding. Velmora ended this turn; check `codex` in a terminal, then retry.");
  // The generic fallback is not itself a curated sentence, so code that hands it to the curated
  // check gets false.
  EXPECT_FALSE(is_curated_provider_diagnostic(std::string(kProviderReportedError)));
}

// Rows whose text holds two needles fix their precedence. "unknown option --x and not logged in"
// must give CodexOutdated, so the outdated needles come before the sign-in ones; "Rate limit
// reached. Please run /login" must give ClaudeNotSignedIn, so sign-in comes before the usage
// limit.
TEST(ProviderFailure, ClassificationTablesInOrder) {
  using D = ProviderDiagnostic;
  // Needles are plain substrings, not parsed JSON: `error_type` followed by a colon and no space
  // or one space matches, while two spaces match nothing. A null expectation means that the engine
  // has no needle for the text, as for the Codex usage limit, or no table at all, as for Cursor
  // and OpenCode.
  const std::tuple<AgentEngine, std::string, std::optional<D>> cases[] = {
      {AgentEngine::Codex, "error: Unexpected Argument '--json' found", D::CodexOutdated},
      {AgentEngine::Codex, "error: unrecognized subcommand 'exec'", D::CodexOutdated},
      {AgentEngine::Codex, "Not logged in. Run `codex login`.", D::CodexNotSignedIn},
      {AgentEngine::Codex, "unknown option --x and not logged in", D::CodexOutdated},
      {AgentEngine::Codex, "You've hit your usage limit.", std::nullopt},
      // What Codex prints for a refused key and for an expired sign-in.
      {AgentEngine::Codex, "unexpected status 401 Unauthorized: Incorrect API key provided: sk-te***",
       D::CodexNotSignedIn},
      {AgentEngine::Codex, R"({"error":{"code":"invalid_api_key"}})", D::CodexNotSignedIn},
      {AgentEngine::Codex, "Your access token could not be refreshed. Please sign in again.", D::CodexNotSignedIn},
      {AgentEngine::ClaudeCode, "error: unknown option '--include-partial-messages'", D::ClaudeOutdated},
      {AgentEngine::ClaudeCode, "Invalid API key \u00b7 Fix external API key", D::ClaudeProviderKeyRejected},
      {AgentEngine::ClaudeCode, R"({"error_type":"authentication","detail":"not logged in"})",
       D::ClaudeProviderKeyRejected},
      {AgentEngine::ClaudeCode, R"({"error_type": "authentication"})", D::ClaudeProviderKeyRejected},
      {AgentEngine::ClaudeCode, R"({"error_type":  "authentication"})", std::nullopt},
      {AgentEngine::ClaudeCode, "Invalid API key \u00b7 Please run /login", D::ClaudeNotSignedIn},
      {AgentEngine::ClaudeCode, "Rate limit reached. Please run /login", D::ClaudeNotSignedIn},
      {AgentEngine::ClaudeCode, "OAuth token has expired", D::ClaudeNotSignedIn},
      {AgentEngine::ClaudeCode, "Reached max turns (12)", D::ClaudeTurnLimit},
      {AgentEngine::ClaudeCode, "Claude AI usage limit reached", D::ClaudeUsageLimited},
      {AgentEngine::ClaudeCode, "You\u2019ve hit your limit \u00b7 resets 5pm", D::ClaudeUsageLimited},
      {AgentEngine::ClaudeCode, "YOU'VE HIT YOUR LIMIT", D::ClaudeUsageLimited},
      {AgentEngine::ClaudeCode, "API Error: Connection error.", D::ClaudeNetworkUnreachable},
      {AgentEngine::ClaudeCode, "Error: SELF_SIGNED_CERT_IN_CHAIN", D::ClaudeNetworkUnreachable},
      {AgentEngine::ClaudeCode, "connect ECONNREFUSED 127.0.0.1:443", D::ClaudeNetworkUnreachable},
      {AgentEngine::ClaudeCode, "something else entirely", std::nullopt},
      {AgentEngine::Cursor, "not logged in", std::nullopt},
      {AgentEngine::OpenCode, "unknown option", std::nullopt},
  };
  for (const auto& [engine, text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(classify_provider_failure(engine, 1, text), expected);
  }
  // The same text classifies as CodexNotSignedIn with exit code 1, so only the zero code turns it
  // away here.
  EXPECT_EQ(classify_provider_failure(AgentEngine::Codex, 0, "not logged in"), std::nullopt);
}

TEST(ProviderFailure, OnlyTheTailIsSearched) {
  // The 13-byte needle sits at the very start of 20000 bytes. The 16384-byte window begins at byte
  // 3616, far behind it.
  std::string text = "not logged in";
  text += std::string(20000 - text.size(), 'x');
  EXPECT_EQ(classify_provider_failure(AgentEngine::ClaudeCode, 1, text), std::nullopt);
  // A needle that ends the text is found; a cut inside a character moves on to the next one.
  std::string tail = std::string(20000, 'x') + "not logged in";
  EXPECT_EQ(classify_provider_failure(AgentEngine::ClaudeCode, 1, tail), ProviderDiagnostic::ClaudeNotSignedIn);
  // The lengths add up to 16385 bytes: 2 for the é, 16373 of filler and 10 for "rate limit". The
  // window therefore starts at byte 1, the second byte of the é.
  std::string split = "\u00e9" + std::string(16384 + 1 - 2 - 10, 'x');  // the window starts inside the é
  split += "rate limit";
  EXPECT_EQ(classify_provider_failure(AgentEngine::ClaudeCode, 1, split), ProviderDiagnostic::ClaudeUsageLimited);
  // Full lower-casing: "İ" lower-cases to "i" and a combining dot, so no needle forms.
  EXPECT_EQ(classify_provider_failure(AgentEngine::Codex, 1, "NOT LOGGED \u0130N"), std::nullopt);
  // The plain ASCII twin of the line above does match, which shows that the dotted capital, not
  // the upper case, prevented the match there.
  EXPECT_EQ(classify_provider_failure(AgentEngine::Codex, 1, "NOT LOGGED IN"), ProviderDiagnostic::CodexNotSignedIn);
}

TEST(ProviderFailure, ExitMessagesNameTheEngineThatFailed) {
  // Exit code 0 is never classified, so even a known needle in the error tail leads to the plain
  // exit sentence.
  EXPECT_EQ(exit_failure_message(AgentEngine::Codex, 0, "not logged in"),
            "Codex exited with code 0 before answering. Open a terminal, run `codex`, fix anything it reports, then "
            "try again.");
  EXPECT_EQ(exit_failure_message(AgentEngine::ClaudeCode, 137, "Killed"),
            "Claude Code exited with code 137 before answering. Open a terminal, run `claude`, fix anything it "
            "reports, then try again.");
  EXPECT_EQ(exit_failure_message(AgentEngine::Codex, 2, "error: unexpected argument"),
            provider_diagnostic_message(ProviderDiagnostic::CodexOutdated));
  // Cursor has no needle table, so a text that Codex would recognise still gives the exit
  // sentence. The command it names is `cursor-agent`, not the engine's name.
  EXPECT_EQ(exit_failure_message(AgentEngine::Cursor, 1, "not logged in"),
            "Cursor exited with code 1 before answering. Open a terminal, run `cursor-agent`, fix anything it "
            "reports, then try again.");
  EXPECT_EQ(exit_failure_message(AgentEngine::Grok, -1, ""),
            "Grok exited with code -1 before answering. Open a terminal, run `grok`, fix anything it reports, then "
            "try again.");
  EXPECT_EQ(exit_failure_message(AgentEngine::OpenCode, 3, ""),
            "OpenCode exited with code 3 before answering. Open a terminal, run `opencode`, fix anything it reports, "
            "then try again.");
  // Running over all engines catches a new one that borrows the Codex wording or that the parser
  // cannot map back to its engine.
  for (AgentEngine engine : all_agent_engines()) {
    SCOPED_TRACE(std::string(agent_engine_id(engine)));
    const std::string message = exit_failure_message(engine, 5, "");
    if (engine != AgentEngine::Codex) {
      EXPECT_FALSE(message.starts_with("Codex")) << message;
    }
    EXPECT_TRUE(is_curated_provider_diagnostic(message));
    EXPECT_EQ(parse_provider_exit_message(message), std::pair(engine, 5));
  }
}

TEST(ProviderFailure, ErrorMessagesAreCuratedOrSanitized) {
  EXPECT_EQ(provider_error_message(AgentEngine::ClaudeCode, "API Error: 401 authentication_error"),
            provider_diagnostic_message(ProviderDiagnostic::ClaudeNotSignedIn));
  // Codex has no usage-limit diagnostic, so the engine's own words survive and only the path is
  // redacted.
  EXPECT_EQ(provider_error_message(AgentEngine::Codex, "You've hit your usage limit, see ~/.codex/log"),
            "You've hit your usage limit, see [redacted path]");
  // A lone colour escape leaves nothing to show after sanitizing, so the generic sentence takes
  // its place.
  EXPECT_EQ(provider_error_message(AgentEngine::Codex, "\x1b[0m"), kProviderReportedError);
  // Sanitized engine text is fit for display but does not become curated by passing through this
  // function.
  EXPECT_FALSE(is_curated_provider_diagnostic(provider_error_message(AgentEngine::Codex, "boom")));
}

TEST(ProviderFailure, ParsesOnlyCanonicalExitMessages) {
  const std::string head = "Codex exited with code ";
  const std::string tail = " before answering. Open a terminal, run `codex`, fix anything it reports, then try again.";
  // The rows cover both limits of a 32-bit integer and one value past the upper limit. "+1", "01"
  // and "-0" are readable numbers, but the writer does not print them that way, so accepting them
  // would break the round trip.
  const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
      {"-1", -1},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648},
      {"+1", std::nullopt},
      {"01", std::nullopt},
      {"-0", std::nullopt},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {"1 ", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    const auto parsed = parse_provider_exit_message(head + code + tail);
    if (expected) {
      // ASSERT leaves the test at once, so an empty optional is not dereferenced below.
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->first, AgentEngine::Codex);
      EXPECT_EQ(parsed->second, *expected);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
  // The Claude Code head with the Codex tail is neither template.
  EXPECT_FALSE(parse_provider_exit_message("Claude Code exited with code 1" + tail));
  const auto claude = parse_provider_exit_message(provider_exit_message(AgentEngine::ClaudeCode, 42));
  ASSERT_TRUE(claude);
  EXPECT_EQ(*claude, std::pair(AgentEngine::ClaudeCode, 42));
}

}  // namespace
}  // namespace vz::domain
