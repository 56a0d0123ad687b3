/*
 * Checks the migration helpers largely through tables of inputs and expected results, printing a
 * case's input or name when it fails. Ids and keys are compared with fixed values, so a change to
 * the hashed bytes shows at once. `classify` runs on small JSON texts, and whole records or
 * reasons are compared. The pane tests share a fixture that builds a real folder tree, since
 * `pane_row` looks at the disk; each case changes a fresh copy of one good input and fills its own
 * tally.
 */
#include "import/legacy_swift_migration/carried_records.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

using Reason = MigrationReason;
using domain::AgentEngine;

constexpr std::string_view kMacUuid = "00112233-4455-6677-8899-aabbccddeeff";
// The input carries the session in capitals and the pane is expected to hold the lower-case form,
// so the normalising is covered too.
constexpr std::string_view kSession = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr std::string_view kSessionLower = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Malformed text throws here, so a slip in a case's JSON fails the test instead of passing as a
// refused record.
core::Json json(std::string_view text) { return core::Json::parse(text); }

TEST(DerivedId, GivesTheGoldenUuidOfEveryKind) {
  // Computed outside this code base from the byte layout alone.
  const std::map<std::string_view, std::string_view> golden = {
      {"layout-tab", "38fa8ee6-cc1d-56a8-8f6b-82cbe89be78f"},
      {"layout-split", "12a3375b-0563-5573-b3f5-2c5e96a94c6b"},
      {"layout-leaf", "d3750100-2e56-57f2-969a-b0023b58b974"},
      {"layout-thread", "c292f603-8030-5289-a6a0-d48e3e4c1d6d"},
      {"layout-terminal", "ad6a10f7-f232-512d-b2f2-be36b754388f"},
      {"layout-agent-pane", "8685f5b9-1835-56a5-b35f-24a9147b1948"},
      {"saved-agent-session", "26713525-f595-5b84-a857-21f70cadc5d1"},
  };
  const core::Uuid mac = *core::Uuid::parse(kMacUuid);
  // The eighth kind, "dictation-microphone", is checked further down because its identifier is no
  // UUID. A kind added to `kDerivedIdKinds` stops the test here until the table has a value for
  // it.
  ASSERT_EQ(golden.size() + 1, kDerivedIdKinds.size());
  for (const auto& [kind, expected] : golden) {
    const core::Uuid derived = derived_id(kind, mac);
    EXPECT_EQ(derived.to_string(), expected) << kind;
    EXPECT_EQ(derived.version(), 5) << kind;
    // C0 keeps the top two bits, which must be 10: the id of "layout-leaf" has 96 in this place,
    // binary 10010110.
    EXPECT_EQ(derived.bytes()[8] & 0xC0, 0x80) << kind << ": the RFC 4122 variant";
    EXPECT_EQ(derived_id(kind, mac), derived) << kind << ": stable";
  }
  // An identifier that is no UUID: 32 bytes with the values 0 to 31, so the length hashed before
  // it is 32 instead of 16.
  std::vector<std::uint8_t> microphone(32);
  for (std::size_t i = 0; i < microphone.size(); ++i) microphone[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(derived_id("dictation-microphone", core::ByteView(microphone)).to_string(),
            "0251edcb-36f5-5d98-a4ed-897fb5dba2fe");
  // Both lengths are hashed: a byte moved from the kind to the id counts.
  EXPECT_EQ(derived_id("ab", core::as_bytes("c")).to_string(), "eecbe17a-fb62-59f7-9e60-96312a4a607d");
  EXPECT_EQ(derived_id("a", core::as_bytes("bc")).to_string(), "9dd5e3a4-f77b-52cf-981d-ed63e90247af");
}

TEST(WorkspaceKey, IsTheTaggedDigestInHex) {
  // An empty text still has a key, since the label and the zero byte are hashed without it.
  EXPECT_EQ(workspace_key(""), "d2172cd3406f6403dd8d352eae3f249736ea339815d5f3f4a056922691cfde9a");
  EXPECT_EQ(workspace_key("/Users/ann/app"), "b331794e54037566f639b26f490492fd71df957735aa806289e0db8891f37999");
}

TEST(SshDestination, SplitsUserAndHostOrRefuses) {
  using D = ssh::Destination;
  struct Case {
    std::string text;
    std::optional<D> expected;
  };
  // The length limit is tried on both sides: 255 bytes pass and 256 do not. "[]" and "ann@" show
  // that an empty host gets through this step, and the padded "build.example" that white space
  // goes before anything is judged.
  const std::vector<Case> cases = {
      {"ann@build.example", D{"build.example", "ann"}},
      {"  build.example \t", D{"build.example", ""}},
      {"ann@[fe80::1]", D{"fe80::1", "ann"}},
      {"[]", D{"", ""}},
      {"ann@", D{"", "ann"}},
      {"a@b@c", std::nullopt},
      {"-oProxyCommand=x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(255, 'h'), D{std::string(255, 'h'), ""}},
      {std::string(256, 'h'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh::split_destination(c.text), c.expected) << c.text;
}

TEST(SshRemotePath, NormalisesOrRefuses) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  // The last case is "/srv/" and 4,092 letters, 4,097 bytes in all and so one over the limit.
  // "/Users/ann/" shows that a trailing slash does not hide a bare home folder.
  const std::vector<Case> cases = {
      {"/srv/./app//src/", "/srv/app/src"},
      {"/srv/app/../web", "/srv/web"},
      {"/home/ann/app", "/home/ann/app"},
      {"/Users/ann/app", "/Users/ann/app"},
      {"/home/ann", std::nullopt},
      {"/Users/ann/", std::nullopt},
      {"/srv", std::nullopt},
      {"/..", std::nullopt},
      {"/srv/../../x/y", std::nullopt},
      {"srv/app", std::nullopt},
      {"/srv/a\tb", std::nullopt},
      {"/srv/a\x7F", std::nullopt},
      {"", std::nullopt},
      {"/srv/" + std::string(4'092, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh::normalized_remote_path(c.path), c.expected) << c.path;
}

TEST(SshIdentity, ReadsBothFormsOnly) {
  struct Case {
    std::string reference;
    std::optional<std::string> expected;
  };
  // Braces, capitals and missing hyphens in the UUID are accepted and vanish from the result. A
  // path that `normalized_remote_path` refuses, such as "/home/ann", refuses the whole reference,
  // as does a UUID with no path after it.
  const std::vector<Case> cases = {
      {"  ssh-workspace:00112233-4455-6677-8899-AABBCCDDEEFF ",
       "ssh-workspace:00112233-4455-6677-8899-aabbccddeeff"},
      {"ssh-workspace:{00112233-4455-6677-8899-aabbccddeeff}", "ssh-workspace:00112233-4455-6677-8899-aabbccddeeff"},
      {"ssh-workspace:nope", std::nullopt},
      {"ssh-workspace:", std::nullopt},
      {"ssh:00112233445566778899aabbccddeeff:/srv/app/", "ssh:00112233-4455-6677-8899-aabbccddeeff:/srv/app"},
      {"ssh:00112233-4455-6677-8899-aabbccddeeff", std::nullopt},
      {"ssh:not-a-uuid:/srv/app", std::nullopt},
      {"ssh:00112233-4455-6677-8899-aabbccddeeff:/home/ann", std::nullopt},
      {"/Users/ann/app", std::nullopt},
      {"ssh", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh::swift_ssh_identity(c.reference), c.expected) << c.reference;
}

// A table row for both `classify` tests. It holds the full result, so a wrong reason fails a case
// just as a wrong record does.
struct ClassifyCase {
  std::string name;
  std::string record;
  ssh::ClassifiedRecord expected;
};

// Builds an expected SSH result. The folder is fixed, so a case using it must resolve to
// "/srv/app"; members not set here keep their defaults and are compared as well.
ssh::ClassifiedRecord remote(std::string identity, std::string host, std::string user, std::uint16_t port,
                             bool assumed) {
  persistence::SshWorkspace workspace;
  workspace.host = std::move(host);
  workspace.username = std::move(user);
  workspace.folder = "/srv/app";
  workspace.port = port;
  return ssh::ClassifiedRecord(ssh::SshRecord{std::move(identity), std::move(workspace), assumed});
}

TEST(SshClassify, ReadsLocalRecordsAndDescribedSshWorkspaces) {
  // Left without its closing brace so that a case can add members first: "}}" closes the
  // description and the record around it, and a port or a user name can be put in before that.
  const std::string described = R"({"id":"00112233-4455-6677-8899-aabbccddeeff","host":"h.example","folder":"/srv/app")";
  const std::string identity = "ssh-workspace:00112233-4455-6677-8899-aabbccddeeff";
  auto with_key = remote(identity, "h.example", "ann", 2200, false);
  // `remote` takes no identity file, so it is set afterwards in the record inside the variant.
  std::get<ssh::SshRecord>(with_key).workspace.identity_file = std::filesystem::path("/k");
  // "/a" beside "/b" shows the location's path winning, and "/b" alone that the record's path
  // fills in for a missing one. A description without a port gives 22 with `assumed` false, unlike
  // a saved connection.
  const std::vector<ClassifyCase> cases = {
      {"a plain path", R"({"path":"~/app"})", ssh::LocalRecord{"~/app"}},
      {"a local location", R"({"location":{"kind":"local","path":"/a"},"path":"/b"})", ssh::LocalRecord{"/a"}},
      {"a local location without a path", R"({"location":{"kind":"local"},"path":"/b"})", ssh::LocalRecord{"/b"}},
      {"an empty record", "{}", Reason::SourceInvalid},
      {"no path", R"({"name":"x"})", Reason::SourceInvalid},
      {"a path that is no text", R"({"path":7})", Reason::SourceInvalid},
      {"a local path naming ssh", R"({"path":"ssh:x"})", Reason::SourceInvalid},
      {"a local path naming a workspace", R"({"path":"ssh-workspace:x"})", Reason::SourceInvalid},
      {"an empty location", R"({"location":{}})", Reason::SourceInvalid},
      {"an unknown kind", R"({"location":{"kind":"wsl"}})", Reason::SourceInvalid},
      {"a legacy description without a port", R"({"ssh":)" + described + "}}",
       remote(identity, "h.example", "", 22, false)},
      {"a legacy location with its own description",
       R"({"location":{"kind":"legacy_ssh","ssh":)" + described + R"(,"port":2200,"username":"ann","identityFile":"/k"}}})",
       with_key},
      {"a legacy location without a description", R"({"location":{"kind":"legacy_ssh"}})", Reason::SshWorkspace},
      {"port 0", R"({"ssh":)" + described + R"(,"port":0}})", Reason::SshWorkspace},
      {"port 70,000", R"({"ssh":)" + described + R"(,"port":70000}})", Reason::SshWorkspace},
      {"agents that are no texts", R"({"ssh":)" + described + R"(,"agents":[1]}})", Reason::SshWorkspace},
      {"a hostile host",
       R"({"ssh":{"id":"00112233-4455-6677-8899-aabbccddeeff","host":"-oProxyCommand=x","folder":"/srv/app"}})",
       Reason::SshWorkspace},
      {"a description that is no object", R"({"ssh":"h.example"})", Reason::SshWorkspace},
  };
  // An empty map is enough, as no record here has the location kind "ssh", the only one that looks
  // at saved connections.
  for (const ClassifyCase& c : cases) EXPECT_EQ(ssh::classify(json(c.record), {}), c.expected) << c.name;
}

TEST(SshClassify, ReadsFoldersOnSavedConnections) {
  const core::Uuid connection = *core::Uuid::parse(kMacUuid);
  // Random ids will do where only the match between map and record counts; the expected identity
  // is built from the same value.
  const core::Uuid portless = core::Uuid::v4();
  const core::Uuid zero_port = core::Uuid::v4();
  const core::Uuid huge_port = core::Uuid::v4();
  const core::Uuid hostile = core::Uuid::v4();
  // A missing port is taken as 22, but 0 and 70,000 lie outside 1 to 65,535 and are refused, not
  // replaced.
  const ssh::SavedConnections saved = {{connection, {"ann@build.example", 2222}},
                                       {portless, {"build.example", std::nullopt}},
                                       {zero_port, {"build.example", 0}},
                                       {huge_port, {"build.example", 70'000}},
                                       {hostile, {"-oProxyCommand=x", 22}}};
  // The path is pasted into the JSON as it is, so it must hold no quote or backslash.
  const auto at = [&](const core::Uuid& id, std::string path) {
    return R"({"location":{"kind":"ssh","connection":")" + id.to_string() + R"(","path":")" + path + R"("}})";
  };
  // "/srv/app/" loses its trailing slash in the identity as well as in the folder. For "/home/ann"
  // the connection exists, so the refusal comes from the path alone.
  const std::vector<ClassifyCase> cases = {
      {"a saved connection", at(connection, "/srv/app/"),
       remote("ssh:" + connection.to_string() + ":/srv/app", "build.example", "ann", 2222, false)},
      {"a saved connection without a port", at(portless, "/srv/app"),
       remote("ssh:" + portless.to_string() + ":/srv/app", "build.example", "", 22, true)},
      {"a saved connection on port 0", at(zero_port, "/srv/app"), Reason::SshWorkspace},
      {"a saved connection on port 70,000", at(huge_port, "/srv/app"), Reason::SshWorkspace},
      {"a saved connection with a hostile destination", at(hostile, "/srv/app"), Reason::SshWorkspace},
      {"a connection nobody saved", at(core::Uuid::v4(), "/srv/app"), Reason::SshConnectionMissing},
      {"a bare home folder", at(connection, "/home/ann"), Reason::SshWorkspace},
      {"a connection that is no UUID", R"({"location":{"kind":"ssh","connection":"x","path":"/srv/app"}})",
       Reason::SshWorkspace},
  };
  for (const ClassifyCase& c : cases) EXPECT_EQ(ssh::classify(json(c.record), saved), c.expected) << c.name;
  // This connection works above, so the empty map is the only cause of the failure.
  EXPECT_EQ(ssh::classify(json(at(connection, "/srv/app")), {}), ssh::ClassifiedRecord(Reason::SshConnectionMissing))
      << "no saved connections at all";
}

TEST(CleanTitle, SpacesControlsTrimsAndClips) {
  const std::string eighty(80, 'x');
  // Cut to 79 characters this ends in a space, which has to go before the ellipsis; the result has
  // 79 characters, not 80.
  const std::string with_spaces = std::string(78, 'y') + "  z";  // 81 characters
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> expected;
  };
  // Characters count, not bytes: 79 "x" and two accented letters are 81 characters in 83 bytes and
  // are cut after the last "x". The literal with C2 85 is split because the "b" after it would be
  // read as one more hex digit.
  const std::vector<Case> cases = {
      {"  a\tb  ", "a b"},
      {" \t\x01\n ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"a\xC2\x85"
       "b",
       "a b"},  // U+0085 is a control too
      {eighty, eighty},
      {eighty + "x", std::string(79, 'x') + "\u2026"},
      {with_spaces, std::string(78, 'y') + "\u2026"},
      {std::string(79, 'x') + "\u00e9\u00e9", std::string(79, 'x') + "\u2026"},
  };
  for (const Case& c : cases) {
    // Stays unset for a case without text, so that no text and an empty text reach `clean_title`
    // as different arguments.
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    EXPECT_EQ(agent_sessions::clean_title(text, 80), c.expected) << c.text.value_or("(none)");
  }
}

TEST(DirectoryPath, ReadsPathsAndFileUrls) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // "%+41" is read as the escape "%04" followed by "1"; the expected literal is split to keep that
  // "1" out of its hex escape. "%+g", "%zz" and a bare "%" are no escapes and leave the path as
  // written, the "+" included.
  const std::vector<Case> cases = {
      {" /srv/app ", "/srv/app"},
      {"file:///srv/my%20app", "/srv/my app"},
      {"FILE://server/srv/app", "/srv/app"},
      {"file:/srv/app", "/srv/app"},
      {"file:srv", std::nullopt},
      {"file://server", std::nullopt},
      {"http:///srv", std::nullopt},
      {"relative/path", std::nullopt},
      {"file:///srv/100%", "/srv/100%"},
      {"file:///srv/a%zzb", "/srv/a%zzb"},
      {"file:///srv/a%+41", "/srv/a\x04" "1"},
      {"file:///srv/a%+g", "/srv/a%+g"},
      {"file:///srv/%FF", "/srv/%FF"},  // not UTF-8 once decoded
  };
  for (const Case& c : cases) EXPECT_EQ(agent_sessions::directory_path(c.text), c.expected) << c.text;
}

// Gives each test a root holding a folder with a space in its name, a folder beside the root, and
// a link inside the root that leads to that outer folder.
class PaneRow : public ::testing::Test {
 protected:
  void SetUp() override {
    // `pane_row` compares a canonical folder with the root, so the root must be canonical too; on
    // macOS the temporary directory is often reached through a link. `canonical` needs an existing
    // path, so the parent is resolved and "root" is appended before it is created.
    root_ = std::filesystem::canonical(dir_.path()) / "root";
    std::filesystem::create_directories(root_ / "my app" / "src");
    std::filesystem::create_directories(dir_.path() / "outside");
    std::filesystem::create_symlink(dir_.path() / "outside", root_ / "escape");
  }

  // Makes a row as it stands, without notes: the engines match, the session is readable, and there
  // is no directory or account. It is marked saved, which matters below, where saved input that
  // loses its session gets no row.
  agent_sessions::RowInput input() const {
    return agent_sessions::RowInput{.workspace_id = workspace_,
                                    .workspace_root = root_,
                                    .directory = std::nullopt,
                                    .title = "Fix the build",
                                    .conversation = agent_sessions::Conversation{"claude", std::string(kSession), {}},
                                    .updated_at_unix_ms = 42,
                                    .engine = AgentEngine::ClaudeCode,
                                    .account = std::nullopt,
                                    .saved = true};
  }

  vz::testing::TempDir dir_;
  std::filesystem::path root_;
  core::Uuid workspace_ = core::Uuid::v4();
};

TEST_F(PaneRow, KeepsTheFolderOnlyInsideTheRoot) {
  std::filesystem::path deep = root_;
  // One folder more than the 64 components a row may have. The folders exist inside the root, so
  // `folder_below` accepts them and the refusal comes from the row's own check.
  for (int i = 0; i < 65; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  struct Case {
    std::string name;
    std::string directory;
    std::optional<std::vector<std::string>> expected;  // none: no row
    bool noted;
  };
  // A folder that is not kept and the root itself both leave an empty list, so `noted` tells them
  // apart. The link case fails although its written path begins with the root.
  const std::vector<Case> cases = {
      {"a file: URL with a space", "file://" + (root_ / "my%20app").string(), std::vector<std::string>{"my app"}, false},
      {"a named host", "FILE://mac.local" + (root_ / "my app" / "src").string(),
       std::vector<std::string>{"my app", "src"}, false},
      {"the root itself", root_.string() + "/", std::vector<std::string>{}, false},
      {"outside the root", (dir_.path() / "outside").string(), std::vector<std::string>{}, true},
      {"through a link out of the root", (root_ / "escape").string(), std::vector<std::string>{}, true},
      {"a folder that is not there", (root_ / "gone").string(), std::vector<std::string>{}, true},
      {"a relative path", "my app", std::vector<std::string>{}, true},
      {"a file: text without slashes", "file:my app", std::vector<std::string>{}, true},
      {"a control character", (root_ / "my app").string() + "\x01", std::vector<std::string>{}, true},
      {"65 components deep", deep.string(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    agent_sessions::RowInput row = input();
    row.directory = c.directory;
    Tally tally;
    const auto pane = agent_sessions::pane_row(row, tally);
    // Without a row there is no folder to compare, and `noted` is not looked at either.
    if (!c.expected) {
      EXPECT_FALSE(pane) << c.name;
      continue;
    }
    ASSERT_TRUE(pane) << c.name;
    EXPECT_EQ(pane->directory, *c.expected) << c.name;
    EXPECT_EQ(tally.reasons.contains(Reason::AgentFolderNotKept), c.noted) << c.name;
  }
}

struct ConversationCase {
  std::string name;
  // Edits a copy of the fixture's input, so a case states only what differs from a good row.
  std::function<void(agent_sessions::RowInput&)> change;
  // Whether a pane comes out. The session is compared only if one does, the notes in either case.
  bool row;
  std::optional<std::string> session;
  std::vector<Reason> notes;
};

// A lost session has two outcomes: the saved input with disagreeing accounts yields no row, while
// the unsaved one with an unreadable session yields a row without it. Both note the fresh start.
// The lambdas capture the account by value, so they do not depend on the reference passed in.
std::vector<ConversationCase> conversation_cases(const core::Uuid& account) {
  return {
      {"a plain pane", [](auto&) {}, true, std::string(kSessionLower), {}},
      {"a pane on an account",
       [account](auto& row) {
         // Both sides get the same account; setting it on the conversation alone is the
         // disagreeing case below.
         row.account = account;
         row.conversation->account = account;
       },
       true, std::string(kSessionLower), {Reason::AgentPaneNeedsSignIn}},
      {"accounts that disagree", [account](auto& row) { row.conversation->account = account; }, false, std::nullopt,
       {Reason::AgentPaneStartsFresh}},
      {"an unknown engine id", [](auto& row) { row.conversation->engine_id = "nope"; }, false, std::nullopt,
       {Reason::AgentPaneStartsFresh}},
      {"another engine's conversation", [](auto& row) { row.conversation->engine_id = "codex"; }, false,
       std::nullopt, {Reason::AgentPaneStartsFresh}},
      {"an unsaved pane starting fresh",
       [](auto& row) {
         row.conversation->provider_session = "--not-a-session";
         row.saved = false;
       },
       true, std::nullopt, {Reason::AgentPaneStartsFresh}},
      {"no conversation, unsaved",
       [](auto& row) {
         // There was nothing to resume, so no fresh start is noted.
         row.conversation.reset();
         row.saved = false;
       },
       true, std::nullopt, {}},
      {"a gemini pane with an account",
       [account](auto& row) {
         // Gemini is not bound to an account, so the account is dropped and no sign-in is noted.
         row.engine = AgentEngine::Gemini;
         row.account = account;
         row.conversation.reset();
         row.saved = false;
       },
       true, std::nullopt, {}},
      {"a terminal pane", [](auto& row) { row.engine = AgentEngine::Terminal; }, false, std::nullopt,
       {Reason::AgentPaneStartsFresh}},
      {"the nil workspace", [](auto& row) { row.workspace_id = core::Uuid(); }, false, std::nullopt, {}},
      {"no root", [](auto& row) { row.workspace_root.reset(); }, false, std::nullopt, {}},
  };
}

TEST_F(PaneRow, TakesTheConversationOnlyWhenEngineAndAccountAgree) {
  const core::Uuid account = core::Uuid::v4();
  for (const ConversationCase& c : conversation_cases(account)) {
    agent_sessions::RowInput row = input();
    c.change(row);
    Tally tally;
    const auto pane = agent_sessions::pane_row(row, tally);
    std::vector<Reason> notes;
    // Only the kinds of note are compared, not how often each was counted.
    for (const auto& [reason, count] : tally.reasons) notes.push_back(reason);
    // Comes before the check for a row, since notes stay in the tally even when no row is made.
    EXPECT_EQ(notes, c.notes) << c.name;
    ASSERT_EQ(pane.has_value(), c.row) << c.name;
    if (!pane) continue;
    EXPECT_EQ(pane->provider_session, c.session) << c.name;
    // Repeats the rule of `account_bound`, which sits in an unnamed namespace and cannot be called
    // from here.
    const bool bound = row.account && (row.engine == AgentEngine::ClaudeCode || row.engine == AgentEngine::Codex);
    EXPECT_EQ(pane->account, bound ? persistence::AgentPaneAccount::managed(account)
                                   : persistence::AgentPaneAccount::external())
        << c.name;
    EXPECT_EQ(pane->title, "Fix the build") << c.name;
    EXPECT_EQ(pane->saved, row.saved) << c.name;
  }
}

TEST_F(PaneRow, CleansTheTitleAndRaisesANegativeTime) {
  agent_sessions::RowInput row = input();
  // The control character becomes a space and trimming leaves nothing, so the title is absent
  // rather than empty.
  row.title = "  \x01 ";
  row.updated_at_unix_ms = -5;
  Tally tally;
  const auto pane = agent_sessions::pane_row(row, tally);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->title, std::nullopt);
  EXPECT_EQ(pane->updated_at_unix_ms, 0);
  // `pane_row` does not set the version, so 1 is the record's own default.
  EXPECT_EQ(pane->schema_version, 1);
  EXPECT_EQ(pane->workspace_id, workspace_);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
