// The routine service on a real main database file, a manual clock and a
// real zone of the tz database: the collection and its view, the edit flow
// of the window's edits, and the schedule tool of running Agents.

#include "routines/routine_service.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/command_error_mapping.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/legacy_import/legacy_routine_waits.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/routine_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::routines {
namespace {

using routine_testing::kHour;
using routine_testing::outcome;

namespace call = agents::tool_call;
using domain::AgentEngine;
using domain::Routine;
using domain::RoutineBook;

// A Saturday at 14:00 in Berlin, which is on summer time (UTC+2). The clock starts here and the
// expected times below are offsets from it, so 09:00 Berlin on the same day is `kNow - 5 * kHour`.
// Moving this value would break the wall-clock expectations.
constexpr std::int64_t kNow = 1'717'243'200'000;  // 2024-06-01 12:00:00 UTC

// Builds a readable, repeatable id: `numbered("a0000000", 1)` gives
// `a0000000-0000-4000-8000-000000000001`. The prefix has to be eight hex digits, because the parse
// result is dereferenced without a check. The text is 8 + 16 + 12 = 36 characters, and the 37th
// byte of the buffer holds the terminating null.
core::Uuid numbered(const char* prefix, std::int64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012lld", prefix, static_cast<long long>(n));
  return *core::Uuid::parse(text);
}
// Agents and routines take different prefixes, so Agent 1 and routine 1 have different ids. Within
// one prefix the ids sort as their numbers do, which the ordering checks rely on.
core::Uuid agent_id(std::int64_t n) { return numbered("a0000000", n); }
core::Uuid routine_id(std::int64_t n) { return numbered("b0000000", n); }

// The default cadence is one hour, so a routine created from this draft at `kNow` is first due at
// `kNow + kHour`.
domain::RoutineDraft draft(std::string name, domain::RoutineCadence cadence = domain::RoutineCadence::interval(3'600),
                           std::optional<core::Uuid> workspace = std::nullopt) {
  return domain::RoutineDraft{std::move(name), "Sum up the inbox.", std::move(cadence), workspace};
}

// Holds one service over a fresh database. The helpers reach that database directly to arrange and
// inspect rows, while the service is driven through `run`. Each call of `run` finishes before the
// next begins, so a helper sees the state the last operation left.
class RoutineServiceTest : public ::testing::Test {
 protected:
  // No chat runtime, home folder or data folder is handed in, so `runs_available()` is false and
  // the views carry the reason why run now cannot be used. Edits and the schedule tool work
  // without them. The grant fence is the one the parts create by default.
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    persistence_.emplace(std::move(*opened));
    service_ = std::make_unique<RoutineService>(RoutineServiceParts{
        .persistence = *persistence_,
        .calendar =
            std::make_shared<domain::ZonedRoutineCalendar>(domain::ZonedRoutineCalendar::for_zone("Europe/Berlin")),
        .clock = std::make_shared<domain::CoreRoutineClock>(*clock_),
    });
  }

  // Drives `io_` until the operation is done and returns its result. An argument such as
  // `revision(1)` has its own `run` inside it; that one completes while the arguments are
  // evaluated, before the outer operation is started, so the two do not nest.
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }

