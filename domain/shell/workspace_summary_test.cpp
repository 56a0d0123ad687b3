/*
 * Pins the exact JSON text of the rail's rows and the accepted forms of the usage meter's
 * switches. The writing tests compare whole strings, so member order, omitted members and number
 * formatting all count. The reading test runs a table of inputs through
 * read_usage_meter_preferences and then checks one written value.
 */
#include "domain/shell/workspace_summary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

// The text must be a well-formed UUID, because the parse result is dereferenced without a check.
const core::Uuid kId = *core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");

using vz::testing::json;

TEST(WorkspaceSummary, SshViewComesFirstAndOnlyForSshWorkspaces) {
  // The initialisers follow the declaration order, ssh first. The creation time is one day before
  // the Unix epoch, which shows that a negative time is written as it is.
  WorkspaceSummary local{std::nullopt, kId, "web", -86'400'000, 1'700'000'000'000, true, false};
  EXPECT_EQ(core::write_json(to_json(local)),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","displayName":"web","createdAtUnixMs":-86400000,)"
            R"("lastOpenedAtUnixMs":1700000000000,"pinned":true,"available":false})");

  WorkspaceSummary remote = local;
  // The empty agents list must appear as [] and not vanish.
  remote.ssh = SshWorkspaceView{"build.example", "/srv/app", {}};
  remote.available = true;
  EXPECT_EQ(core::write_json(to_json(remote)),
            R"({"ssh":{"host":"build.example","folder":"/srv/app","agents":[]},)"
            R"("id":"67e55044-10b1-426f-9247-bb680e5fe0c8","displayName":"web","createdAtUnixMs":-86400000,)"
            R"("lastOpenedAtUnixMs":1700000000000,"pinned":true,"available":true})");
}

TEST(AgentSummary, AvatarIsLeftOutWhenAbsentAndCountsInEquality) {
  AgentSummary plain{kId, "Scout", AgentEngine::GitHubCopilot, "Reviews pull requests.", std::nullopt, 5};
  EXPECT_EQ(core::write_json(to_json(plain)),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Scout","engine":"github-copilot",)"
            R"("purpose":"Reviews pull requests.","createdAtUnixMs":5})");

  AgentSummary faced = plain;
  faced.avatar = AgentAvatarChoice{AgentAvatarForm::Hex, 3, AgentAvatarEyes::Squint};
  EXPECT_EQ(core::write_json(to_json(faced)),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","name":"Scout","engine":"github-copilot",)"
            R"("purpose":"Reviews pull requests.","avatar":{"form":"hex","swatch":3,"eyes":"squint"},)"
            R"("createdAtUnixMs":5})");

  AgentSummary other_swatch = faced;
  // Only a value inside the optional differs now, so the comparison has to reach into the avatar
  // and not stop at its presence.
  other_swatch.avatar->swatch = 4;
  EXPECT_NE(faced, other_swatch);
  EXPECT_NE(faced, plain);
  EXPECT_EQ(plain, (AgentSummary{kId, "Scout", AgentEngine::GitHubCopilot, "Reviews pull requests.", std::nullopt, 5}));

  // Precomposed and decomposed "é" are different names: no normalisation.
  AgentSummary precomposed = plain;
  // In UTF-8 these two bytes are U+00E9, which makes the name five bytes long. The other one is a
  // plain e followed by the combining accent U+0301, six bytes.
  precomposed.name = "Ren\xC3\xA9";
  AgentSummary decomposed = plain;
  decomposed.name = "Rene\xCC\x81";
  EXPECT_NE(precomposed, decomposed);
}

TEST(UsageMeterPreferences, ReadsMissingSwitchesAsShown) {
  struct Case {
    const char* text;
    std::optional<UsageMeterPreferences> expected;
  };
  // An expected nullopt means that the read must fail. The rows with an unknown member, a null or
  // a number show that a single bad member rejects the whole object.
  const Case cases[] = {
      {"{}", UsageMeterPreferences{true, true}},
      {R"({"showPlanUsage":false})", UsageMeterPreferences{false, true}},
      {R"({"showPaneContext":false,"showPlanUsage":true})", UsageMeterPreferences{true, false}},
      {R"({"showPlanUsage":false,"other":true})", std::nullopt},
      {R"({"showPlanUsage":null})", std::nullopt},
      {R"({"showPlanUsage":0})", std::nullopt},
      {"[]", UsageMeterPreferences{true, true}},
      {"[false]", UsageMeterPreferences{false, true}},
      {"[true,false]", UsageMeterPreferences{true, false}},
      {"[true,true,true]", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_usage_meter_preferences(json(c.text));
    // A failed read becomes nullopt here, so the test checks that an error occurs but not which
    // one. The input text is printed to tell which row failed.
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, c.expected) << c.text;
  }
  EXPECT_EQ(core::write_json(to_json(UsageMeterPreferences{false, true})),
            R"({"showPlanUsage":false,"showPaneContext":true})");
}

}  // namespace
}  // namespace vz::domain
