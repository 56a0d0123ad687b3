#include "domain/agent/agent_resume.hpp"

#include <gtest/gtest.h>

namespace vz::domain {
namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kUpperUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(AgentResume, ArgumentsPerEngine) {
  struct Case {
    AgentEngine engine;
    std::string_view id;
    std::optional<Args> expected;
  };
  const std::string uuid(kUuid);
  const Case cases[] = {
      {AgentEngine::ClaudeCode, kUuid, Args{"--resume", uuid}},
      {AgentEngine::ClaudeCode, kUpperUuid, Args{"--resume", std::string(kUpperUuid)}},
      {AgentEngine::Codex, kUuid, Args{"resume", uuid}},
      {AgentEngine::Gemini, kUuid, Args{"--resume", uuid}},
      {AgentEngine::OpenCode, "ses_abcDEF123", Args{"--session", "ses_abcDEF123"}},
      {AgentEngine::GitHubCopilot, "anything-1.2", Args{"--resume=anything-1.2"}},
      {AgentEngine::Cursor, kUuid, Args{"--resume", uuid}},
      {AgentEngine::Droid, "sess.42", Args{"--resume", "sess.42"}},
      {AgentEngine::Grok, kUuid, Args{"--resume", uuid}},
      {AgentEngine::Kimi, "k_1", Args{"--session", "k_1"}},
      {AgentEngine::Amp, "T-7f3a", Args{"threads", "continue", "T-7f3a"}},
      {AgentEngine::Antigravity, "conv1", Args{"--conversation", "conv1"}},
      {AgentEngine::Muse, kUuid, Args{"resume", uuid}},
      {AgentEngine::Aider, "anything", std::nullopt},
      {AgentEngine::DeepSeek, kUuid, std::nullopt},
      {AgentEngine::Terminal, kUuid, std::nullopt},
      // Engine shapes.
      {AgentEngine::ClaudeCode, "ses_abc", std::nullopt},
      {AgentEngine::ClaudeCode, "0f8fad5bd9cb469fa16570867728950e", std::nullopt},
      {AgentEngine::Codex, "{0f8fad5b-d9cb-469f-a165-70867728950e}", std::nullopt},
      {AgentEngine::OpenCode, kUuid, std::nullopt},
      {AgentEngine::Amp, "t-7f3a", std::nullopt},
      // Shapes no engine takes.
      {AgentEngine::Droid, "", std::nullopt},
      {AgentEngine::Droid, "-rf", std::nullopt},
      {AgentEngine::Droid, "--resume", std::nullopt},
      {AgentEngine::Droid, "has space", std::nullopt},
      {AgentEngine::Droid, "a/b", std::nullopt},
      {AgentEngine::Droid, "a;b", std::nullopt},
      {AgentEngine::Droid, "caf\xC3\xA9", std::nullopt},
      {AgentEngine::GitHubCopilot, " padded", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resume_arguments(c.engine, c.id), c.expected) << agent_engine_id(c.engine) << " " << c.id;
    EXPECT_EQ(valid_provider_session(c.engine, c.id), c.expected.has_value()) << agent_engine_id(c.engine);
  }
}

TEST(AgentResume, LengthLimitHoldsForEveryEngine) {
  const std::string at_limit(512, 'a');
  const std::string over = at_limit + "a";
  EXPECT_TRUE(valid_provider_session(AgentEngine::Droid, at_limit));
  for (AgentEngine engine : all_agent_engines()) {
    EXPECT_FALSE(valid_provider_session(engine, over)) << agent_engine_id(engine);
    EXPECT_FALSE(valid_provider_session(engine, "T-" + std::string(511, 'a'))) << agent_engine_id(engine);
    EXPECT_FALSE(valid_provider_session(engine, "ses_a b")) << agent_engine_id(engine);
  }
}

TEST(AgentResume, Normalization) {
  EXPECT_EQ(normalized_provider_session(AgentEngine::ClaudeCode, std::string("  ") + std::string(kUpperUuid) + "\n"),
            std::string(kUuid));
  EXPECT_EQ(normalized_provider_session(AgentEngine::Droid, " ABC-def "), "ABC-def");
  EXPECT_EQ(normalized_provider_session(AgentEngine::Droid, std::string(kUpperUuid)), std::string(kUuid));
  EXPECT_EQ(normalized_provider_session(AgentEngine::OpenCode, " ses_X "), "ses_X");
  EXPECT_EQ(normalized_provider_session(AgentEngine::ClaudeCode, "ses_X"), std::nullopt);
  EXPECT_EQ(normalized_provider_session(AgentEngine::Terminal, kUuid), std::nullopt);
  EXPECT_EQ(normalized_provider_session(AgentEngine::Amp, "   "), std::nullopt);
}

}  // namespace
}  // namespace vz::domain