  // The `ASSERT_` macros in this helper and its neighbours return from the helper alone: a failure
  // here marks the test as failed, but the test body carries on with its next line.
  void add_agent(std::int64_t n, AgentEngine engine = AgentEngine::Codex, bool scheduling = true) {
    auto profile = domain::AgentProfile::create(agent_id(n), "Agent " + std::to_string(n), engine, "", 1'000);
    ASSERT_TRUE(profile.has_value());
    profile->allow_agent_scheduling = scheduling;
    auto created = persistence::create_agent_profile(persistence_->database(), *profile);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
  }
  // The load answers in two layers: the outer one says whether the read worked, the inner one
  // whether the Agent exists. Both are checked before the double dereference. The update likewise
  // answers a flag that has to be true.
  void set_scheduling(std::int64_t n, bool allowed) {
    auto profile = persistence::load_agent_profile(persistence_->database(), agent_id(n));
    ASSERT_TRUE(profile.has_value() && profile->has_value());
    (*profile)->allow_agent_scheduling = allowed;
    auto updated = persistence::update_agent_profile(persistence_->database(), **profile);
    ASSERT_TRUE(updated.has_value() && *updated);
  }
  // Writes the book over whatever the Agent has.
  void store(std::int64_t n, std::vector<Routine> routines) {
    // The replacement is a compare-and-swap, so the book as it stands is loaded first and passed
    // as the expected one. A false answer means the stored book was another one by then, printed
    // as "stale". `NoWaitChange` leaves the legacy wait documents alone.
    auto current = persistence::load_agent_routine_book(persistence_->database(), agent_id(n));
    ASSERT_TRUE(current.has_value());
    auto book = RoutineBook::from_routines(1, std::move(routines));
    ASSERT_TRUE(book.has_value());
    auto stored = persistence::replace_agent_routine_book_with_intent(
        persistence_->database(), agent_id(n), *current, *book, persistence::legacy_routine_waits::NoWaitChange{});
    ASSERT_TRUE(stored.has_value() && *stored) << (stored ? "stale" : stored.error().to_string());
  }
  // A routine built from fixed values: two calls with the same arguments give equal routines, and
  // so equal digests and revisions. It was created an hour before `kNow` and is due an hour after
  // it unless told otherwise. The workspace and the last-run fields are not set here.
  static Routine routine(std::int64_t agent, std::int64_t n, std::string name, bool enabled = true,
                         std::int64_t next_run = kNow + kHour, std::int64_t created = kNow - kHour) {
    Routine routine;
    routine.id = routine_id(n);
    routine.agent_id = agent_id(agent);
    routine.name = std::move(name);
    routine.prompt = "Sum up the inbox.";
    routine.cadence = domain::RoutineCadence::interval(3'600);
    routine.enabled = enabled;
    routine.created_at_unix_ms = created;
    routine.next_run_at_unix_ms = next_run;
    return routine;
  }

  // Takes the two steps of a listing, load and then render, with the service's own answer on
  // whether runs are available. A failure is recorded without ending the test, and an empty view
  // is returned so that callers have something to read.
  RoutineCollectionView view() {
    auto loaded = run(service_->load_collection());
    EXPECT_TRUE(loaded.has_value()) << outcome(loaded);
    if (!loaded) return {};
    auto view = loaded->view(service_->runs_available());
    EXPECT_TRUE(view.has_value()) << outcome(view);
    return view.value_or(RoutineCollectionView{});
  }
  // Reads the revision through a fresh view, as a window would, so it belongs to the book stored
  // at the moment of the call. An Agent that is not listed records a failure and gives an empty
  // string.
  std::string revision(std::int64_t n) {
    for (const auto& entry : view().agent_revisions) {
      if (entry.agent_id == agent_id(n)) return entry.revision;
    }
    ADD_FAILURE() << "no revision for Agent " << n;
    return {};
  }
  // Reads the book straight from the store, past the service, so that a test can compare what an
  // operation answered with what was written.
  RoutineBook book(std::int64_t n) {
    auto loaded = persistence::load_agent_routine_book(persistence_->database(), agent_id(n));
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(RoutineBook{});
  }
  // The guard keeps the database locked until the text has been read. A test that holds its own
  // guard has to let it go before calling this.
  std::string table(const std::string& sql) {
    auto guard = persistence_->database().lock();
    return persistence::testing::text_scalar(**guard, sql);
  }
  // The payloads of the stored routines as one text, compared before and after an operation to
  // show whether it wrote. `group_concat` over no rows gives NULL, which `COALESCE` turns into an
  // empty string, so "" stands for a table without routines.
  std::string all_rows() {
    return table("SELECT COALESCE(group_concat(CAST(payload AS TEXT), char(10)), '') FROM agent_routines");
  }

  // Members are destroyed in reverse order: the service goes first, then the database handle, the
  // I/O context and the blocking pool, and the folder with the database file last. Moving a
  // declaration changes what is still alive while another member shuts down.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kNow);
  std::optional<persistence::PersistenceService> persistence_;
  std::unique_ptr<RoutineService> service_;
};

TEST_F(RoutineServiceTest, TheViewOrdersRoutinesAndGivesEveryAgentARevision) {
  // No Agents at all.
  RoutineCollectionView empty = view();
  // With no Agents the load still succeeds, and the availability of run now is filled in even
  // though there is nothing to run.
  EXPECT_TRUE(empty.routines.empty());
  EXPECT_TRUE(empty.agent_revisions.empty());
  EXPECT_FALSE(empty.run_now_availability.available);
  EXPECT_EQ(empty.run_now_availability.reason, "Routine runs become available with the chat runtime.");

  // Listed out of id order; Agent 3 has no routines.
  add_agent(2);
  add_agent(1);
  add_agent(3);
  // Each routine settles one rule of the order. "Paused early" has the earliest time, `kNow`, yet
  // comes last because it is disabled. "Soonest" leads with `kNow + 1`. The other three are due
  // together: "Older" wins by its earlier creation, then "Tie a" (id 3) comes before "Tie b" (id
  // 4) by id.
  store(1, {routine(1, 5, "Paused early", false, kNow), routine(1, 4, "Tie b"), routine(1, 3, "Tie a"),
            routine(1, 6, "Soonest", true, kNow + 1)});
  store(2, {routine(2, 7, "Older", true, kNow + kHour, kNow - 2 * kHour)});
  const RoutineCollectionView listed = view();
  std::vector<std::string> names;
  for (const Routine& r : listed.routines) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Soonest", "Older", "Tie a", "Tie b", "Paused early"}));

  // The Agents were added as 2, 1, 3 but are expected as 1, 2, 3. Agent 3 has an entry although it
  // has no routines: a window needs a revision to create the first one.
  ASSERT_EQ(listed.agent_revisions.size(), 3u);
  EXPECT_EQ(listed.agent_revisions[0].agent_id, agent_id(1));
  EXPECT_EQ(listed.agent_revisions[1].agent_id, agent_id(2));
  EXPECT_EQ(listed.agent_revisions[2].agent_id, agent_id(3));
  // The revision is the hash of the book's compact form; an empty book's too.
  EXPECT_EQ(listed.agent_revisions[2].revision,
            core::sha256_hex(std::string_view(R"({"schemaVersion":1,"routines":[]})")));
  EXPECT_EQ(listed.agent_revisions[0].revision,
            core::sha256_hex(std::string_view(*domain::write_routine_book(book(1)))));
  // Recomputed, never stored: the same book gives the same revision again.
  EXPECT_EQ(view().agent_revisions, listed.agent_revisions);

  const core::Json json = to_json(listed);
  // `schemaVersion` comes first although `agentRevisions` would sort before it, so the view keeps
  // its declared member order. The schedule tool's summaries, in contrast, have sorted keys.
  EXPECT_EQ(json.begin().key(), "schemaVersion");
  EXPECT_EQ(json["routines"][0], domain::to_json(listed.routines[0]));
  EXPECT_EQ(json["agentRevisions"][0].dump(), R"({"agentId":")" + agent_id(1).to_string() + R"(","revision":")" +
                                                  listed.agent_revisions[0].revision + R"("})");
  EXPECT_EQ(json["runNowAvailability"].dump(),
            R"({"available":false,"reason":"Routine runs become available with the chat runtime."})");
}

