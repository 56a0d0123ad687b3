/*
 * Checks the owner tag as exact text, by round trip, against a table of foreign or malformed texts
 * and at its size limit, and then the JSON of a terminal start result. Fixed ids that differ only
 * in their last digit keep the expected strings readable.
 */
#include "terminals/manager/host_owner_tag.hpp"

#include <gtest/gtest.h>

#include "terminals/manager/terminal_start_result.hpp"

namespace vz::terminals {
namespace {

// The prefix is one digit short of a UUID, so the argument must be a hex digit; the parse result
// is dereferenced unchecked.
core::Uuid id(char last) { return *core::Uuid::parse(std::string("0190c4f2-5a3b-7c1d-8e9f-00000000000") + last); }

domain::TerminalOwner launch_owner(domain::AgentEngine engine = domain::AgentEngine::ClaudeCode) {
  return {domain::TerminalOwner::WorkspaceLaunch{id('1'), id('2'), engine}};
}

TEST(HostOwnerTag, IsWrittenCompactInItsMemberOrder) {
  EXPECT_EQ(host_owner_tag(launch_owner(), std::nullopt),
            R"({"version":1,"owner":{"kind":"workspaceLaunch","workspaceId":"0190c4f2-5a3b-7c1d-8e9f-000000000001",)"
            R"("paneId":"0190c4f2-5a3b-7c1d-8e9f-000000000002","engine":"claude-code"},"account":null})");
}

TEST(HostOwnerTag, ReadsBackWhatItWrote) {
  // Uses the other kind of owner, with a WSL name and an account set, so the round trip covers
  // what the exact-text test leaves out.
  const domain::TerminalOwner wsl{domain::TerminalOwner::Workspace{
      id('3'), domain::TerminalPreference{domain::TerminalPreference::Wsl{"Ubuntu-22.04"}}}};
  auto tag = host_owner_tag(wsl, id('9'));
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(parse_host_owner_tag(*tag), (HostOwnerTag{wsl, id('9')}));
}

TEST(HostOwnerTag, ReadsOnlyTagsOfItsVersionAndShape) {
  const std::string owner = R"({"kind":"workspaceLaunch","workspaceId":"0190c4f2-5a3b-7c1d-8e9f-000000000001",)"
                            R"("paneId":"0190c4f2-5a3b-7c1d-8e9f-000000000002","engine":"codex"})";
  struct Case {
    std::string text;
    std::optional<HostOwnerTag> expected;
  };
  const HostOwnerTag bare{launch_owner(domain::AgentEngine::Codex), std::nullopt};
  const HostOwnerTag with_account{launch_owner(domain::AgentEngine::Codex), id('5')};
  // The accepted rows vary what a reader must tolerate: a missing account, another member order,
  // an upper-case UUID, the array form and blanks around it. Each refused row has one fault, such
  // as 256, which does not fit the one-byte version.
  const std::vector<Case> cases = {
      {R"({"version":1,"owner":)" + owner + "}", bare},  // account left out
      {R"({"account":"0190C4F2-5A3B-7C1D-8E9F-000000000005","owner":)" + owner + R"(,"version":1})", with_account},
      {"  [1," + owner + "]\n", bare},
      {"[1," + owner + R"(,"0190c4f2-5a3b-7c1d-8e9f-000000000005"])", with_account},
      {R"({"version":2,"owner":)" + owner + "}", std::nullopt},
      {R"({"version":1,"owner":)" + owner + R"(,"account":null,"extra":0})", std::nullopt},
      {R"({"version":1,"version":1,"owner":)" + owner + "}", std::nullopt},
      {R"({"version":256,"owner":)" + owner + "}", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"version":1,"owner":)" + owner + "} x", std::nullopt},
      {"pane:1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_host_owner_tag(c.text), c.expected) << c.text;
}

TEST(HostOwnerTag, HoldsAtMost4096Bytes) {
  // A workspace owner whose WSL name pads the tag to an exact length.
  auto tag_of_length = [](std::size_t length) {
    auto owner = [](std::size_t name) {
      return domain::TerminalOwner{domain::TerminalOwner::Workspace{
          id('1'), domain::TerminalPreference{domain::TerminalPreference::Wsl{std::string(name, 'u')}}}};
    };
    // The length with an empty name. Each "u" adds exactly one byte, as it needs no escaping in
    // JSON, so a name of length - base bytes gives a tag of the wanted length.
    const std::size_t base = host_owner_tag(owner(0), std::nullopt)->size();
    return std::pair{owner(length - base), host_owner_tag(owner(length - base), std::nullopt)};
  };
  auto [fits, fitting] = tag_of_length(4096);
  ASSERT_TRUE(fitting.has_value());
  EXPECT_EQ(fitting->size(), 4096u);
  EXPECT_EQ(parse_host_owner_tag(*fitting), (HostOwnerTag{fits, std::nullopt}));
  // One byte more than the limit: the writer returns nothing rather than a cut-off tag.
  auto [too_long, none] = tag_of_length(4097);
  EXPECT_FALSE(none.has_value());
  // A trailing blank is fine in itself, as the array row with a newline shows, so only the 4,097th
  // byte can cause this refusal.
  EXPECT_FALSE(parse_host_owner_tag(std::string(*fitting) + " ").has_value());
}

// Without a recorded restore the key is left out altogether, not written as null; a reason appears
// only beside "startedFresh".
TEST(TerminalStartResult, WritesItsKeysInOrderAndTheRestoreOnlyWhenRecorded) {
  struct Case {
    std::optional<TerminalRestoreOutcome> restore;
    std::string tail;
  };
  using Kind = TerminalRestoreOutcome::Kind;
  // Each tail includes the closing brace of the whole object, since the restore comes last.
  const std::vector<Case> cases = {
      {std::nullopt, "}"},
      {TerminalRestoreOutcome{Kind::Reattached, {}}, R"(,"restore":{"kind":"reattached"}})"},
      {TerminalRestoreOutcome{Kind::NewShell, {}}, R"(,"restore":{"kind":"newShell"}})"},
      {TerminalRestoreOutcome{Kind::StartedFresh, FreshStartReason::BeforeFirstReply},
       R"(,"restore":{"kind":"startedFresh","reason":"beforeFirstReply"}})"},
  };
  for (const Case& c : cases) {
    TerminalStartResult result{
        .session_id = id('7'), .attached_to_existing = true, .restore = c.restore, .host = {}};
    EXPECT_EQ(core::write_json(to_json(result)),
              R"({"sessionId":"0190c4f2-5a3b-7c1d-8e9f-000000000007","attachedToExisting":true,)"
              R"("host":{"backend":"posix","buildNumber":null})" +
                  c.tail);
  }
}

}  // namespace
}  // namespace vz::terminals
