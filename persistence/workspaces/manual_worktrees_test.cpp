/*
 * Tests the stored per-owner book of manual lanes, the path and place keys, and the check whether
 * a workspace is still referred to from elsewhere. The fixture opens a real database in a
 * temporary folder. Its read() and write() run the coroutine API on io_, while exec(), store() and
 * enrol() put raw SQL rows beneath it, so a test can set up states that a normal save would not
 * produce. The two key functions that need no database are tested without the fixture.
 */
#include "persistence/workspaces/manual_worktrees.hpp"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::worktrees {
namespace {

using domain::AppErrorKind;
using vz::testing::run_to_completion;

const core::Uuid kWorkspace = core::Uuid::parse("11111111-2222-4333-8444-555555555555").value();
// Forty hex digits, a length accepted for a base; the refused cases further down use 39 and 41.
const std::string kCommit(40, 'a');

ManualLane lane(std::string slug, std::optional<core::Uuid> workspace = std::nullopt) {
  // Each call draws a new random id, so two lanes built here differ by id even when their slugs
  // are equal.
  return ManualLane{core::Uuid::v4(), std::move(slug), kCommit, workspace};
}

class ManualWorktreesStore : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the helpers can dereference
  // service_ without a check.
  void SetUp() override {
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
  }
  // The guard ends with the call, so the connection is unlocked again before the test goes on
  // through the service.
  void exec(std::string_view sql) {
    auto guard = service_->database().lock().value();
    testing::exec(*guard, sql);
  }
  std::int64_t scalar(std::string_view sql) {
    auto guard = service_->database().lock().value();
    return testing::scalar(*guard, sql);
  }
  std::string key(std::string_view owner = "user-1") { return document_key(owner, kWorkspace).value(); }
  // The JSON is spliced between single quotes, so it must contain none itself. The version goes
  // into the row's own schema_version column, apart from the schemaVersion member inside the text.
  void store(std::string_view json, int version = 1) {
    exec("INSERT INTO documents VALUES ('" + key() + "', " + std::to_string(version) + ", '" + std::string(json) +
         "', 1)");
  }
  DbResult<ManualLaneBook> read(std::string owner = "user-1") {
    return run_to_completion(io_, manual_lanes(*service_, std::move(owner), kWorkspace));
  }
  DbResult<void> write(const ManualLaneBook& book, std::string owner = "user-1") {
    return run_to_completion(io_, save_manual_lanes(*service_, std::move(owner), kWorkspace, book));
  }
  // The root is stored exactly as given, trailing slash included, which lets the tests show that
  // the comparison folds it.
  void enrol(const core::Uuid& id, std::string_view root) {
    exec(
        "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
        "VALUES ('" +
        id.to_string() + "', 'w', '" + std::string(root) + "', 1, 1)");
  }
  // The agent is created with a name alone, so its places are added by loading the profile back
  // and updating it. ASSERT macros return from the function they stand in, which is why this
  // helper returns void.
  void agent_with_places(std::vector<std::string> places) {
    const auto made = create_agent(service_->database(), NewAgent{.name = "Helper"}, clock_);
    ASSERT_TRUE(made.has_value());
    domain::AgentProfile profile = load_agent_profile(service_->database(), made->id).value().value();
    profile.places = std::move(places);
    const auto updated = update_agent_profile(service_->database(), profile);
    ASSERT_TRUE(updated.has_value()) << updated.error().sentence() << static_cast<int>(updated.error().kind());
    ASSERT_TRUE(*updated);
  }
  // ASSERT does not compile in a function that returns a value, so a failed query is recorded by
  // EXPECT and then reads as false.
  bool associated(std::optional<std::filesystem::path> home = std::nullopt) {
    auto result = run_to_completion(io_, worktree_has_associations(*service_, kWorkspace, std::move(home)));
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
  }

  // Members are destroyed in reverse order: service_ goes first, before the pool it was opened
  // with and the folder that holds its database file.
  core::SystemClock clock_;
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<PersistenceService> service_;
};

TEST_F(ManualWorktreesStore, KeyIsTheOwnerDigestAndWorkspace) {
  EXPECT_EQ(key("user-1"), "manual-worktrees:" + core::sha256_hex("user-1") + ":" + kWorkspace.to_string());
  EXPECT_NE(key("user-1"), key("user-2"));
  // Both ends of the owner length: 0 and 513 bytes are refused, while 512 is accepted below.
  for (const std::string& owner : {std::string(), std::string(513, 'x')}) {
    const auto refused = document_key(owner, kWorkspace);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().sentence(), "Invalid worktree owner.");
  }
  EXPECT_FALSE(document_key("u", core::Uuid{}).has_value());
  EXPECT_TRUE(document_key(std::string(512, 'x'), kWorkspace).has_value());
}

