/*
 * Checks the permission rules through tables of inputs and expected results, without a session or
 * a running agent. The policy, option, key and path-collecting tests work on values alone, while
 * the scope test resolves paths under a temporary directory. Each table loop adds a trace so that
 * a failure names its row.
 */
#include "chat/acp/protocol/acp_permissions.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::chat::acp {
namespace {

namespace fs = std::filesystem;
using core::Json;
using domain::ChatRunMode;
using domain::RemoteApprovalRisk;
using domain::ToolApprovalDecision;

// Folds a decision into one string, so a table row can state kind, risk and reason together. Allow
// and deny leave out risk and reason, so the rows do not check those for them.
std::string decided(const PermissionDecision& decision) {
  switch (decision.kind) {
    case PermissionDecision::Kind::Allow:
      return "allow";
    case PermissionDecision::Kind::Deny:
      return "deny";
    case PermissionDecision::Kind::Ask:
      break;
  }
  return "ask " + std::string(domain::remote_approval_risk_name(decision.risk)) + " " + decision.reason;
}

// Calls decision() directly with a scope already chosen, so no path is resolved and the rows cover
// the rules alone.
TEST(AcpPermissionPolicy, DecidesByKindRunModeReadOnlyFlagAndScope) {
  constexpr auto inside = PathScope::Inside;
  constexpr auto outside = PathScope::Outside;
  constexpr auto env = PathScope::EnvironmentFile;
  constexpr auto edits = ChatRunMode::AcceptEdits;
  constexpr auto full = ChatRunMode::FullAccess;
  constexpr auto reading = ChatRunMode::ReadOnly;
  struct Case {
    const char* kind;
    ChatRunMode mode;
    bool read_only;
    PathScope scope;
    std::string expected;
  };
  // Neighbouring rows differ in one input where they can, to show which one matters. "Edit" with a
  // capital is an unlisted kind. "think" outside is denied by the flag, while "search" outside
  // under the ReadOnly mode is asked about. "switch_mode" gets its own reason in ReadOnly mode and
  // the general one in the editing mode.
  const std::vector<Case> cases = {
      {"edit", edits, false, inside, "allow"},
      {"edit", edits, false, outside, "ask fileChange Reaches a file outside this workspace."},
      {"delete", edits, false, env, "ask fileChange Touches an environment file that may hold secrets."},
      {"read", edits, false, env, "ask unknown Touches an environment file that may hold secrets."},
      {"fetch", edits, false, outside, "ask unknown Reaches a file outside this workspace."},
      {"execute", edits, false, inside, "ask command Runs a command outside the current automatic permission set."},
      {"", edits, false, inside, "ask unknown This action needs your permission."},
      {"Edit", edits, false, inside, "ask unknown This action needs your permission."},
      {"switch_mode", edits, false, inside, "ask unknown This action needs your permission."},
      {"execute", full, false, outside, "allow"},
      {"edit", full, false, env, "allow"},
      {"other", full, false, inside, "allow"},
      {"execute", reading, false, inside, "deny"},
      {"edit", reading, false, inside, "deny"},
      {"read", reading, false, inside, "allow"},
      {"search", reading, false, outside, "ask unknown Reaches a file outside this workspace."},
      {"think", edits, true, outside, "deny"},
      {"think", edits, true, inside, "allow"},
      {"switch_mode", reading, false, inside, "ask unknown Changes the agent's permission mode."},
      {"switch_mode", reading, true, inside, "deny"},
      {"switch_mode", full, true, inside, "deny"},
  };
  for (const auto& c : cases) {
    // The scope is not part of the trace, so rows that differ in scope alone are told apart by
    // their expected text.
    SCOPED_TRACE(std::string(c.kind) + " " + std::string(domain::chat_run_mode_name(c.mode)) +
                 (c.read_only ? " read-only" : ""));
    EXPECT_EQ(decided(AcpPermissionPolicy::decision(c.kind, c.mode, c.read_only, c.scope)), c.expected);
  }
}

// Covers the order of preference, the fallback to the next kind and the cases where nothing fits.
TEST(AcpPermissionPolicy, OptionsArePickedByTheDecisionsPreferredKinds) {
  // All four kinds are on offer here, so the result shows preference and not mere availability.
  const Json all = Json::parse(R"([
    {"kind": "allow_once", "optionId": "once"}, {"kind": "allow_always", "optionId": "always"},
    {"kind": "reject_once", "optionId": "no"}, {"kind": "reject_always", "optionId": "never"}])");
  // The bare string must be skipped without ending the search. With no reject kind in the list,
  // Deny has nothing to choose.
  const Json once_only = Json::parse(R"(["junk", {"kind": "allow_once", "optionId": "once"}])");
  const Json unusable = Json::parse(R"([{"kind": "reject_once", "optionId": ""},
    {"kind": "reject_once", "optionId": "later"}, {"kind": "reject_always", "optionId": "never"}])");
  struct Case {
    ToolApprovalDecision decision;
    Json options;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {ToolApprovalDecision::AllowOnce, all, "once"},
      {ToolApprovalDecision::AllowForSession, all, "always"},
      {ToolApprovalDecision::AllowForSession, once_only, "once"},
      {ToolApprovalDecision::Deny, all, "no"},
      {ToolApprovalDecision::DenyAndStop, all, "no"},
      {ToolApprovalDecision::Deny, once_only, std::nullopt},
      // The first reject_once has no usable id: reject_always is next, not
      // the second reject_once.
      {ToolApprovalDecision::Deny, unusable, "never"},
      {ToolApprovalDecision::AllowOnce, Json::object(), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(AcpPermissionPolicy::option_id(cases[i].decision, cases[i].options), cases[i].expected);
  }
  // Checks the outcomes that the two kinds of option_id result turn into: a chosen id and none.
  EXPECT_EQ(permission_outcome("no"), Json::parse(R"({"outcome": {"outcome": "selected", "optionId": "no"}})"));
  EXPECT_EQ(permission_outcome(std::nullopt), Json::parse(R"({"outcome": {"outcome": "cancelled"}})"));
}

