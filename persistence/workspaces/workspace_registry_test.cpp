/*
 * Drives the workspace list through two layers: store calls made directly on the borrowed writer
 * connection, and awaitable service calls run to completion on the fixture's io_context. Rows are
 * inserted with plain SQL, so a test chooses creation times, roots and even malformed SSH records
 * itself. The store calls are then checked by listing the rows again or by reading columns that
 * the list does not show. The borrowed connection is held from the first direct call until it is
 * released, which has to happen before a service call. The later tests put a counting session gate
 * in front of the copy-path command and check the order of its refusals, and the parser of its
 * request.
 */
#include "persistence/workspaces/workspace_registry.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/log.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using vz::testing::error_of;

namespace fs = std::filesystem;
namespace store = workspace_store;
using vz::testing::run_to_completion;

// Turns success and refusal into one comparable string, so a table of cases can hold both in a
// single column. The sentence is copied, so the text does not depend on the result staying alive.
std::string outcome_sentence(const DbResult<void>& result) {
  return result ? "ok" : std::string(result.error().sentence());
}

// Captures log lines for the duration of a test.
class RegistryLogCapture {
 public:
  // The sink captures `this`, so the capture must stay alive and in place until its destructor
  // takes the sink away again.
  RegistryLogCapture() {
    core::set_log_sink([this](std::string_view line) {
      // Service calls may log from a pool thread while the test thread counts, so both sides take
      // the lock.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~RegistryLogCapture() { core::set_log_sink(nullptr); }
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts lines, not occurrences: a line that holds the needle twice still adds 1.
    for (const std::string& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Fixture with a fresh database in a temporary folder. Direct store calls go through db(), service
// calls through service_, and the two must not overlap.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // service_ without checking it.
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
  }

  // Borrows the writer for store calls made directly by the test; release()
  // before going through the service.
  Connection& db() {
    // Locks on first use and then keeps the guard, so consecutive calls work on the same
    // connection. The next call after release() locks again.
    if (!guard_) guard_.emplace(service_->database().lock().value());
    return **guard_;
  }
  void release() { guard_.reset(); }

  // A local workspace whose folder exists, created at `created`.
  core::Uuid add_local(std::string name, std::int64_t created) {
    const fs::path folder = dir_ / "projects" / name;
    fs::create_directories(folder);
    // No SSH record is what makes the row a local workspace. The root is the path of the folder
    // just created, so a test can later delete that folder under a listed row.
    return add_row(name, folder.native(), created, std::nullopt);
  }

  // Writes the row without any root or record checks, which lets tests store roots and SSH records
  // that do not decode.
  core::Uuid add_row(const std::string& name, const std::string& root, std::int64_t created,
                     const std::optional<std::string>& ssh_json) {
    const core::Uuid id = core::Uuid::v4();
    // ?4 fills both time columns, so a new row counts as last opened when it was created. Pin,
    // place, custom name and hidden flag are not named here and take the schema's defaults.
    auto insert = db().prepare(
        "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, "
        "ssh_json) VALUES (?1, ?2, ?3, ?4, ?4, ?5)");
    // EXPECT rather than ASSERT, because ASSERT macros need a function returning void and this one
    // returns the id.
    EXPECT_TRUE(insert.has_value());
    EXPECT_TRUE(insert->bind(1, id).has_value());
    EXPECT_TRUE(insert->bind(2, name).has_value());
    EXPECT_TRUE(insert->bind(3, root).has_value());
    EXPECT_TRUE(insert->bind(4, created).has_value());
    EXPECT_TRUE(insert->bind(5, ssh_json).has_value());
    EXPECT_TRUE(insert->run().has_value());
    return id;
  }

  core::Uuid add_ssh(std::string folder, std::int64_t created) {
    // Goes through the real encoder, so the record is one that the listing can decode, unlike a
    // hand-written record passed to add_row.
    const std::string record = encode_ssh(SshWorkspace{"build.example", "", folder, 22, std::nullopt, {}}).value();
    const core::Uuid id = core::Uuid::v4();
    // The root is the prefix plus the row's own id, so two SSH rows never share a root even when
    // host and folder are equal.
    const std::string root = std::string(kSshWorkspaceRootPrefix) + id.to_string();
    auto insert = db().prepare(
        "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, "
        "ssh_json) VALUES (?1, 'remote', ?2, ?3, ?3, ?4)");
    EXPECT_TRUE(insert->bind(1, id).has_value());
    EXPECT_TRUE(insert->bind(2, root).has_value());
    EXPECT_TRUE(insert->bind(3, created).has_value());
    EXPECT_TRUE(insert->bind(4, record).has_value());
    EXPECT_TRUE(insert->run().has_value());
    return id;
  }

  std::vector<core::Uuid> listed_ids() {
    std::vector<core::Uuid> ids;
    // Held in a local: a range-for over `list_rows(...).value()` would walk a
    // vector that died with its temporary result.
    const std::vector<ListedWorkspace> rows = store::list_rows(db()).value();
    for (const ListedWorkspace& row : rows) ids.push_back(row.id);
    return ids;
  }

  // nullopt means the row exists but has no place yet; such rows follow the placed ones of their
  // group.
  std::optional<std::int64_t> rail_order(const core::Uuid& id) {
    auto query = db().prepare("SELECT rail_order FROM workspaces WHERE id = ?1");
    EXPECT_TRUE(query->bind(1, id).has_value());
    return query->single_optional_int64().value();
  }

  // Counts every later UPDATE of a workspace row on the writer.
  void count_updates() {
    // Counting starts at zero here, so earlier setup writes are left out. Temporary tables and
    // triggers belong to one connection, so only updates made through the writer are seen. SQLite
    // triggers fire per row, so a statement that changes three rows adds 3. A second call on the
    // same connection would fail because the table already exists.
    testing::exec(db(), "CREATE TEMP TABLE updates (n INTEGER)");
    testing::exec(db(),
                  "CREATE TEMP TRIGGER count_updates AFTER UPDATE ON main.workspaces "
                  "BEGIN INSERT INTO updates VALUES (1); END");
  }
  std::int64_t updates() { return testing::scalar(db(), "SELECT count(*) FROM temp.updates"); }

  // Members are destroyed in reverse order: the guard gives back the connection before the service
  // goes, and the folder goes last, after the database in it has been closed. Keep this order when
  // adding members.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<PersistenceService> service_;
  std::optional<ConnectionGuard> guard_;
};

TEST_F(Registry, UnplacedRowsListByCreationAndAMovePlacesTheWholeGroup) {
  const auto one = add_local("one", 1);
  // Created at 3 but inserted before the row created at 2, so insertion order cannot pass for
  // creation order.
  const auto three = add_local("three", 3);
  const auto two = add_local("two", 2);
  EXPECT_EQ(listed_ids(), (std::vector{one, two, three}));

  // Moving one row numbers all three: the moved one gets 0, and the other two get 1 and 2 in the
  // order they were listed before.
  ASSERT_TRUE(store::move_to(db(), three, 0).has_value());
  EXPECT_EQ(listed_ids(), (std::vector{three, one, two}));
  EXPECT_EQ(rail_order(three), 0);
  EXPECT_EQ(rail_order(one), 1);
  EXPECT_EQ(rail_order(two), 2);
}

TEST_F(Registry, AMovePastTheEndGoesLastAndAMoveInPlaceWritesNothing) {
  const auto one = add_local("one", 1);
  const auto two = add_local("two", 2);
  const auto three = add_local("three", 3);
  // The index is far beyond the three rows and also above the signed 32-bit maximum of 2147483647,
  // so it must neither be refused nor wrap to a negative place.
  ASSERT_TRUE(store::move_to(db(), one, 4'000'000'000u).has_value());
  EXPECT_EQ(listed_ids(), (std::vector{two, three, one}));

  // Installed after the first move, so the writes that placed the group are not counted.
  count_updates();
  // The list is two, three, one. Index 1 is where three already stands, and 99 is cut to the last
  // index, 2, where one already stands, so neither move may touch a row.
  ASSERT_TRUE(store::move_to(db(), three, 1).has_value());
  ASSERT_TRUE(store::move_to(db(), one, 99).has_value());
  EXPECT_EQ(updates(), 0);
  EXPECT_EQ(listed_ids(), (std::vector{two, three, one}));
}

// Pinned rows list ahead of the others, and the index given to a move counts within the row's own
// group, not within the whole list.
TEST_F(Registry, PinningUnplacesIntoTheOtherGroupAndRepinningKeepsThePlace) {
  const auto a = add_local("a", 1);
  const auto b = add_local("b", 2);
  const auto c = add_local("c", 3);
  const auto d = add_local("d", 4);
  ASSERT_TRUE(store::set_pinned(db(), c, true).has_value());
  ASSERT_TRUE(store::set_pinned(db(), a, true).has_value());
  ASSERT_TRUE(store::move_to(db(), c, 0).has_value());  // places the pinned group: c, a
  ASSERT_TRUE(store::move_to(db(), d, 0).has_value());  // places the other group: d, b
  EXPECT_EQ(listed_ids(), (std::vector{c, a, d, b}));

  // d was placed; pinned, it follows the placed pinned ones.
  ASSERT_TRUE(store::set_pinned(db(), d, true).has_value());
  EXPECT_EQ(listed_ids(), (std::vector{c, a, d, b}));
  EXPECT_EQ(rail_order(d), std::nullopt);
  ASSERT_TRUE(store::move_to(db(), d, 0).has_value());
  EXPECT_EQ(listed_ids(), (std::vector{d, c, a, b}));

  count_updates();
  // Pinning a pinned row must not take the path above that clears the place: d keeps place 0 and
  // no row is written.
  ASSERT_TRUE(store::set_pinned(db(), d, true).has_value());
  EXPECT_EQ(updates(), 0);
  EXPECT_EQ(rail_order(d), 0);
  EXPECT_TRUE(store::listed_pinned(db(), d).value());
  EXPECT_FALSE(store::listed_pinned(db(), b).value());
}

TEST_F(Registry, NamesAreTrimmedBoundedAndClearedByTheFolderName) {
  const auto id = add_local("app", 1);
  // Returns a copy of the name, since the list it is read from is a temporary that ends with the
  // expression.
  auto shown = [&] { return store::list_rows(db()).value().at(0).display_name; };
  struct Case {
    std::string name;
    std::string result;  // "ok" or the refusal
    std::string shown;   // the shown name afterwards
  };
  std::string accented;
  // 255 characters of two bytes each make 510 bytes, so this name passes only if the limit counts
  // characters. The 256 single-byte letters below are one over it.
  for (int i = 0; i < 255; ++i) accented += "\xC3\xA9";  // é
  // The cases run in order on one row, and each starts from the name the previous one left. That
  // is why the refused ones expect the accented name to be still shown.
  const Case cases[] = {
      {"  Web shop \t", "ok", "Web shop"},
      {"app", "ok", "app"},  // the folder's own name clears it
      {"Renamed", "ok", "Renamed"},
      {" \n ", "ok", "app"},  // nothing left clears it
      {accented, "ok", accented},
      {std::string(256, 'x'), "Use a workspace name of 255 characters or fewer.", accented},
      {"two\nlines", "Use a workspace name without line breaks or control characters.", accented},
      {"bell\x07", "Use a workspace name without line breaks or control characters.", accented},
      // A C1 control inside the name; U+0085 at the ends is white space and
      // is trimmed like any other.
      {"c1\xC2\x9B"
       "x",
       "Use a workspace name without line breaks or control characters.", accented},
      {"\xC2\x85"
       "next line\xC2\x85",
       "ok", "next line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_sentence(store::rename(db(), id, c.name)), c.result) << c.name;
    EXPECT_EQ(shown(), c.shown) << c.name;
  }
  // The last case left a custom name, so no row has NULL. Renaming to the folder's name must store
  // NULL again, not a copy of that name.
  EXPECT_EQ(testing::scalar(db(), "SELECT count(*) FROM workspaces WHERE custom_name IS NULL"), 0);
  ASSERT_TRUE(store::rename(db(), id, "app").has_value());
  EXPECT_EQ(testing::scalar(db(), "SELECT count(*) FROM workspaces WHERE custom_name IS NULL"), 1);
}

TEST_F(Registry, HiddenWorkspacesAreOutOfTheListButStillExist) {
  const auto kept = add_local("kept", 1);
  const auto hidden = add_local("hidden", 2);
  ASSERT_TRUE(store::set_pinned(db(), hidden, true).has_value());
  ASSERT_TRUE(store::hide_from_list(db(), hidden).has_value());
  EXPECT_EQ(listed_ids(), (std::vector{kept}));
  // Reads the columns directly because the list no longer shows the row: hiding has taken away the
  // pin set above, and the row has no place.
  EXPECT_EQ(testing::scalar(db(), "SELECT pinned FROM workspaces WHERE rail_order IS NULL AND hidden_from_list = 1"),
            0);

  const std::string not_listed = "The workspace is not in the list.";
  // Renaming, pinning, moving and asking for the path need a row that is in the list, but hiding a
  // hidden row again succeeds, so a repeated hide does no harm.
  EXPECT_EQ(outcome_sentence(store::rename(db(), hidden, "x")), not_listed);
  EXPECT_EQ(outcome_sentence(store::set_pinned(db(), hidden, true)), not_listed);
  EXPECT_EQ(outcome_sentence(store::move_to(db(), hidden, 0)), not_listed);
  EXPECT_EQ(error_of(store::display_path(db(), hidden)).sentence(), not_listed);
  EXPECT_EQ(outcome_sentence(store::hide_from_list(db(), hidden)), "ok");
  // Hiding tells a nil id from an unknown one, while a move answers an unknown id just as it
  // answers a hidden one.
  EXPECT_EQ(outcome_sentence(store::hide_from_list(db(), core::Uuid())), "The workspace identifier is invalid.");
  EXPECT_EQ(outcome_sentence(store::hide_from_list(db(), core::Uuid::v4())), "The workspace does not exist.");
  EXPECT_EQ(outcome_sentence(store::move_to(db(), core::Uuid::v4(), 0)), not_listed);
  release();

  EXPECT_TRUE(workspace_exists(service_->database(), hidden).value());
  EXPECT_FALSE(workspace_exists(service_->database(), core::Uuid::v4()).value());
  // A hidden workspace is an empty answer here, not an error: the call succeeds and holds nullopt.
  EXPECT_EQ(run_to_completion(io_, listed_workspace(*service_, hidden)).value(), std::nullopt);
  EXPECT_TRUE(run_to_completion(io_, workspace_exists(*service_, hidden)).value());
}

TEST_F(Registry, AnUnreadableSshRecordIsLeftOutButCanStillBeEdited) {
  const auto good = add_local("good", 1);
  // The record is well-formed JSON that is refused when decoded, so the row reaches the decoding
  // step and is skipped there, with one log line and without failing the listing.
  const auto broken = add_row("broken", "ssh-workspace:x", 2, R"({"host":"h","username":"","folder":"~/a","port":0})");
  RegistryLogCapture log;
  EXPECT_EQ(listed_ids(), (std::vector{good}));
  EXPECT_EQ(log.count("workspaces.unreadable_rows_skipped"), 1u);

  // These edits do not need a readable record: unlike a hidden row, one left out for its record
  // can still be changed. The path below does need the record and is refused.
  ASSERT_TRUE(store::set_pinned(db(), broken, true).has_value());
  ASSERT_TRUE(store::move_to(db(), broken, 0).has_value());
  ASSERT_TRUE(store::rename(db(), broken, "Named").has_value());
  EXPECT_EQ(error_of(store::display_path(db(), broken)).sentence(), "The SSH workspace is invalid.");
  release();

  auto after_pin = run_to_completion(io_, set_workspace_pinned(*service_, broken, false));
  ASSERT_TRUE(after_pin.has_value());
  // The edit of the broken row succeeds, yet the list it returns holds just the good row.
  ASSERT_EQ(after_pin->size(), 1u);
  EXPECT_EQ(after_pin->at(0).id, good);
  EXPECT_EQ(run_to_completion(io_, listed_workspace(*service_, broken)).value(), std::nullopt);
  EXPECT_TRUE(run_to_completion(io_, hide_workspace_from_list(*service_, broken)).has_value());
  // The count runs from the start of the capture: one line from the first listing and two from the
  // calls made since.
  EXPECT_EQ(log.count("workspaces.unreadable_rows_skipped"), 3u);  // one per listing
}

TEST_F(Registry, AvailabilityAndPathsOfLocalAndSshWorkspaces) {
  const auto local = add_local("gone", 1);
  const auto remote = add_ssh("~/project", 2);
  // The row stays while its folder goes. The path is still answered from the stored root, and the
  // summary reports the workspace as not available.
  fs::remove(dir_ / "projects/gone");
  EXPECT_EQ(store::display_path(db(), local).value(), (dir_ / "projects/gone").native());
  EXPECT_EQ(store::display_path(db(), remote).value(), "~/project");
  // A root whose bytes are not UTF-8 is shown with U+FFFD in their place, so
  // the text can travel as JSON.
  const auto odd = add_row("odd", "/srv/caf\xE9", 3, std::nullopt);
  EXPECT_EQ(store::display_path(db(), odd).value(), "/srv/caf\xEF\xBF\xBD");
  // Hidden so that the service list below holds just the first two rows, in creation order.
  ASSERT_TRUE(store::hide_from_list(db(), odd).has_value());
  release();

  auto summaries = run_to_completion(io_, listed_workspaces(*service_)).value();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_FALSE(summaries[0].available);
  EXPECT_FALSE(summaries[0].ssh.has_value());
  EXPECT_TRUE(summaries[1].available);
  EXPECT_EQ(summaries[1].ssh, (SshWorkspaceView{"build.example", "~/project", {}}));
}

TEST_F(Registry, EditsThroughTheServiceReturnTheListAfterTheEdit) {
  const auto a = add_local("a", 1);
  const auto b = add_local("b", 2);
  release();
  auto moved = run_to_completion(io_, move_workspace(*service_, b, 0)).value();
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].id, b);
  // The move left the list as b, a, so the renamed row is at index 1. The pin below then lifts it
  // to index 0, ahead of the unpinned b.
  auto renamed = run_to_completion(io_, rename_workspace(*service_, a, " Alpha ")).value();
  EXPECT_EQ(renamed[1].display_name, "Alpha");
  auto pinned = run_to_completion(io_, set_workspace_pinned(*service_, a, true)).value();
  EXPECT_EQ(pinned[0].id, a);
  EXPECT_TRUE(pinned[0].pinned);

  // A refused edit gives the store's sentence in place of a list.
  auto refused = run_to_completion(io_, rename_workspace(*service_, a, std::string(300, 'x')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().sentence(), "Use a workspace name of 255 characters or fewer.");
}

// --- The copy-workspace-path command ----------------------------------------

class FakeSessionGate final : public SessionEffectGate {
 public:
  // A live effect keeps the gate's open count raised by one, so a count of zero after a command
  // proves that its effects were destroyed. It refers to the gate's counter, so the gate must
  // outlive it.
  struct Counted final : Effect {
    explicit Counted(std::atomic<int>& open) : open_(open) { ++open_; }
    ~Counted() override { --open_; }
    std::atomic<int>& open_;
  };

  boost::asio::awaitable<std::expected<std::unique_ptr<Effect>, domain::CommandError>> begin_effect() override {
    // Counted before the sign-in check, so begun includes attempts that are then refused.
    ++begun;
    if (signed_out) co_return std::unexpected(domain::CommandError{"auth_required", "Sign in to continue."});
    co_return std::make_unique<Counted>(open);
  }

  bool signed_out = false;
  // Atomic, so the counts hold whichever thread runs the coroutine or destroys the effect.
  std::atomic<int> begun{0};
  std::atomic<int> open{0};
};

class CopyPath : public Registry {
 protected:
  // The defaults are values the command accepts, so a test names just the part it wants refused.
  std::expected<std::string, domain::CommandFailure> copy(const core::Uuid& id, std::string caller = "main",
                                                          std::uint16_t schema = 1) {
    // Tests go back to db() between copies, so the writer is given back on each call.
    release();
    return run_to_completion(io_, copy_workspace_path(*service_, gate_, std::move(caller), {schema, id}));
  }

  std::shared_ptr<FakeSessionGate> gate_ = std::make_shared<FakeSessionGate>();
};

TEST_F(CopyPath, RequestChecksComeFirstInTheirOrder) {
  const auto id = add_local("app", 1);
  using Error = domain::CommandError;
  const Error surface{"invalid_request", "This request is not allowed from this surface."};
  const Error schema{"unsupported_schema", "This state was written by a newer Velmora build."};
  EXPECT_EQ(error_of(copy(id, "browser-pane")), surface);
  // Three faults at once: caller, schema and id. The answer shows which check comes first; the
  // cases below drop one fault at a time.
  EXPECT_EQ(error_of(copy(core::Uuid(), "browser-pane", 2)), surface);
  EXPECT_EQ(error_of(copy(id, "main", 2)), schema);
  EXPECT_EQ(error_of(copy(core::Uuid(), "main", 2)), schema);
  EXPECT_EQ(error_of(copy(core::Uuid())), (Error{"invalid_request", "The workspace identifier is invalid."}));
  // None of the five refused requests reached the gate, so the request is checked before an effect
  // begins.
  EXPECT_EQ(gate_->begun, 0);

  gate_->signed_out = true;
  EXPECT_EQ(error_of(copy(id)), (Error{"auth_required", "Sign in to continue."}));
}

TEST_F(CopyPath, AnswersThePathAndEndsItsEffect) {
  const auto local = add_local("app", 1);
  const auto remote = add_ssh("~/project", 2);
  const auto hidden = add_local("hidden", 3);
  ASSERT_TRUE(store::hide_from_list(db(), hidden).has_value());
  // The folder is gone, yet its path can still be copied.
  fs::remove(dir_ / "projects/app");

  RegistryLogCapture log;
  EXPECT_EQ(copy(local).value(), (dir_ / "projects/app").native());
  EXPECT_EQ(copy(remote).value(), "~/project");
  const domain::CommandError not_listed{"invalid_request", "The workspace is not in the list."};
  EXPECT_EQ(error_of(copy(hidden)), not_listed);
  EXPECT_EQ(error_of(copy(core::Uuid::v4())), not_listed);
  // Two answers and two refusals: a log line is written for the answers alone.
  EXPECT_EQ(log.count("workspace.path_copied"), 2u);
  // The refused copies began an effect too, so the list is consulted after the gate. The open
  // count of zero shows that refusals also end their effect.
  EXPECT_EQ(gate_->begun, 4);
  EXPECT_EQ(gate_->open, 0);
}

TEST(CopyPathRequest, ReadsExactlyTheTwoMembers) {
  auto read = [](std::string_view text) { return read_copy_workspace_path_request(core::parse_json(text).value()); };
  auto good = read(R"({"supportedSchemaVersion":1,"workspaceId":"6F1C1A52-3D3E-4B8A-9C55-2D4F0E7A1B01"})");
  ASSERT_TRUE(good.has_value());
  // The id was sent in capitals and comes back in lower case, so ids compare equal however the
  // caller writes them.
  EXPECT_EQ(good->workspace_id.to_string(), "6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01");
  // In turn: a missing member, a malformed id, a version above the 16-bit maximum of 65535, an
  // extra member, and an array in place of an object.
  for (std::string_view bad :
       {R"({"supportedSchemaVersion":1})", R"({"supportedSchemaVersion":1,"workspaceId":"x"})",
        R"({"supportedSchemaVersion":70000,"workspaceId":"6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01"})",
        R"({"supportedSchemaVersion":1,"workspaceId":"6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01","x":1})",
        R"([1,"6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01"])"}) {
    EXPECT_FALSE(read(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vz::persistence
