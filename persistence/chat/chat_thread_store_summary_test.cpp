// The summary rows and totals that the chat store writes itself against
// those the triggers of the previous schema make from the same writes: a
// second database, migrated only that far, replays every write of the
// tested one as plain SQL, and the two must hold the same summaries and
// totals after each step.

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/migrations.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"

namespace vz::persistence::chat_testing {
namespace {

using domain::ChatThread;
namespace raw = vz::persistence::testing;

// The reference database stops at this schema version, so its triggers, not the tested code,
// supply the expected values. A higher number could bring the tested schema's own triggers into
// the reference.
constexpr std::int64_t kPreviousVersion = 20;

// Every summary row, each column with its type, and the totals.
std::string summaries_and_totals(Connection& db) {
  // Rows are ordered by thread_id so that two databases with equal summaries give equal text
  // whatever order they were written in. quote() keeps a NULL apart from the text 'NULL', and
  // typeof() keeps a tab order stored as the integer 3 apart from the real 3.0, which print alike.
  // The outer COALESCE matters for an empty table: group_concat gives NULL there, which would
  // swallow the totals joined on after it.
  return raw::text_scalar(
      db,
      "SELECT COALESCE((SELECT group_concat(line, char(10)) FROM (SELECT quote(thread_id) || ' ' || "
      "quote(profile_id) || ' ' || place_count || ' ' || quote(routine_id) || ' ' || quote(title) || ' ' || "
      "quote(provider) || ' ' || quote(status) || ' ' || has_content || ' ' || typeof(tab_order) || ':' || "
      "COALESCE(printf('%.17g', tab_order), '-') || ' ' || quote(workspace_id) || ' ' || pinned || ' ' || "
      "created_at_unix_ms || ' ' || updated_at_unix_ms AS line FROM chat_thread_summaries ORDER BY thread_id)), "
      "'') || char(10) || (SELECT thread_count || ' ' || payload_bytes FROM chat_archive_totals)");
}

// The columns of a chat_threads row besides its id. Equality is memberwise, the payload byte for
// byte, and it decides in follow() whether a row needs an UPDATE.
struct StoredRow {
  std::optional<std::string> profile_id;
  std::int64_t updated_at_unix_ms = 0;
  std::string payload;
  friend bool operator==(const StoredRow&, const StoredRow&) = default;
};

// Reads the whole table into memory, keyed by id text. follow() can therefore change its own
// database while it walks the result, and it replays rows in id order rather than in the order
// they were written.
std::map<std::string, StoredRow> rows_of(Connection& db) {
  auto query = db.prepare("SELECT id, profile_id, updated_at_unix_ms, payload FROM chat_threads");
  // Throwing stops the test here. An empty map would look to follow() like a table whose rows had
  // all been deleted.
  if (!query) throw std::runtime_error(query.error().detail());
  std::map<std::string, StoredRow> rows;
  while (query->step().value_or(false)) {
    rows[query->column_text(0).value()] = StoredRow{.profile_id = query->column_optional_text(1).value(),
                                                    .updated_at_unix_ms = query->column_int64(2).value(),
                                                    .payload = query->column_bytes_as_text(3).value()};
  }
  return rows;
}

// One statement over the id and, when given, a row's columns: "ok" or the
// failure's text.
std::string run(Connection& db, std::string_view sql, const std::string& id, const StoredRow* row = nullptr) {
  // The numbered parameters are ?1 id, ?2 profile id, ?3 update time and ?4 payload, so a
  // statement may name them in any order. Without a row just ?1 is bound.
  auto statement = db.prepare(sql);
  if (!statement) return statement.error().detail();
  // The payload is bound as a Blob, not as text, to match the form in which the store keeps it.
  auto bound = row != nullptr ? statement->bind_all(id, row->profile_id, row->updated_at_unix_ms, Blob{row->payload})
                              : statement->bind_all(id);
  if (!bound) return bound.error().detail();
  auto done = statement->run();
  // Success and failure both come back as text, so a caller can require that two databases fail in
  // the same way by comparing two strings.
  return done ? "ok" : done.error().detail();
}

// A database of the previous version that follows the store's database
// write for write, by plain inserts, updates and deletes of the rows.
class PreviousTriggers {
 public:
  // Each instance gets its own in-memory database, which is gone when the instance is destroyed.
  PreviousTriggers() : db_(raw::open_raw(":memory:")) { raw::seed_to_version(db_, kPreviousVersion); }