TEST(AcpPermissionPolicy, ApprovalIdsComeFromTheRequestId) {
  EXPECT_EQ(approval_key(RequestId{std::int64_t{7}}), "acp-perm-7");
  // The first hyphen belongs to the prefix and the second is the minus sign.
  EXPECT_EQ(approval_key(RequestId{std::int64_t{-12}}), "acp-perm--12");
  // "a" is 0x61 and "/" is 0x2f, so even a separator in an id turns into plain hex digits.
  EXPECT_EQ(approval_key(RequestId{std::string("a/")}), "acp-perm-s612f");
  // Exactly at the limit: 48 times "z", which is 0x7a, must still give a key.
  EXPECT_EQ(
      approval_key(RequestId{std::string(48, 'z')}), "acp-perm-s" + [] {
        std::string hex;
        for (int i = 0; i < 48; ++i) hex += "7a";
        return hex;
      }());
  // One byte over the limit gives no key at all, not a shortened one.
  EXPECT_EQ(approval_key(RequestId{std::string(49, 'z')}), std::nullopt);
}

TEST(AcpPermissionPolicy, PathsComeFromLocationsAndRawInput) {
  using Paths = std::vector<std::optional<std::string>>;
  EXPECT_EQ(permission_paths(nullptr), Paths{});
  // The three locations give "a" and two empty entries, for the empty path and the missing one.
  // The raw input adds "b", "c" and "d" in the order the code takes the spellings, not the order
  // written here, and the number under file_path is dropped.
  const Json call = Json::parse(R"({"locations": [{"path": "a"}, {"path": ""}, {"line": 3}],
      "rawInput": {"filepath": "d", "path": "b", "file_path": 5, "filePath": "c"}})");
  EXPECT_EQ(permission_paths(&call), (Paths{"a", std::nullopt, std::nullopt, "b", "c", "d"}));
  // A locations value of the wrong type gives one empty entry; the path inside it is not picked
  // up.
  const Json not_array = Json::parse(R"({"locations": {"path": "a"}})");
  EXPECT_EQ(permission_paths(&not_array), Paths{std::nullopt});
  Json many = Json{{"locations", Json::array()}};
  // 65 entries are one too many and collapse into a single empty one. Removing one brings the list
  // to the limit of 64, where each is read.
  for (int i = 0; i < 65; ++i) many["locations"].push_back(Json{{"path", "x"}});
  EXPECT_EQ(permission_paths(&many), Paths{std::nullopt});
  many["locations"].erase(0);
  EXPECT_EQ(permission_paths(&many).size(), 64u);
  // Null counts as absent, so it gives no entry, unlike the wrong type above.
  const Json null_locations = Json::parse(R"({"locations": null})");
  EXPECT_EQ(permission_paths(&null_locations), Paths{});
}

TEST(AcpPermissionPolicy, TheMostSeriousScopeWinsWithTheFirstPathThatHadIt) {
  vz::testing::TempDir dir;
  // The temporary directory may itself be reached through a symbolic link. Without the canonical
  // form, resolved paths might not start with the boundary's root.
  const fs::path base = fs::canonical(dir.path());
  // Only this file is created; "new.txt" in the table stays absent, to show that a path not yet on
  // disk can still be Inside.
  dir.write("app/src/a.txt", "a");
  const FsBoundary boundary{base / "app", {base / "app"}};
  using Paths = std::vector<std::optional<std::string>>;
  struct Case {
    Paths paths;
    PathScope scope;
    std::optional<std::string> deciding;
  };
  // In the third row "../x" and "/etc/y" are equally serious and the first is kept. In the fourth
  // an entry without a path sets the scope and the later "/etc/y" supplies the name. In the
  // seventh ".env.local" outranks the earlier "../x", and ".env" does not replace it.
  const std::vector<Case> cases = {
      {{}, PathScope::Inside, std::nullopt},
      {{"src/a.txt", "new.txt"}, PathScope::Inside, std::nullopt},
      {{"src/a.txt", "../x", "/etc/y"}, PathScope::Outside, "../x"},
      {{std::nullopt, "/etc/y"}, PathScope::Outside, "/etc/y"},
      {{std::nullopt}, PathScope::Outside, std::nullopt},
      {{"~/notes"}, PathScope::Outside, "~/notes"},
      {{"../x", ".env.local", ".env"}, PathScope::EnvironmentFile, ".env.local"},
      {{".env.example"}, PathScope::Inside, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto [scope, deciding] = scope_of_paths(boundary, cases[i].paths);
    EXPECT_EQ(scope, cases[i].scope);
    EXPECT_EQ(deciding, cases[i].deciding);
  }
}

}  // namespace
}  // namespace vz::chat::acp