TEST_F(ManualWorktreesStore, EmptyReadThenSaveRoundTripsWithNullWorkspace) {
  // With no row yet, reading gives an empty book instead of an error, and the count of 0 below
  // shows that the read did not create a row.
  const auto empty = read();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, ManualLaneBook{});
  EXPECT_EQ(scalar("SELECT count(*) FROM documents WHERE key LIKE 'manual-worktrees:%'"), 0);

  ManualLaneBook book;
  // One lane without and one with a workspace, so the round trip covers both the null and the set
  // form.
  book.lanes = {lane("api"), lane("web-", kWorkspace)};
  ASSERT_TRUE(write(book).has_value());
  EXPECT_EQ(read().value(), book);
  EXPECT_EQ(scalar("SELECT schema_version FROM documents WHERE key LIKE 'manual-worktrees:%'"), 1);
  const std::string json = to_json(book);
  // A find result of 0 means the text starts with this string, which pins the order of the leading
  // members.
  EXPECT_EQ(json.find("{\"schemaVersion\":1,\"lanes\":[{\"id\":"), 0u);
  EXPECT_NE(json.find("\"workspaceId\":null"), std::string::npos);
  // Another owner never sees this book.
  EXPECT_TRUE(read("user-2").value().lanes.empty());
}

TEST_F(ManualWorktreesStore, UnreadableBooksAreRefusedAndNeverOverwritten) {
  const std::string id = "\"id\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\"";
  const std::string other = "\"id\":\"aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff\"";
  // Starts with a comma because it is appended after the slug member.
  const std::string base = ",\"base\":\"" + kCommit + "\"";
  auto one = [&](const std::string& body) { return "{\"schemaVersion\":1,\"lanes\":[" + body + "]}"; };
  struct Case {
    std::string name;
    std::string json;
    int row_version;
  };
  // The newer row keeps schemaVersion 1 in its text and has 2 in the column, so both must be
  // checked. The last case is a 30-byte empty book followed by 65,507 spaces: 65,537 bytes of
  // valid JSON, refused for its length.
  const Case cases[] = {
      {"newer schema", "{\"schemaVersion\":2,\"lanes\":[]}", 1},
      {"newer row", "{\"schemaVersion\":1,\"lanes\":[]}", 2},
      {"unknown member", "{\"schemaVersion\":1,\"lanes\":[],\"x\":1}", 1},
      {"leading hyphen", one("{" + id + ",\"slug\":\"-a\"" + base + "}"), 1},
      {"short base", one("{" + id + ",\"slug\":\"a\",\"base\":\"" + std::string(39, 'a') + "\"}"), 1},
      {"long base", one("{" + id + ",\"slug\":\"a\",\"base\":\"" + std::string(41, 'a') + "\"}"), 1},
      {"duplicate slug", one("{" + id + ",\"slug\":\"a\"" + base + "},{" + other + ",\"slug\":\"a\"" + base + "}"), 1},
      {"duplicate id", one("{" + id + ",\"slug\":\"a\"" + base + "},{" + id + ",\"slug\":\"b\"" + base + "}"), 1},
      {"nil id", one("{\"id\":\"00000000-0000-0000-0000-000000000000\",\"slug\":\"a\"" + base + "}"), 1},
      {"65,537 bytes", "{\"schemaVersion\":1,\"lanes\":[]}" + std::string(65'537 - 30, ' '), 1},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM documents WHERE key LIKE 'manual-worktrees:%'");
    store(c.json, c.row_version);
    const auto loaded = read();
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().kind(), AppErrorKind::UnsupportedSchema) << c.name;
    // A save has to fail on the book already stored; replacing the row would destroy data that
    // merely cannot be read here.
    const auto saved = write(ManualLaneBook{});
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().kind(), AppErrorKind::UnsupportedSchema) << c.name;
    // SQLite's length() counts characters for text; these cases are plain ASCII, so the result
    // equals the byte count.
    EXPECT_EQ(scalar("SELECT length(document_json) FROM documents WHERE key LIKE 'manual-worktrees:%'"),
              static_cast<std::int64_t>(c.json.size()))
        << c.name;
  }
  // Mixed-case hex, a trailing hyphen and an absent workspace are accepted.
  exec("DELETE FROM documents WHERE key LIKE 'manual-worktrees:%'");
  // The base has 32 + 32 = 64 digits, the length of a SHA-256 Git commit id.
  store(one("{" + id + ",\"slug\":\"a-\",\"base\":\"" + std::string(32, 'A') + std::string(32, 'f') + "\"}"));
  EXPECT_TRUE(read().has_value());
}

