/*
 * Tests the stored form of remote workspace descriptions and the row look-ups built on it. The
 * SshRecord tests call decode_ssh and encode_ssh on plain text and values, without a database. The
 * SshRows tests enrol descriptions through workspace_store on a real database file, then damage or
 * add rows with raw SQL to see how find_ssh and load_ssh respond. In that fixture SetUp opens the
 * database and writer() must be called before a connection can be used.
 */
#include "persistence/workspaces/ssh_workspace.hpp"

#include <string>

#include <gtest/gtest.h>

#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;

// Folds success and failure into one string, so a table of cases can compare a single value and a
// mismatch prints the actual sentence.
std::string outcome(const DbResult<SshWorkspace>& result) {
  if (result) return "ok";
  return std::string(result.error().sentence());
}

TEST(SshRecord, ReadsStrictly) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The accepted cases come first: optional members absent, null or set, and white space around
  // the object. The rest mostly vary one thing. In the control-character case the raw string keeps
  // the escape as text, so it is the JSON parser that turns it into U+0085, and the folder check
  // then refuses it.
  const Case cases[] = {
      {R"({"host":"h","username":"","folder":"~/app","port":22})", true},
      {R"({"host":"h","username":"","folder":"~/app","port":22,"identityFile":null,"agents":[]})", true},
      {R"({"host":"h","username":"ann","folder":"/srv/app","port":2222,"identityFile":"/k","agents":["codex","claude"]})",
       true},
      {" {\"host\":\"h\",\"username\":\"\",\"folder\":\"~/app\",\"port\":22}\n", true},
      {R"({"host":"h","username":"","folder":"~/app","port":22} x)", false},
      {R"({"host":"h","username":"","folder":"~/app","port":22,"jump":"bastion"})", false},
      {R"({"host":"h","host":"g","username":"","folder":"~/app","port":22})", false},
      {R"({"host":"h","username":"","folder":"~/app","port":0})", false},
      {R"({"host":"h","username":"","folder":"~/app","port":70000})", false},
      {R"({"host":"h","username":"","folder":"~/app","port":22.5})", false},
      {R"({"host":"h","username":"","folder":"~/app","port":"22"})", false},
      {R"({"host":"h","folder":"~/app","port":22})", false},
      {R"({"Host":"h","username":"","folder":"~/app","port":22})", false},
      {R"({"host":"h","username":"","folder":"~/app","port":22,"agents":["claude","codex","claude"]})", false},
      {R"({"host":"h","username":"","folder":"~/app","port":22,"agents":["codex","codex"]})", false},
      {R"({"host":"h","username":"","folder":"~/app","port":22,"agents":["gemini"]})", false},
      {R"({"host":"-oProxyCommand=x","username":"","folder":"~/app","port":22})", false},
      {R"({"host":"h","username":"-l","folder":"~/app","port":22})", false},
      {R"({"host":"h","username":"","folder":"app","port":22})", false},
      {R"({"host":"h","username":"","folder":"~/a\u0085b","port":22})", false},
      {R"({"host":"h","username":"","folder":"~/app","port":22,"identityFile":"key"})", false},
      {R"(["h","","~/app",22])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(decode_ssh(c.text)), c.accepted ? "ok" : "The SSH workspace is invalid.") << c.text;
  }
}

TEST(SshRecord, AMinimalRecordHasNoIdentityAndNoAgents) {
  auto workspace = decode_ssh(R"({"host":"build.example","username":"","folder":"~/app","port":22})");
  ASSERT_TRUE(workspace.has_value());
  // The members left out of the text come back as their defaults: no identity file and an empty
  // agent list.
  EXPECT_EQ(*workspace, (SshWorkspace{"build.example", "", "~/app", 22, std::nullopt, {}}));
}

TEST(SshRecord, TheSizeBoundIsCheckedBeforeParsing) {
  // Padding through the identity file, which may be long enough to fill it.
  const std::string head = R"({"host":"h","username":"","folder":"~/app","port":22,"identityFile":"/)";
  const std::string tail = R"(","agents":[]})";
  // The head has 70 bytes and the tail 14, so 16,384 - 70 - 14 = 16,300 letters fill the gap. With
  // its slash the identity path is 16,301 bytes long, within its own limit of 32,768.
  const std::string exact = head + std::string(kMaxSshRecordBytes - head.size() - tail.size(), 'k') + tail;
  ASSERT_EQ(exact.size(), kMaxSshRecordBytes);
  EXPECT_TRUE(decode_ssh(exact).has_value());
  // White space after the object is otherwise accepted, so the one extra byte is refused for the
  // total size alone.
  EXPECT_EQ(outcome(decode_ssh(exact + " ")), "The SSH workspace is invalid.");
}