  Connection& db() { return db_; }

  // An Agent must exist here before follow() replays a chat it owns, because a trigger refuses a
  // chat whose owner is missing.
  void add_agent(const core::Uuid& id) {
    raw::exec(db_, "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" +
                       id.to_string() + "', 'Scout', '\"codex\"', '', 1)");
  }

  // Makes the rows those of `source`, each change as one statement.
  void follow(Connection& source) {
    // The replay compares end states and does not log writes: a thread changed twice between two
    // calls arrives as one UPDATE, and one removed and stored again arrives as an UPDATE or as
    // nothing. Call it after each step whose effect is to be compared.
    const auto wanted = rows_of(source);
    const auto have = rows_of(db_);
    for (const auto& [id, row] : have) {
      if (!wanted.contains(id)) {
        // Any result but "ok" fails the test, since a row the tested database accepted should also
        // be accepted by the previous schema.
        EXPECT_EQ(run(db_, "DELETE FROM chat_threads WHERE id = ?1", id), "ok");
      }
    }
    for (const auto& [id, row] : wanted) {
      const auto old = have.find(id);
      if (old == have.end()) {
        // The INSERT names no columns, so it relies on the table's order: id, profile_id,
        // updated_at_unix_ms, payload.
        EXPECT_EQ(run(db_, "INSERT INTO chat_threads VALUES (?1, ?2, ?3, ?4)", id, &row), "ok");
      } else if (!(old->second == row)) {
        EXPECT_EQ(
            run(db_, "UPDATE chat_threads SET profile_id = ?2, updated_at_unix_ms = ?3, payload = ?4 WHERE id = ?1", id,
                &row),
            "ok");
      }
    }
  }

 private:
  Connection db_;
};

class ChatThreadSummaries : public ChatStoreFile {
 protected:
  void SetUp() override {
    ChatStoreFile::SetUp();
    // The same Agent goes into both databases, so the owned chats among the cases can be stored in
    // one and replayed in the other.
    add_agent(kAgent);
    previous_.add_agent(kAgent);
  }

  // After a write through the store: the same summaries and totals as the
  // previous triggers give for the same rows, and no claim left behind.
  void expect_as_the_previous_triggers(const std::string& step) {
    SCOPED_TRACE(step);
    // The guard lives until the function returns, so the replay and both checks below see one
    // state of the store's database.
    auto writer = database().lock();
    ASSERT_TRUE(writer.has_value());
    // The replay has to come before the comparison; until then the reference still holds the rows
    // of the step before.
    previous_.follow(**writer);
    EXPECT_EQ(summaries_and_totals(**writer), summaries_and_totals(previous_.db()));
    EXPECT_EQ(raw::scalar(**writer, "SELECT count(*) FROM chat_thread_summary_claims"), 0);
  }