TEST_F(ManualWorktreesStore, BoundsOfASave) {
  ManualLaneBook book;
  // 128 lanes are accepted and the 129th is refused. The read afterwards still finds 128, so the
  // refused save left the stored book alone.
  for (int i = 0; i < 128; ++i) book.lanes.push_back(lane("lane-" + std::to_string(i)));
  ASSERT_TRUE(write(book).has_value());
  book.lanes.push_back(lane("one-more"));
  auto refused = write(book);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sentence(), "Too many worktrees.");
  EXPECT_EQ(read().value().lanes.size(), 128u);

  // Over the byte cap with few lanes (the saver does not repeat lane rules).
  ManualLaneBook wide;
  wide.lanes = {lane(std::string(70'000, 'a'))};
  refused = write(wide);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sentence(), "Too many worktrees.");
}

TEST(AssociationPathKey, FoldsCaseSlashesAndBackslashes) {
  EXPECT_EQ(association_path_key("/home/U/Repo/.worktrees/Fix/"), "/home/u/repo/.worktrees/fix");
  EXPECT_EQ(association_path_key("C:\\Users\\X\\"), "c:/users/x");
  // The trailing slash is dropped even when it is the whole path, so the root folder has an empty
  // key.
  EXPECT_EQ(association_path_key("/"), "");
  // A byte that is not valid UTF-8 becomes U+FFFD, which takes three bytes in the key.
  EXPECT_EQ(association_path_key("/a/\xff"), "/a/\xEF\xBF\xBD");
  EXPECT_EQ(association_path_key("/\xC3\x89"), "/\xC3\x89");  // only ASCII is folded
}

TEST_F(ManualWorktreesStore, ReferencesByIdCount) {
  EXPECT_FALSE(associated());  // not enrolled, not referenced
  const std::string id = kWorkspace.to_string();
  exec("INSERT INTO documents VALUES ('manual-worktrees:x:y', 1, '{\"w\":\"" + id + "\"}', 1)");
  EXPECT_FALSE(associated());  // only a lane book names it
  // Here the id stands in the key and the body is an empty object, so a search of the JSON text
  // alone would miss it.
  exec("INSERT INTO documents VALUES ('workspace-layout:" + id + "', 1, '{}', 1)");
  EXPECT_TRUE(associated());
  exec("DELETE FROM documents WHERE key LIKE 'workspace-layout:%'");
  // The thread's JSON is a BLOB, so the id has to be found in binary content too.
  exec("INSERT INTO chat_threads VALUES ('c1', NULL, 1, CAST('{\"workspaceId\":\"" + id + "\"}' AS BLOB))");
  EXPECT_TRUE(associated());
}

TEST_F(ManualWorktreesStore, FoldersOfAgentsAndOtherWorkspaces) {
  const std::string root = "/home/u/repo/.worktrees/fix";
  // The workspace's own row does not count as a reference to itself.
  enrol(kWorkspace, root + "/");
  EXPECT_FALSE(associated());
  const core::Uuid parent = core::Uuid::v4();
  enrol(parent, "/home/u/repo");
  EXPECT_FALSE(associated());  // the parent contains it: no matter
  enrol(core::Uuid::v4(), "/home/u/repo/.worktrees/fix-old");
  EXPECT_FALSE(associated());  // a sibling with the same start
  // Containment counts one way here: a workspace inside the folder is an association, one around
  // it is not.
  enrol(core::Uuid::v4(), root + "/sub");
  EXPECT_TRUE(associated());
}

// The store keeps places absolute and normalized (no root, no "~"), so
// only those reach the comparison.
TEST_F(ManualWorktreesStore, AgentPlaces) {
  enrol(kWorkspace, "/home/u/repo/.worktrees/fix/");
  struct Case {
    std::string place;
    std::optional<std::filesystem::path> home;
    bool associated;
  };
  // Unlike an enclosing workspace, an agent place that encloses the worktree does count. The place
  // ending in "fixed" begins with the same characters as the worktree but is a sibling, so a bare
  // prefix comparison would give the wrong answer.
  const Case cases[] = {
      {"/home/u/Repo/.worktrees/fix", std::nullopt, true},
      {"/home/u/repo", std::nullopt, true},
      {"/home/u/repo/.worktrees/fixed", std::nullopt, false},
      {"/home/u/repo/.worktrees/fix/pkg", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // Without this, the place of an earlier case would remain and could turn a later false case
    // true.
    exec("DELETE FROM agents");
    agent_with_places({c.place});
    EXPECT_EQ(associated(c.home), c.associated) << c.place;
  }
}

// Places of the home folder's "~" forms are compared once expanded; any
// other "~" form, or any without a known home, cannot be told apart and
// counts as associated.
TEST(AgentPlaceKey, TildeFormsAgainstTheHomeFolder) {
  const std::filesystem::path home = "/home/u";
  struct Case {
    std::string place;
    std::optional<std::filesystem::path> home;
    std::optional<std::string> key;
  };
  // "~/Repo/" is expanded, folded to lower case and loses its slash, giving "/home/u/repo". A
  // tilde matters at the front alone, so "/srv/~x" needs no home folder.
  const Case cases[] = {
      {"~", home, "/home/u"},
      {"~/repo/.worktrees/fix", home, "/home/u/repo/.worktrees/fix"},
      {"~/Repo/", home, "/home/u/repo"},
      {"~other/repo", home, std::nullopt},
      {"~", std::nullopt, std::nullopt},
      {"~/repo", std::nullopt, std::nullopt},
      {"/srv/~x", std::nullopt, "/srv/~x"},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_place_key(c.place, c.home), c.key) << c.place;
}

}  // namespace
}  // namespace vz::persistence::worktrees