// The listing's reply is written member by member; it must be the text the
// view's description gives, and read back through that description (the
// shape the window checks) to the same view.
TEST_F(RoutineServiceTest, TheWrittenViewIsTheDescribedViewAndReadsBack) {
  add_agent(1);
  add_agent(2);
  Routine plain = routine(1, 1, "Plain");
  // Quotes, a backslash, an accented letter and a character outside the basic plane go into the
  // name; a line break, a tab, U+2028 and a closing script tag go into the prompt. These are the
  // places where two JSON writers could choose different escapes, and the texts are compared
  // character by character.
  Routine full = routine(1, 2, "Caf\u00e9 \"digest\" \\ \U0001F600", false);
  full.prompt = "Line one\n\tLine two \u2028 and </script>";
  // Together the three routines cover the interval cadence, a clock time on chosen weekdays and a
  // clock time without weekdays. This one also fills the optional members that `plain` leaves
  // empty, so both the null and the filled form are written.
  full.cadence = *domain::RoutineCadence::clock(9, 30, domain::RoutineWeekdays{2, 4});
  full.author = domain::RoutineAuthor::Agent;
  full.workspace_id = numbered("c0000000", 1);
  full.last_run_at_unix_ms = kNow - 1;
  full.last_run_thread_id = numbered("d0000000", 1);
  full.last_error = "Claude Code is not signed in.";
  Routine daily = routine(2, 3, "Daily");
  daily.cadence = *domain::RoutineCadence::clock(23, 59, std::nullopt);
  store(1, {plain, full});
  store(2, {daily});

  // The empty view checks the empty arrays and default values, the stored one the filled members.
  // For both, the written text has to equal the described one and then parse back to an equal
  // view.
  for (const RoutineCollectionView& listed : {RoutineCollectionView{}, view()}) {
    const std::string text = write_routine_collection_view(listed);
    EXPECT_EQ(text, core::write_json(to_json(listed)));
    auto read = describe(std::type_identity<RoutineCollectionView>{}).read(core::Json::parse(text), "$");
    ASSERT_TRUE(read.has_value()) << read.error().path << ": " << read.error().message;
    EXPECT_TRUE(*read == listed);
  }
}

// `require_revision` is called directly on a book, without an edit around it. The comparison is
// exact: a wrong length, a different letter case and a well-formed digest of something else all
// give the same conflict.
TEST_F(RoutineServiceTest, RevisionsAreCheckedExactly) {
  add_agent(1);
  store(1, {routine(1, 1, "Digest")});
  const RoutineBook stored = book(1);
  const std::string current = revision(1);
  std::string upper = current;
  // `std::toupper` is undefined for negative values, so the character goes through `unsigned char`
  // first. The case needs a digest with at least one letter; the book is made of fixed values, so
  // the digest does not vary between runs.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* what;
    std::string expected;
    const char* answer;
  } cases[] = {
      {"the current revision", current, "ok"},
      {"63 characters", current.substr(1),
       "routine_conflict: These routines changed. Reload them before trying again."},
      {"65 characters", current + "0", "routine_conflict: These routines changed. Reload them before trying again."},
      {"upper case", upper, "routine_conflict: These routines changed. Reload them before trying again."},
      {"another state's", std::string(64, 'a'),
       "routine_conflict: These routines changed. Reload them before trying again."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(require_revision(stored, c.expected)), c.answer) << c.what;
}