TEST(SshRecord, EncodingWritesTheStoredFormAndRefusesWhatCannotBeRead) {
  SshWorkspace workspace{"build.example", "ann", "~/app", 2222, "/home/ann/.ssh/id_ed25519", {"claude"}};
  auto text = encode_ssh(workspace);
  ASSERT_TRUE(text.has_value());
  // Compares the exact bytes, which pins both the member order and the compact form without
  // spaces.
  EXPECT_EQ(*text, R"({"host":"build.example","username":"ann","folder":"~/app","port":2222,)"
                   R"("identityFile":"/home/ann/.ssh/id_ed25519","agents":["claude"]})");
  EXPECT_EQ(decode_ssh(*text).value(), workspace);

  // The byte 0xff cannot occur in UTF-8, so this path has no faithful form as JSON text.
  workspace.identity_file = std::string("/keys/\xff");
  EXPECT_FALSE(encode_ssh(workspace).has_value());
  // Clearing the bad path leaves port 0 as the sole reason for the next refusal.
  workspace.identity_file.reset();
  workspace.port = 0;
  EXPECT_FALSE(encode_ssh(workspace).has_value());
}

class SshRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir_ / "velmora-zenth.sqlite3");
    ASSERT_TRUE(opened.has_value());
    database_.emplace(std::move(*opened));
  }

  // The guard is kept in guard_, so the returned reference stays usable for the rest of the test.
  // Call this once per test: a second call would ask for the lock while the first guard still
  // holds it.
  Connection& writer() {
    guard_.emplace(database_->lock().value());
    return **guard_;
  }

  // Destruction runs from the bottom up: the guard is released first, then the database closes,
  // then its folder goes.
  vz::testing::TempDir dir_;
  std::optional<Database> database_;
  std::optional<ConnectionGuard> guard_;
};

TEST_F(SshRows, FindMatchesHostUserPortAndFolderExactly) {
  Connection& db = writer();
  const SshWorkspace first{"h", "ann", "~/app", 22, std::nullopt, {}};
  auto enrolled = workspace_store::enroll_ssh(db, first);
  ASSERT_TRUE(enrolled.has_value());

  // The identity file and the agents are not part of the match, so a description that differs in
  // them still finds the same row.
  SshWorkspace other_key = first;
  other_key.identity_file = "/k";
  other_key.agents = {"codex"};
  EXPECT_EQ(find_ssh(db, other_key).value(), enrolled->id);

  // Each entry changes one field: the letter case of the host, the username, the port, the folder.
  // "/home/ann/app" might be the same remote folder as "~/app", but the comparison is on text and
  // does not expand the tilde.
  for (SshWorkspace different :
       {SshWorkspace{"H", "ann", "~/app", 22, {}, {}}, SshWorkspace{"h", "", "~/app", 22, {}, {}},
        SshWorkspace{"h", "ann", "~/app", 23, {}, {}}, SshWorkspace{"h", "ann", "/home/ann/app", 22, {}, {}}}) {
    EXPECT_EQ(find_ssh(db, different).value(), std::nullopt) << different.host << different.folder;
  }
  // Hidden rows are found too.
  testing::exec(db, "UPDATE workspaces SET hidden_from_list = 1");
  EXPECT_EQ(find_ssh(db, first).value(), enrolled->id);

  // A damaged record elsewhere in the table (the listing skips it) must not
  // stop every later look-up and SSH enrolment.
  testing::exec(db,
                "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, "
                "last_opened_at_unix_ms, ssh_json) VALUES ('" +
                    core::Uuid::v4().to_string() + "', 'torn', 'ssh-workspace:torn', 1, 1, '{\"host\":\"h\",')");
  EXPECT_EQ(find_ssh(db, first).value(), enrolled->id);
  // A look-up without a match cannot stop early at a good row, so it has to get past the torn one.
  EXPECT_EQ(find_ssh(db, SshWorkspace{"h", "ann", "~/other", 22, {}, {}}).value(), std::nullopt);
  EXPECT_TRUE(workspace_store::enroll_ssh(db, SshWorkspace{"h", "ann", "~/other", 22, {}, {}}).has_value());
}

TEST_F(SshRows, LoadGivesTheRecordNoneForALocalRowAndAFailureForNoRow) {
  Connection& db = writer();
  // The empty username and the missing identity file must survive storage as they are, since the
  // loaded value is compared as a whole.
  const SshWorkspace remote{"h", "", "/srv/app", 22, std::nullopt, {"claude"}};
  auto enrolled = workspace_store::enroll_ssh(db, remote);
  ASSERT_TRUE(enrolled.has_value());
  EXPECT_EQ(load_ssh(db, enrolled->id).value(), remote);

  const auto local = core::Uuid::v4();
  // The insert leaves ssh_json out, so the column is NULL, which marks a local workspace.
  testing::exec(db,
                "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, "
                "last_opened_at_unix_ms) VALUES ('" +
                    local.to_string() + "', 'app', '/srv/local', 1, 1)");
  EXPECT_EQ(load_ssh(db, local).value(), std::nullopt);

  auto missing = load_ssh(db, core::Uuid::v4());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AppErrorKind::Database);

  // This text is valid JSON that lacks required members, so the refusal comes from reading the
  // record and not from parsing it.
  testing::exec(db,
                "UPDATE workspaces SET ssh_json = '{\"host\":\"h\"}' WHERE id = '" + enrolled->id.to_string() + "'");
  auto damaged = load_ssh(db, enrolled->id);
  ASSERT_FALSE(damaged.has_value());
  // The failure is reported to the caller instead of passing for a local workspace with no
  // description.
  EXPECT_EQ(damaged.error().sentence(), "The SSH workspace is invalid.");
}

}  // namespace
}  // namespace vz::persistence
