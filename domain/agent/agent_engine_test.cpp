/*
 * Checks the id table through its public functions: each engine survives a trip through JSON text,
 * only the exact spellings and shapes are read, and a refusal lists the accepted ids.
 */
#include "domain/agent/agent_engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vz::domain {
namespace {

TEST(AgentEngine, EveryEngineRoundTripsThroughItsId) {
  for (AgentEngine engine : all_agent_engines()) {
    // Goes through written text instead of comparing JSON values, so the quoted form on disk is
    // covered as well.
    std::string text = core::write_json(to_json(engine));
    EXPECT_EQ(text, "\"" + std::string(agent_engine_id(engine)) + "\"");
    auto parsed = core::parse_json(text);
    ASSERT_TRUE(parsed.has_value());
    auto back = read_agent_engine(*parsed);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, engine);
  }
  // These two names differ from their ids by more than case, as the ids carry a hyphen.
  EXPECT_EQ(agent_engine_debug_name(AgentEngine::GitHubCopilot), "GitHubCopilot");
  EXPECT_EQ(agent_engine_debug_name(AgentEngine::DeepSeek), "DeepSeek");
}

TEST(AgentEngine, ReadingAcceptsOnlyTheExactForms) {
  struct Case {
    const char* text;
    // An empty optional means that the text must be refused in that form.
    std::optional<AgentEngine> plain;
    std::optional<AgentEngine> gathered;
  };
  const Case cases[] = {
      {R"("github-copilot")", AgentEngine::GitHubCopilot, AgentEngine::GitHubCopilot},
      {R"("git-hub-copilot")", std::nullopt, std::nullopt},
      {R"("GitHub-Copilot")", std::nullopt, std::nullopt},
      {R"("deep-seek")", AgentEngine::DeepSeek, AgentEngine::DeepSeek},
      {R"("deepseek")", std::nullopt, std::nullopt},
      {R"("opencode")", std::nullopt, std::nullopt},
      {R"(" codex")", std::nullopt, std::nullopt},
      {R"("CODEX")", std::nullopt, std::nullopt},
      {R"({"terminal":null})", AgentEngine::Terminal, AgentEngine::Terminal},
      {R"({"terminal":1})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {R"({"amp":null,"kimi":null})", std::nullopt, std::nullopt},
      {"14", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {R"({"codex":{}})", std::nullopt, AgentEngine::Codex},
      {R"({"codex":{"x":1}})", std::nullopt, std::nullopt},
  };
  // Each text is read in both forms. They part only on {"codex":{}}, which the gathered form takes
  // and the plain one refuses.
  for (const auto& c : cases) {
    auto json = core::parse_json(c.text);
    ASSERT_TRUE(json.has_value()) << c.text;
    auto plain = read_agent_engine(*json);
    auto gathered = read_agent_engine(*json, "$", core::EnumForm::Gathered);
    // Turning the result into an optional lets a refusal compare equal to the empty expectation.
    EXPECT_EQ(plain ? std::optional(*plain) : std::nullopt, c.plain) << c.text;
    EXPECT_EQ(gathered ? std::optional(*gathered) : std::nullopt, c.gathered) << c.text;
  }
}

TEST(AgentEngine, UnknownIdNamesTheTextAndListsTheIdsInOrder) {
  auto json = core::parse_json(R"("opencode")");
  auto result = read_agent_engine(*json);
  ASSERT_FALSE(result.has_value());
  // The ids appear in table order, so a new or moved engine changes this sentence too.
  EXPECT_EQ(result.error().message,
            "unknown variant `opencode`, expected one of `claude-code`, `codex`, `gemini`, `open-code`, "
            "`github-copilot`, `cursor`, `droid`, `grok`, `kimi`, `aider`, `amp`, `antigravity`, `deep-seek`, "
            "`muse`, `terminal`");
}

}  // namespace
}  // namespace vz::domain