TEST_F(RoutineServiceTest, CreatingEditingAndPausingFollowTheEditFlow) {
  add_agent(1);
  add_agent(2);
  // Taken before Agent 1 is touched and compared after the create: a change to one book must leave
  // the revisions of the others as they were, or edits to one Agent would make the window's copies
  // of the rest stale.
  const std::string other = revision(2);

  // The first routine is created under the empty book's revision.
  auto created = run(service_->create(agent_id(1), revision(1), draft("  Digest  ")));
  ASSERT_TRUE(created.has_value()) << outcome(created);
  ASSERT_EQ(created->routines.size(), 1u);
  const Routine made = created->routines[0];
  // The name was sent with two spaces on each side and is stored trimmed.
  EXPECT_EQ(made.name, "Digest");
  EXPECT_EQ(made.author, domain::RoutineAuthor::Builder);
  EXPECT_EQ(made.id.version(), 4);
  EXPECT_EQ(made.created_at_unix_ms, kNow);
  EXPECT_EQ(made.next_run_at_unix_ms, kNow + kHour);
  // The answer's revision is that of the book as now stored, so a window can send its next edit
  // with it and need not reload first.
  EXPECT_EQ(created->agent_revisions[0].revision, *book_revision(book(1)));
  EXPECT_EQ(created->agent_revisions[1].revision, other);

  // Only the name: the next run stays; a new cadence counts from now.
  clock_->set_unix_ms(kNow + 10 * 60'000);
  auto renamed = run(
      service_->update(agent_id(1), made.id, revision(1), {"Morning digest", made.prompt, made.cadence, std::nullopt}));
  ASSERT_TRUE(renamed.has_value()) << outcome(renamed);
  EXPECT_EQ(renamed->routines[0].next_run_at_unix_ms, kNow + kHour);
  auto retimed = run(service_->update(
      agent_id(1), made.id, revision(1),
      {"Morning digest", made.prompt, *domain::RoutineCadence::clock(9, 0, std::nullopt), std::nullopt}));
  ASSERT_TRUE(retimed.has_value()) << outcome(retimed);
  // 09:00 in Berlin (UTC+2) on the next day.
  EXPECT_EQ(retimed->routines[0].next_run_at_unix_ms, kNow - 5 * kHour + 24 * kHour);

  // Paused past its time, then enabled: moved to the next occurrence.
  auto paused = run(service_->set_enabled(agent_id(1), made.id, false, revision(1)));
  ASSERT_TRUE(paused.has_value()) << outcome(paused);
  EXPECT_FALSE(paused->routines[0].enabled);
  // `kNow` plus 30 hours is 20:00 in Berlin on 2 June, after the missed 09:00 of that day.
  // Enabling skips the missed run and moves to 09:00 on 3 June, which is `kNow` plus 43 hours.
  clock_->set_unix_ms(kNow + 30 * kHour);
  auto resumed = run(service_->set_enabled(agent_id(1), made.id, true, revision(1)));
  ASSERT_TRUE(resumed.has_value()) << outcome(resumed);
  EXPECT_EQ(resumed->routines[0].next_run_at_unix_ms, kNow - 5 * kHour + 48 * kHour);

  // Enabled again while due: the occurrence about to run is kept, and the
  // book is still written.
  clock_->set_unix_ms(kNow + 44 * kHour);
  auto again = run(service_->set_enabled(agent_id(1), made.id, true, revision(1)));
  ASSERT_TRUE(again.has_value()) << outcome(again);
  EXPECT_EQ(again->routines[0].next_run_at_unix_ms, kNow - 5 * kHour + 48 * kHour);
  // The create, two updates and three changes of the enabled flag leave one wait document under
  // this routine's key, although no wait was ever set up for it here.
  EXPECT_EQ(table("SELECT CAST(count(*) AS TEXT) FROM documents WHERE key = 'legacy-routine-account-wait:" +
                  made.id.to_string() + "'"),
            "1");
}

TEST_F(RoutineServiceTest, TwoEditsOnOneRevisionWriteOnce) {
  add_agent(1);
  store(1, {routine(1, 1, "Digest")});
  const std::string seen = revision(1);
  auto first = run(service_->set_enabled(agent_id(1), routine_id(1), false, seen));
  ASSERT_TRUE(first.has_value()) << outcome(first);
  const std::string after_first = all_rows();
  // Both operations run while the list is built, before the loop body. Each would leave a trace if
  // it got through: the first would turn the routine back on, the second would add a row. Both
  // send `seen`, which the pause had already made out of date.
  for (auto second : {run(service_->set_enabled(agent_id(1), routine_id(1), true, seen)),
                      run(service_->create(agent_id(1), seen, draft("Other")))}) {
    EXPECT_EQ(outcome(second), "routine_conflict: These routines changed. Reload them before trying again.");
  }
  EXPECT_EQ(all_rows(), after_first);
}

TEST_F(RoutineServiceTest, RefusalsWriteNothing) {
  add_agent(1);
  add_agent(2, AgentEngine::Gemini);
  add_agent(3);
  std::vector<Routine> twenty;
  // Fills Agent 3 to the limit of 20 with ids 100 to 119, clear of the low ids used for Agent 1,
  // so that the next create is the 21st.
  for (int i = 0; i < 20; ++i) twenty.push_back(routine(3, 100 + i, "Routine " + std::to_string(i)));
  store(3, twenty);
  store(1, {routine(1, 1, "Café Report"), routine(1, 2, "Other")});
  // A workspace, and one that was removed.
  std::filesystem::create_directories(dir_ / "home" / "project");
  const core::Uuid kept = core::Uuid::v4();
  // `canonical` needs an existing path, so the folders are made first. Both the home folder and
  // the project path are built from the resolved form, so the project lies below the home folder
  // as spelled, even if the temporary folder is reached through a link.
  const auto home = std::filesystem::canonical(dir_ / "home");
  auto adopted =
      persistence::adopt_workspace(persistence_->database(), kept, home / "project", home, persistence::XdgHomes{});
  ASSERT_TRUE(adopted.has_value());
  // Adopted and then deleted from the table, so the id is one that was known once and not merely
  // made up.
  const core::Uuid removed = core::Uuid::v4();
  std::filesystem::create_directories(dir_ / "home" / "gone");
  ASSERT_TRUE(
      persistence::adopt_workspace(persistence_->database(), removed, home / "gone", home, persistence::XdgHomes{}));
  {
    // The inner scope releases the database lock before `all_rows` takes it again just below.
    auto guard = persistence_->database().lock();
    persistence::testing::exec(**guard, "DELETE FROM workspaces WHERE id = '" + removed.to_string() + "'");
  }
  const std::string before = all_rows();
  // Read once for all cases. This holds only because no refusal writes: a case that changed Agent
  // 1's book would turn the later answers for that Agent into conflicts, and the create of
  // "Pinned" after the loop would fail as well.
  const std::string one = revision(1);

  const struct {
    const char* what;
    // Each case is a plain function that starts a service operation, not a coroutine itself. The
    // service takes its arguments by value, so the awaitable does not depend on the lambda's
    // references once it is returned. Calls of `revision` inside a case finish before `run` starts
    // the edit.
    std::function<boost::asio::awaitable<RoutineResult<RoutineCollectionView>>()> edit;
    const char* answer;
  } cases[] = {
      {"an engine that cannot chat", [&] { return service_->create(agent_id(2), revision(2), draft("Digest")); },
       "invalid_request: Only a chat-capable agent can own a routine."},
      {"an Agent that is gone", [&] { return service_->create(agent_id(9), one, draft("Digest")); },
       "invalid_request: The agent no longer exists."},
      {"an update for an Agent that is gone",
       [&] {
         // Agent 9 was not added, and `one` is Agent 1's revision. The answer is still about the
         // Agent, because the Agent is checked before any revision is compared.
         return service_->update(agent_id(9), routine_id(1), one,
                                 {"A", "B", domain::RoutineCadence::interval(3'600), std::nullopt});
       },
       "invalid_request: The agent no longer exists."},
      {"a removed workspace",
       [&] {
         // The name is free and the revision current, so the workspace is the only reason left for
         // the refusal.
         return service_->create(agent_id(1), one, draft("Digest 2", domain::RoutineCadence::interval(3'600), removed));
       },
       "invalid_request: The workspace does not exist."},
      {"a duplicate name after normalizing",
       [&] { return service_->create(agent_id(1), one, draft("  cafe report ")); },
       "routine_duplicate_name: This agent already has a routine with that name."},
      {"a duplicate name by update",
       [&] {
         // Renames routine 2 to the name of routine 1 in capitals. Together with the create above,
         // which drops the accent and adds spaces, it shows that names are compared after trimming
         // and without regard to case or accents, including letters outside ASCII.
         return service_->update(agent_id(1), routine_id(2), one,
                                 {"CAFÉ REPORT", "B", domain::RoutineCadence::interval(3'600), std::nullopt});
       },
       "routine_duplicate_name: This agent already has a routine with that name."},
      {"a 21st routine", [&] { return service_->create(agent_id(3), revision(3), draft("One more")); },
       "routine_limit: This agent already has 20 routines. Pause or remove one first."},
      {"another Agent's routine", [&] { return service_->set_enabled(agent_id(3), routine_id(1), false, revision(3)); },
       "routine_not_found: That routine no longer exists."},
      {"no such routine", [&] { return service_->set_enabled(agent_id(1), routine_id(77), false, one); },
       "routine_not_found: That routine no longer exists."},
      {"a blank name", [&] { return service_->create(agent_id(1), one, draft("   ")); },
       "invalid_request: Routine names must be 1 to 160 visible characters."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(run(c.edit())), c.answer) << c.what;
    EXPECT_EQ(all_rows(), before) << c.what;
  }

  // A known workspace pins the routine; an update without one unpins it.
  auto pinned = run(service_->create(agent_id(1), one, draft("Pinned", domain::RoutineCadence::interval(3'600), kept)));
  ASSERT_TRUE(pinned.has_value()) << outcome(pinned);
  // Found by name, as the view is ordered by time and not by creation. The pointer leads into
  // `pinned`, which has to stay alive and unchanged until the update below has read the id and
  // cadence.
  const Routine* made = nullptr;
  for (const Routine& r : pinned->routines) {
    if (r.name == "Pinned") made = &r;
  }
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->workspace_id, kept);
  auto unpinned =
      run(service_->update(agent_id(1), made->id, revision(1), {"Pinned", "B", made->cadence, std::nullopt}));
  ASSERT_TRUE(unpinned.has_value()) << outcome(unpinned);
  for (const Routine& r : unpinned->routines) {
    if (r.name == "Pinned") EXPECT_EQ(r.workspace_id, std::nullopt);
  }
}

TEST_F(RoutineServiceTest, EditsHandAWaitingRoutineToTheBuilder) {
  add_agent(1);
  store(1, {routine(1, 1, "Imported")});
  namespace waits = persistence::legacy_routine_waits;
  {
    auto guard = persistence_->database().lock();
    // `store` does not write wait documents, so the waiting state of an imported routine is put in
    // by hand. Its digest comes from a second routine built with the same arguments, which equals
    // the stored one.
    const waits::Document waiting{
        .schema_version = 2,
        .state = waits::WaitState::Waiting,
        .wait = waits::LegacyRoutineWait{routine_id(1), agent_id(1), waits::WaitProvider::Codex, core::Uuid::v4()},
        .digest = *waits::digest(routine(1, 1, "Imported"))};
    ASSERT_TRUE(waits::write(**guard, routine_id(1), waiting).has_value());
  }
  const std::string key = "legacy-routine-account-wait:" + routine_id(1).to_string();
  // Confirms the starting state, so that the check after the update shows a change and not a
  // document that was in its final form all along.
  ASSERT_NE(table("SELECT document_json FROM documents WHERE key = '" + key + "'").find("waiting"), std::string::npos);

  auto updated =
      run(service_->update(agent_id(1), routine_id(1), revision(1),
                           {"Imported", "New prompt.", domain::RoutineCadence::interval(3'600), std::nullopt}));
  ASSERT_TRUE(updated.has_value()) << outcome(updated);
  // The document is kept and not deleted: its state becomes `builderOwned`, and both the wait and
  // the digest are cleared.
  EXPECT_EQ(table("SELECT document_json FROM documents WHERE key = '" + key + "'"),
            R"({"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null})");
}

TEST_F(RoutineServiceTest, ALoadOverTheBoundsFailsWhole) {
  // 205 Agents: 204 books of 20 routines, and one more routine than the
  // store would accept, written past it.
  std::int64_t next = 1;
  // Agents 1 to 204 get 20 routines each, 4,080 in all; Agent 205 is added and left with an empty
  // book. `next` runs on across Agents so that no routine id repeats, while the names repeat,
  // since they need to be unique only within one Agent.
  for (std::int64_t n = 1; n <= 205; ++n) {
    add_agent(n);
    if (n == 205) break;
    std::vector<Routine> routines;
    for (int i = 0; i < 20; ++i, ++next) routines.push_back(routine(n, next, "Routine " + std::to_string(i)));
    store(n, routines);
  }
  EXPECT_EQ(view().routines.size(), 4'080u);
  // 17 more make 4,097 routines in all. Agent 205 stays below its own limit of 20, so it is the
  // total over all Agents that fails the load. The row is encoded with the store's own function
  // and is valid by itself.
  for (int i = 0; i < 17; ++i, ++next) {
    const Routine extra = routine(205, next, "Extra " + std::to_string(i));
    auto payload = persistence::encode_routine_payload(extra);
    ASSERT_TRUE(payload.has_value());
    // Taken anew for each row. The statement is declared after the guard and so destroyed before
    // it, while the database is still locked.
    auto guard = persistence_->database().lock();
    auto insert = (*guard)->prepare(
        "INSERT INTO agent_routines(id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, "
        "payload) VALUES (?1, ?2, 1, ?3, ?4, 1, ?5)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert
                    ->bind_all(extra.id, extra.agent_id, extra.created_at_unix_ms, extra.next_run_at_unix_ms,
                               persistence::Blob{*payload})
                    .has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  auto loaded = run(service_->load_collection());
  ASSERT_FALSE(loaded.has_value());
  // The precise kind, `PersistedDataInvalid`, stays inside the error; the text a caller gets is
  // the general one and says nothing about the stored data.
  ASSERT_EQ(loaded.error().kind(), domain::RoutineApplicationErrorKind::App);
  EXPECT_EQ(loaded.error().app_error()->kind(), domain::AppErrorKind::PersistedDataInvalid);
  EXPECT_EQ(outcome(loaded), "internal_error: Velmora could not complete that operation.");
  // So every edit fails before it writes.
  EXPECT_EQ(outcome(run(service_->create(agent_id(1), std::string(64, '0'), draft("More")))),
            "internal_error: Velmora could not complete that operation.");
}

// Works on books in memory, without a database. The seven books hold 140 routines, far fewer than
// the 4,080 that load in the test above, so the refusal comes from size and not from the number of
// routines.
TEST(LoadedRoutineCollection, BooksOverThirtyTwoMebibytesFailWhole) {
  // 62,000 grapheme clusters of four bytes each: within a prompt's bounds.
  std::string prompt;
  // One prompt is 62,000 * 4 = 248,000 bytes, so a book of 20 has about 4.96 million. Six books
  // come to 29.8 million and seven to 34.7 million, on either side of 32 MiB (33,554,432 bytes).
  for (int i = 0; i < 62'000; ++i) prompt += "\xF0\x9F\x98\x80";
  std::vector<LoadedRoutineCollection::Entry> books;
  std::int64_t next = 1;
  for (std::int64_t n = 1; n <= 7; ++n) {
    std::vector<Routine> routines;
    for (int i = 0; i < 20; ++i, ++next) {
      Routine r;
      r.id = routine_id(next);
      r.agent_id = agent_id(n);
      r.name = "Routine " + std::to_string(i);
      r.prompt = prompt;
      r.cadence = domain::RoutineCadence::interval(3'600);
      r.created_at_unix_ms = kNow;
      r.next_run_at_unix_ms = kNow + kHour;
      routines.push_back(std::move(r));
    }
    auto book = RoutineBook::from_routines(1, std::move(routines));
    ASSERT_TRUE(book.has_value());
    books.emplace_back(agent_id(n), std::move(*book));
  }
  // The six books are copied because the full list of seven is moved into the next call.
  auto six = std::vector<LoadedRoutineCollection::Entry>(books.begin(), books.begin() + 6);
  EXPECT_TRUE(LoadedRoutineCollection::from_books(std::move(six)).has_value());  // 30 MB
  auto all = LoadedRoutineCollection::from_books(std::move(books));              // 35 MB
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().app_error()->kind(), domain::AppErrorKind::PersistedDataInvalid);
}

// --- The schedule tool --------------------------------------------------------

class ScheduleTool : public RoutineServiceTest {
 protected:
  // Tool calls carry no revision, unlike the window's edits. The receipt is left out by default,
  // and only a create asks for one.
  RoutineResult<core::Json> call_tool(std::int64_t agent, agents::AgentToolCall call,
                                      std::optional<core::Uuid> receipt = std::nullopt) {
    return run(service_->execute_agent_tool({agent_id(agent), std::move(call), receipt}));
  }
  static call::ScheduleCreate create_call(std::string name, std::string every = "1h") {
    return call::ScheduleCreate{std::move(name), "Check the build.", call::Every{std::move(every)}};
  }
};

TEST_F(ScheduleTool, AllSixActions) {
  add_agent(1);
  const core::Uuid receipt = core::Uuid::v4();
  auto created = call_tool(1, create_call("Nightly build"), receipt);
  // From one create on, the same routine goes through list, pause, run, resume and remove, so each
  // step starts from the state the one before it left.
  ASSERT_TRUE(created.has_value()) << outcome(created);
  ASSERT_EQ(created->size(), 1u);
  const core::Json summary = (*created)[0];
  // Sorted keys; the receipt is the routine's id; the Agent is its author.
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  // The prompt is not among the keys: a summary tells the Agent when and under which name a
  // routine runs, but not its text.
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "author", "cadence", "createdAtUnixMs", "enabled", "id",
                                            "lastError", "lastRunAtUnixMs", "lastRunThreadId", "name",
                                            "nextRunAtUnixMs", "schemaVersion", "workspaceId"}));
  EXPECT_EQ(summary["id"], receipt.to_string());
  EXPECT_EQ(summary["author"], "agent");
  // The cadence was given as "1h" and comes back in words.
  EXPECT_EQ(summary["cadence"], "every hour");
  EXPECT_EQ(summary["workspaceId"], nullptr);

  const std::string rows = all_rows();
  auto listed = call_tool(1, call::ScheduleList{});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, *created);
  EXPECT_EQ(all_rows(), rows);

  // By name, then by id.
  auto paused = call_tool(1, call::ScheduleSetEnabled{std::string("nightly BUILD"), false});
  ASSERT_TRUE(paused.has_value()) << outcome(paused);
  EXPECT_EQ((*paused)[0]["enabled"], false);
  // Five hours on, the first run at `kNow + kHour` has passed. The run action must therefore set
  // the time to the present and not keep the old one.
  clock_->set_unix_ms(kNow + 5 * kHour);
  // Run on a paused routine enables it, due now.
  auto ran = call_tool(1, call::ScheduleRun{receipt});
  ASSERT_TRUE(ran.has_value()) << outcome(ran);
  EXPECT_EQ((*ran)[0]["enabled"], true);
  EXPECT_EQ((*ran)[0]["nextRunAtUnixMs"], kNow + 5 * kHour);
  // Resuming it right after keeps that run due.
  auto resumed = call_tool(1, call::ScheduleSetEnabled{receipt, true});
  ASSERT_TRUE(resumed.has_value()) << outcome(resumed);
  // A resume that counted from now would give `kNow + 6 * kHour` and drop the run just asked for.
  EXPECT_EQ((*resumed)[0]["nextRunAtUnixMs"], kNow + 5 * kHour);
  auto removed = call_tool(1, call::ScheduleRemove{std::string("Nightly build")});
  ASSERT_TRUE(removed.has_value()) << outcome(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_EQ(all_rows(), "");
}

TEST_F(ScheduleTool, RefusalsWriteNothing) {
  add_agent(1);
  add_agent(2);
  add_agent(3, AgentEngine::Gemini);
  add_agent(4, AgentEngine::Codex, false);
  store(2, {routine(2, 1, "Theirs")});
  const std::string before = all_rows();
  const struct {
    const char* what;
    std::int64_t agent;
    agents::AgentToolCall call;
    std::optional<core::Uuid> receipt;
    // Null means that any refusal will do. It is used for the bad cadence, where only the lack of
    // a result and the unchanged rows are checked.
    const char* answer;
  } cases[] = {
      {"create without a receipt", 1, create_call("Mine"), std::nullopt, "invalid_request: Missing receipt."},
      {"a bad cadence", 1, create_call("Mine", "soon"), core::Uuid::v4(), nullptr},
      {"an engine that cannot chat", 3, create_call("Mine"), core::Uuid::v4(),
       "invalid_request: Agent scheduling is unavailable."},
      {"scheduling switched off", 4, call::ScheduleList{}, std::nullopt,
       "invalid_request: Agent scheduling is unavailable."},
      {"an Agent that is gone", 9, call::ScheduleList{}, std::nullopt,
       "invalid_request: Agent scheduling is unavailable."},
      {"another Agent's routine by name", 1, call::ScheduleRemove{std::string("Theirs")}, std::nullopt,
       "routine_not_found: That routine no longer exists."},
      {"another Agent's routine by id", 1, call::ScheduleRun{routine_id(1)}, std::nullopt,
       "routine_not_found: That routine no longer exists."},
      {"an unusable reference", 1, call::ScheduleRemove{std::string("   ")}, std::nullopt,
       "invalid_request: The routine lookup is invalid."},
      {"a call that is not a schedule action", 1, call::AgentsList{}, std::nullopt,
       "invalid_request: The schedule action is unavailable."},
  };
  // An Agent that is gone, one that cannot chat and one with scheduling switched off get the same
  // answer. Another Agent's routine is reported as not found, by name and by id alike, because a
  // reference is looked up in the caller's own book only.
  for (const auto& c : cases) {
    auto answer = call_tool(c.agent, c.call, c.receipt);
    if (c.answer) {
      EXPECT_EQ(outcome(answer), c.answer) << c.what;
    } else {
      EXPECT_FALSE(answer.has_value()) << c.what;
    }
    EXPECT_EQ(all_rows(), before) << c.what;
  }
}

TEST_F(ScheduleTool, SchedulingSwitchedOffBetweenTheTwoProfileReads) {
  add_agent(1);
  int probed = 0;
  // A coroutine lambda reads its captures through the closure, so the closure must live as long as
  // the coroutine; the service keeps it in `schedule_probe_`. The `ASSERT_` checks stay in
  // `set_scheduling`, because their plain `return` is not allowed in a coroutine body.
  service_->set_schedule_probe([this, &probed]() -> boost::asio::awaitable<void> {
    ++probed;
    set_scheduling(1, false);
    co_return;
  });
  EXPECT_EQ(outcome(call_tool(1, create_call("Mine"), core::Uuid::v4())),
            "invalid_request: Agent scheduling is unavailable.");
  // A count of one shows that the first profile read let the call through and that the refusal
  // came from the second. Without this check, a refusal at the first read would look the same.
  EXPECT_EQ(probed, 1);
  EXPECT_EQ(all_rows(), "");
  // A listing reads the profile once, before any change is planned.
  set_scheduling(1, true);
  EXPECT_TRUE(call_tool(1, call::ScheduleList{}).has_value());
  EXPECT_EQ(probed, 1);
}

// A running Agent's schedule call through the Agents' tool executor, as the
// routines module hands it the routine service: the change is made once
// under its receipt, and the same key answers the stored result.
TEST_F(ScheduleTool, TheExecutorRunsAChangeOnceUnderItsReceipt) {
  add_agent(1);
  const core::Uuid thread = numbered("c0000000", 1);
  {
    // Stores the chat thread that the capability and the intent name. The missing expected value
    // says that no thread is there yet, and the answer has to confirm that it was written.
    auto stored = persistence::replace_chat_thread_checked(persistence_->database(), thread, std::nullopt,
                                                           persistence::chat_testing::agent_thread(thread, agent_id(1)),
                                                           persistence::ArchivedThreads::Ignore);
    ASSERT_TRUE(stored.has_value() && *stored);
  }
  auto minds = agents::AgentMindService::open(dir_.path(), pool_);
  ASSERT_TRUE(minds.has_value());
  agents::AgentToolExecutor executor(*persistence_, *minds);
  // `service_` stays the sole owner. The handle has a deleter that does nothing, since a normal
  // one would destroy the service a second time. The executor and this handle are locals of the
  // test and end before the fixture destroys the service.
  const std::shared_ptr<const RoutineService> held(service_.get(), [](const RoutineService*) {});
  executor.set_schedule_runner(routine_schedule_runner(held));

  const agents::AgentToolCapability capability{
      .scheduling = true, .capability_id = core::Uuid::v4(), .agent_id = agent_id(1), .thread_id = thread};
  const core::Uuid key = core::Uuid::v4();
  // The capability id, Agent and thread repeat those of the capability. The idempotency key serves
  // as the receipt id, which is why the new routine's id is expected to equal it below.
  const agents::AgentToolIntent intent{.call = create_call("Nightly build"),
                                       .request_id = core::Uuid::v4(),
                                       .capability_id = capability.capability_id,
                                       .agent_id = agent_id(1),
                                       .thread_id = thread,
                                       .idempotency_key = key};
  auto first = run(executor.execute(intent, capability));
  ASSERT_TRUE(first.has_value()) << agents::code(first.error());
  const auto document = core::parse_json(first->json);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ((*document)["ok"], true);
  ASSERT_EQ((*document)["routines"].size(), 1u);
  EXPECT_EQ((*document)["routines"][0]["id"], key.to_string());
  const std::string rows = all_rows();

  // The same intent with the same key: the answer is marked as replayed, its text is identical to
  // the first and the book is untouched.
  auto again = run(executor.execute(intent, capability));
  ASSERT_TRUE(again.has_value()) << agents::code(again.error());
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->json, first->json);
  EXPECT_EQ(all_rows(), rows);
  // Joining with `||` gives NULL if any part is NULL, so this also shows that all three columns
  // are filled. It is read before the second key is used, while the table holds the receipt of the
  // first call.
  EXPECT_EQ(table("SELECT tool_name || '|' || state || '|' || result_json FROM agent_tool_receipts"),
            "schedule|succeeded|" + first->json);

  // A refusal of the routine service is an answer, kept the same way.
  set_scheduling(1, false);
  agents::AgentToolIntent paused = intent;
  paused.call = agents::tool_call::ScheduleSetEnabled{key, false};
  // A new key makes this a call of its own; a receipt already stands under the old one.
  paused.idempotency_key = core::Uuid::v4();
  auto refused = run(executor.execute(paused, capability));
  // The executor succeeds even though the change was refused: the refusal travels in the JSON as
  // `"ok":false` with its code and message, and not as an error of `execute`.
  ASSERT_TRUE(refused.has_value()) << agents::code(refused.error());
  EXPECT_EQ(refused->json,
            R"({"error":{"code":"invalid_request","message":"Agent scheduling is unavailable."},"ok":false,)"
            R"("schemaVersion":1,"tool":"schedule"})");
  EXPECT_EQ(all_rows(), rows);
}

}  // namespace
}  // namespace vz::routines