  const core::Uuid kAgent = chat_id(900);
  PreviousTriggers previous_;
};

// The name labels failures and later serves as the thread's new title in the batch step.
struct ThreadCase {
  std::string name;
  ChatThread thread;
};

std::vector<ThreadCase> thread_cases(const core::Uuid& agent) {
  std::vector<ThreadCase> cases;
  std::int64_t n = 0;
  const auto add = [&](std::string name, auto change) {
    // Each case takes the next id, from chat_id(1) upwards, so the threads can all be stored side
    // by side for the batch step.
    ChatThread thread = general_thread(chat_id(++n));
    change(thread);
    cases.push_back({std::move(name), std::move(thread)});
  };
  add("plain general chat", [](ChatThread&) {});
  add("tab order 2.5", [](ChatThread& t) { t.tab_order = 2.5; });
  add("whole tab order", [](ChatThread& t) { t.tab_order = 3.0; });
  add("negative zero tab order", [](ChatThread& t) { t.tab_order = -0.0; });
  // The sum is 0.30000000000000004 as a double. It takes 17 significant digits to tell it from
  // 0.3, which is why the comparison prints tab orders with %.17g.
  add("tab order of many digits", [](ChatThread& t) { t.tab_order = 0.1 + 0.2; });
  add("large tab order", [](ChatThread& t) { t.tab_order = 1.5e300; });
  // 9.5e18 is above the largest 64-bit signed integer, about 9.22e18, so this whole number cannot
  // pass through an integer on its way to the summary.
  add("tab order beyond the integers", [](ChatThread& t) { t.tab_order = 9.5e18; });
  add("pinned with a workspace", [](ChatThread& t) {
    t.pinned = true;
    t.workspace_id = chat_id(700);
  });
  add("running", [](ChatThread& t) { t.status = domain::ChatThreadStatus::Running; });
  add("waiting", [](ChatThread& t) { t.status = domain::ChatThreadStatus::Waiting; });
  add("failed", [](ChatThread& t) { t.status = domain::ChatThreadStatus::Error; });
  add("Claude Code", [](ChatThread& t) { t.provider = domain::AgentEngine::ClaudeCode; });
  add("Cursor", [](ChatThread& t) { t.provider = domain::AgentEngine::Cursor; });
  add("Grok", [](ChatThread& t) { t.provider = domain::AgentEngine::Grok; });
  add("OpenCode", [](ChatThread& t) { t.provider = domain::AgentEngine::OpenCode; });
  // The title mixes characters that JSON escapes with UTF-8 sequences of two, three and four
  // bytes, so a summary title taken from the thread must equal the one the triggers extract from
  // the JSON.
  add("escapes and wide text in the title",
      [](ChatThread& t) { t.title = "Say \"hi\" \\ to / caf\xc3\xa9 \xf0\x9f\x9a\x80 \xe2\x80\xa8 end"; });
  // Zero is the lowest creation time the summary table's check accepts.
  add("created at zero", [](ChatThread& t) { t.created_at_unix_ms = 0; });
  add("Agent chat with places", [&](ChatThread& t) {
    t.profile_id = agent;
    t.places = {"/home/ada/work", "/home/ada/notes"};
  });
  // Has one place where the case before has two, and is the case that fills the summary's
  // routine_id.
  add("routine chat", [&](ChatThread& t) {
    t.profile_id = agent;
    t.routine_id = chat_id(800);
    t.places = {"/home/ada/work"};
  });
  return cases;
}

TEST_F(ChatThreadSummaries, EveryStorePathWritesWhatTheTriggersWouldHave) {
  const std::vector<ThreadCase> cases = thread_cases(kAgent);
  // One at a time: insert, then replace with a later turn.
  for (const ThreadCase& c : cases) {
    // An expected value of nullopt means that no row may exist yet, so "true" here proves an
    // insert and not a replacement.
    ASSERT_EQ(outcome(replace(c.thread.id, std::nullopt, c.thread)), "true") << c.name;
    expect_as_the_previous_triggers(c.name + ", inserted");
    // with_reply must give the same thread for the same input: the batch below calls it again to
    // name the thread stored here as its expected one.
    ASSERT_EQ(outcome(replace(c.thread.id, c.thread, with_reply(c.thread))), "true") << c.name;
    expect_as_the_previous_triggers(c.name + ", replaced");
  }
  // Several in one transaction: each changes its title, status and pin.
  std::vector<ChatThreadReplacement> changes;
  for (const ThreadCase& c : cases) {
    ChatThread next = with_reply(with_reply(c.thread));
    next.title = c.name;
    next.status = domain::ChatThreadStatus::Idle;
    // The tab order flips, so 2.5 becomes none and none becomes 7.0. The batch thus takes
    // summaries from a number to NULL and from NULL to a number.
    next.tab_order = next.tab_order ? std::optional<double>() : std::optional<double>(7.0);
    // The expected side is the thread with one reply, as the loop above left it; the new side has
    // two. One mismatch would refuse the whole batch.
    changes.push_back({c.thread.id, with_reply(c.thread), std::move(next)});
  }
  ASSERT_EQ(outcome(replace_chat_threads_checked(database(), changes)), "true");
  expect_as_the_previous_triggers("all together");
  // Removal: the thread emptied, then a thread gone.
  ChatThread emptied = *changes.front().next;
  // A next thread without items counts as a deletion, so this removes the row and its summary
  // through another path than the nullopt below.
  emptied.items.clear();
  ASSERT_EQ(outcome(replace(emptied.id, changes.front().next, emptied)), "true");
  expect_as_the_previous_triggers("emptied");
  // The last case is the routine chat, so the thread removed here has an owner.
  ASSERT_EQ(outcome(replace(changes.back().thread_id, changes.back().next, std::nullopt)), "true");
  expect_as_the_previous_triggers("removed");
  // A thread stored again under the id of one removed.
  ASSERT_EQ(outcome(replace(emptied.id, std::nullopt, cases.front().thread)), "true");
  expect_as_the_previous_triggers("stored again");
}

// A running turn's own store takes the same path on the service's database.
TEST(ChatThreadSummariesService, RunSnapshotsWriteWhatTheTriggersWouldHave) {
  // Members of the test are destroyed in reverse order: the service closes first, then the pool it
  // runs on goes, then the directory with its database file.
  vz::testing::TempDir dir;
  core::BlockingPool pool{2};
  auto service = PersistenceService::open(dir / "velmora-zenth.sqlite3", pool);
  ASSERT_TRUE(service.has_value());
  PreviousTriggers previous;
  auto current = std::make_shared<const ChatThread>(general_thread(chat_id(1)));
  // A null thread pointer as the base says that nothing is stored yet, so turn 0 inserts and turns
  // 1 to 3 replace.
  RunningChatBase base = std::shared_ptr<const ChatThread>();
  for (int turn = 0; turn < 4; ++turn) {
    auto written =
        vz::testing::run_to_completion(replace_running_chat_thread(*service, chat_id(1), base, current));
    // The outer value is missing on an error, the inner one when the stored row was not the
    // expected base; both end the test.
    ASSERT_TRUE(written && *written);
    // The next store must be made against what this one returned; the old base no longer describes
    // the row.
    base = **written;
    // The guard belongs to the loop body, so the writer is free again before the next turn's store
    // needs it.
    auto writer = service->database().lock();
    ASSERT_TRUE(writer.has_value());
    previous.follow(**writer);
    EXPECT_EQ(summaries_and_totals(**writer), summaries_and_totals(previous.db())) << turn;
    EXPECT_EQ(raw::scalar(**writer, "SELECT count(*) FROM chat_thread_summary_claims"), 0);
    // Each turn adds 5,000 bytes of a new letter, 'a' for turn 0 and 'b' for turn 1, so the
    // payload total has to move with every store.
    ChatThread next = with_reply(*current, std::string(5'000, 'a' + turn));
    // The status set here is stored by the following turn: turn 1 stores Running, turn 2 Idle and
    // turn 3 Running. The thread built in turn 3 is not stored.
    next.status = turn % 2 == 0 ? domain::ChatThreadStatus::Running : domain::ChatThreadStatus::Idle;
    current = std::make_shared<const ChatThread>(std::move(next));
  }
}

// A refused write leaves the tables, the claims included, as they were, and
// a write by any other writer after the store's still gets its summary from
// the triggers.
TEST_F(ChatThreadSummaries, RefusedWritesLeaveNoClaimAndOtherWritersKeepTheTriggers) {
  const ChatThread first = general_thread(chat_id(1));
  store(first);
  const std::string before = chat_tables();
  const ChatThread longer = with_reply(first, std::string(4'000, 'x'));
  // The thread limit stays at the store's own value while the live total is cut to 1,000 bytes.
  // The 4,000-byte reply alone exceeds that, so the refusal comes from the archive total.
  const ChatThreadLimits tight{.max_thread_payload_bytes = kChatThreadLimits.max_thread_payload_bytes,
                               .max_live_payload_bytes = 1'000};
  EXPECT_NE(outcome(replace(first.id, first, longer, ArchivedThreads::Ignore, tight)).find("archive is too large"),
            std::string::npos);
  // The refused thread was never stored, so naming it as the expected one loses the comparison and
  // gives "false", not an error.
  EXPECT_EQ(outcome(replace(first.id, longer, with_reply(longer))), "false");
  EXPECT_EQ(chat_tables(), before);
  // This is the first replay in this test, so the reference is still empty and receives the
  // original thread as an insert.
  expect_as_the_previous_triggers("refused");

  // The payload is a blob, so it is cast to text for replace() and back again. The quotes in the
  // pattern limit the match to a complete JSON string.
  exec("UPDATE chat_threads SET payload = CAST(replace(CAST(payload AS TEXT), '\"A chat\"', '\"Renamed\"') AS BLOB)");
  EXPECT_EQ(text("SELECT title FROM chat_thread_summaries"), "Renamed");
  expect_as_the_previous_triggers("renamed by plain SQL");
}

// Payloads that only other writers can store, through every kind of
// statement: the summaries and totals as the previous triggers make them,
// and the same failures (an upsert's own conflict handling overrides the
// triggers' OR IGNORE, so a summary that breaks a check fails its update).
TEST(ChatThreadSummariesRaw, OtherWritersGetWhatThePreviousTriggersGave) {
  // The first payload is well formed; the others mostly bend one member, such as a title of 4,097
  // bytes against a limit of 4,096. The order matters, because the update loop gives each row its
  // neighbour's payload.
  const std::vector<std::string> payloads = {
      R"({"places":[],"title":"Valid","provider":"codex","status":"idle","items":[{}],"createdAtUnixMs":1})",
      "not json",
      R"({"places":[],"title":"No creation time","provider":"codex","status":"idle","items":[{}]})",
      R"({"places":[],"title":"Text time","provider":"codex","status":"idle","items":[],"createdAtUnixMs":"1"})",
      R"({"places":[],"title":"Null tab","provider":"codex","status":"idle","items":[1],"tabOrder":null,"createdAtUnixMs":1})",
      R"({"places":[],"title":"Real tab","provider":"grok","status":"running","items":[1],"tabOrder":1.25,"createdAtUnixMs":1})",
      R"({"places":[],"title":"Whole tab","provider":"cursor","status":"idle","items":[1],"tabOrder":4,"createdAtUnixMs":1})",
      R"({"places":[],"title":"Text tab","provider":"codex","status":"idle","items":[1],"tabOrder":"2","createdAtUnixMs":1})",
      R"({"places":[],"title":"Pinned one","provider":"codex","status":"idle","items":[1],"pinned":1,"createdAtUnixMs":1})",
      R"({"places":[],"title":"Pinned text","provider":"codex","status":"idle","items":[1],"pinned":"1","createdAtUnixMs":1})",
      R"({"places":[],"title":"Pinned two","provider":"codex","status":"idle","items":[1],"pinned":2,"createdAtUnixMs":1})",
      R"({"places":[],"title":"Pinned false","provider":"codex","status":"idle","items":[1],"pinned":false,"createdAtUnixMs":1})",
      R"({"places":["/a","/b"],"title":"Empty items","provider":"open-code","status":"waiting","items":[],"createdAtUnixMs":1})",
      R"({"places":{},"title":"Items not a list","provider":"codex","status":"idle","items":{},"createdAtUnixMs":1})",
      R"({"title":"No places","provider":"codex","status":"idle","items":[1],"createdAtUnixMs":1})",
      R"({"places":[],"title":"Odd engine","provider":"vim","status":"idle","items":[1],"createdAtUnixMs":1})",
      R"({"places":[],"title":"Later than updated","provider":"codex","status":"idle","items":[1],"createdAtUnixMs":99})",
      R"({"places":[],"title":"Esc\u0041\n\"x\"","provider":"codex","status":"error","items":[1],"workspaceId":7,"routineId":"r","createdAtUnixMs":1})",
      R"([1,2,3])",
      "{\"places\":[],\"title\":\"" + std::string(4'097, 't') +
          R"(","provider":"codex","status":"idle","items":[1],"createdAtUnixMs":1})",
  };
  Connection tested = raw::open_raw(":memory:");
  raw::exec(tested, "PRAGMA foreign_keys = ON");
  ASSERT_TRUE(migrations::apply(tested, 1'000).has_value());
  PreviousTriggers previous;
  // Runs one write on both databases and compares the result texts as well as the state. A refused
  // write is therefore a valid outcome, provided both refuse it with the same message.
  const auto both = [&](const std::string& step, const auto& write) {
    SCOPED_TRACE(step);
    EXPECT_EQ(write(tested), write(previous.db()));
    EXPECT_EQ(summaries_and_totals(tested), summaries_and_totals(previous.db()));
  };
  const auto id = [](std::size_t i) { return chat_id(static_cast<std::int64_t>(i) + 1).to_string(); };
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const StoredRow row{.profile_id = std::nullopt, .updated_at_unix_ms = 50, .payload = payloads[i]};
    both("insert " + payloads[i].substr(0, 40),
         [&](Connection& db) { return run(db, "INSERT INTO chat_threads VALUES (?1, ?2, ?3, ?4)", id(i), &row); });
  }
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Row i takes payload i + 1 and the last row wraps round to the first, so rows move between
    // well-formed and odd payloads. The time 60 + i is later than the 50 of the inserts.
    const StoredRow row{.profile_id = std::nullopt,
                        .updated_at_unix_ms = static_cast<std::int64_t>(60 + i),
                        .payload = payloads[(i + 1) % payloads.size()]};
    // Where the insert was refused there is no row to match, and the UPDATE succeeds without
    // changing anything.
    both("update " + payloads[i].substr(0, 40), [&](Connection& db) {
      return run(db, "UPDATE chat_threads SET payload = ?4, profile_id = ?2, updated_at_unix_ms = ?3 WHERE id = ?1",
                 id(i), &row);
    });
    // After an update that took effect this meets the conflict branch and writes the same values
    // again; where no row exists it tries the insert.
    both("upsert " + payloads[i].substr(0, 40), [&](Connection& db) {
      return run(db,
                 "INSERT INTO chat_threads VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET "
                 "payload = excluded.payload, updated_at_unix_ms = excluded.updated_at_unix_ms",
                 id(i), &row);
    });
  }
  // The new time travels in run()'s id parameter, bound as text. It equals the creation time in
  // most payloads, the lowest update time the summary check allows, while the payload created at
  // 99 falls below it.
  both("time only", [](Connection& db) { return run(db, "UPDATE chat_threads SET updated_at_unix_ms = ?1", "1"); });
  both("delete some", [](Connection& db) { return run(db, "DELETE FROM chat_threads WHERE rowid % 3 = ?1", "0"); });
}

}  // namespace
}  // namespace vz::persistence::chat_testing
