/*
 * Tests the JSON form of terminal owners and the rules for using one. The first test writes each
 * variant and reads it back, the second feeds the reader objects that do not fit their kind, and
 * the third calls terminal_owner_is_valid on owners built directly in C++. Building them directly
 * keeps the validity cases independent of what the reader accepts.
 */
#include "domain/shell/terminal_owner.hpp"

#include <gtest/gtest.h>

namespace vz::domain {
namespace {

// The fixed part has 35 characters, so `last` completes a 36-character UUID. The parse result is
// dereferenced without a check, so `last` must be a hexadecimal digit.
core::Uuid id_ending_in(char last) {
  return *core::Uuid::parse(std::string("0190c4f2-5a3b-7c1d-8e9f-00000000000") + last);
}

TEST(TerminalOwner, EveryVariantRoundTrips) {
  // The workspace variant appears twice, because its profile can carry a value (a distribution
  // name) or none.
  const std::vector<TerminalOwner> owners = {
      {TerminalOwner::Workspace{id_ending_in('1'), TerminalPreference{TerminalPreference::Wsl{"Ubuntu-22.04"}}}},
      {TerminalOwner::Workspace{id_ending_in('1'), TerminalPreference{TerminalPreference::Default{}}}},
      {TerminalOwner::WorkspaceLaunch{id_ending_in('1'), id_ending_in('2'), AgentEngine::Codex}},
      {TerminalOwner::Agent{id_ending_in('3'), id_ending_in('4')}},
      {TerminalOwner::AgentInstall{id_ending_in('5'), AgentEngine::ClaudeCode}},
  };
  for (const TerminalOwner& owner : owners) {
    const core::Json json = to_json(owner);
    auto read = read_terminal_owner(json);
    // Stops the test before the dereference below. The streamed message is evaluated only when the
    // assertion fails, so error() is not called on a successful read.
    ASSERT_TRUE(read.has_value()) << json.dump() << " " << read.error().to_string();
    EXPECT_EQ(*read, owner) << json.dump();
  }
  // A round trip would still pass if a member were renamed for both directions, so the exact text
  // of one owner is pinned too: `kind` first, then the members in the order kOwner lists them.
  EXPECT_EQ(to_json(owners[2]).dump(),
            R"({"kind":"workspaceLaunch","workspaceId":"0190c4f2-5a3b-7c1d-8e9f-000000000001",)"
            R"("paneId":"0190c4f2-5a3b-7c1d-8e9f-000000000002","engine":"codex"})");
}

TEST(TerminalOwner, RefusesWhatItsKindDoesNotHave) {
  struct Case {
    std::string text;
    std::string error;  // a part of the error's text
  };
  // In order: no tag, an unknown tag, a missing member, an unknown engine name and an extra
  // member. The last uses "codex", which a launch accepts, so it is refused only because an agent
  // has no engine member.
  const std::vector<Case> cases = {
      {R"({"agentId":"0190c4f2-5a3b-7c1d-8e9f-000000000003","paneId":"0190c4f2-5a3b-7c1d-8e9f-000000000004"})",
       "`kind`"},
      {R"({"kind":"pane","agentId":"0190c4f2-5a3b-7c1d-8e9f-000000000003"})", "$.kind"},
      {R"({"kind":"agent","agentId":"0190c4f2-5a3b-7c1d-8e9f-000000000003"})", "`paneId`"},
      {R"({"kind":"agentInstall","installId":"0190c4f2-5a3b-7c1d-8e9f-000000000003","engine":"claude"})", "$.engine"},
      {R"({"kind":"agent","agentId":"0190c4f2-5a3b-7c1d-8e9f-000000000003",)"
       R"("paneId":"0190c4f2-5a3b-7c1d-8e9f-000000000004","engine":"codex"})",
       "$.engine"},
  };
  for (const Case& c : cases) {
    auto read = read_terminal_owner(core::parse_json(c.text).value());
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << c.text << " " << read.error().to_string();
  }
}

TEST(TerminalOwner, ValidityFollowsEachKindsRules) {
  const core::Uuid nil;
  auto wsl = [&](std::string name) {
    return TerminalOwner{
        TerminalOwner::Workspace{id_ending_in('1'), TerminalPreference{TerminalPreference::Wsl{std::move(name)}}}};
  };
  struct Case {
    std::string name;
    TerminalOwner owner;
    bool valid;
  };
  // The distribution name limit is tested on both sides, at 256 and 257 bytes. The two Terminal
  // engine cases differ by kind: valid for a launch, refused for an install. An empty initialiser
  // stands for a default profile, which is valid.
  const std::vector<Case> cases = {
      {"workspace", {TerminalOwner::Workspace{id_ending_in('1'), {}}}, true},
      {"nil workspace", {TerminalOwner::Workspace{nil, {}}}, false},
      {"wsl Ubuntu", wsl("Ubuntu-22.04"), true},
      {"wsl 256 bytes", wsl(std::string(256, 'u')), true},
      {"wsl 257 bytes", wsl(std::string(257, 'u')), false},
      {"wsl hyphen", wsl("-d"), false},
      {"wsl empty", wsl(""), false},
      {"wsl tab", wsl("Ubu\tntu"), false},
      {"launch with terminal engine",
       {TerminalOwner::WorkspaceLaunch{id_ending_in('1'), id_ending_in('2'), AgentEngine::Terminal}},
       true},
      {"launch nil pane", {TerminalOwner::WorkspaceLaunch{id_ending_in('1'), nil, AgentEngine::Codex}}, false},
      {"agent", {TerminalOwner::Agent{id_ending_in('3'), id_ending_in('4')}}, true},
      {"agent nil id", {TerminalOwner::Agent{nil, id_ending_in('4')}}, false},
      {"install", {TerminalOwner::AgentInstall{id_ending_in('5'), AgentEngine::Codex}}, true},
      {"install of the terminal", {TerminalOwner::AgentInstall{id_ending_in('5'), AgentEngine::Terminal}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_owner_is_valid(c.owner), c.valid) << c.name;
}

}  // namespace
}  // namespace vz::domain
