/*
 * Exercises RoutineBook, the import conversion and the JSON writer with a hand-set clock and the
 * Berlin calendar, so each expected time can be worked out exactly. Most fixture tests fill the
 * book through the create helper and then check either the returned routine or the error code.
 * Where a refusal must change nothing, a copy of the book taken beforehand is compared with the
 * book afterwards. The limit and sorting tests build Routine values directly and pass them to
 * from_routines, which accepts input that create_for_agent could not have produced.
 */
#include "domain/routine/routine_book.hpp"

#include <gtest/gtest.h>

#include "domain/routine/cadence_schedule.hpp"
#include "tests/support/error_of.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

// Puts `n` in the last two bytes, high byte first, so ids sort in the order of their numbers and
// stay distinct from 0 to 65,535. The fixed bytes keep id_of(0) from being the nil UUID.
core::Uuid id_of(int n) {
  core::Uuid::ByteArray bytes{};
  bytes[0] = 0x10;
  bytes[6] = 0x40;  // version 4
  // The top bits 10 mark the standard UUID variant.
  bytes[8] = 0x80;
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return core::Uuid(bytes);
}

// These start with other bytes than the ids from id_of, so an Agent or thread can never be equal
// to a generated id.
const core::Uuid kAda = *core::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
const core::Uuid kBob = *core::Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002");
const core::Uuid kThread = *core::Uuid::parse("cccccccc-0000-4000-8000-000000000003");
constexpr std::int64_t kStart = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC

// Time stands still until set is called, so two readings within one operation are equal and a test
// can jump hours ahead or below zero.
class FixedClock final : public RoutineClock {
 public:
  explicit FixedClock(std::int64_t now) : now_(now) {}
  std::int64_t now_unix_ms() const override { return now_; }
  void set(std::int64_t now) { now_ = now; }

 private:
  std::int64_t now_;
};

// Checks nothing itself, so a test can hand an unacceptable cadence to the book and see it refused
// there.
RoutineDraft draft(std::string name, RoutineCadence cadence = RoutineCadence::interval(3'600)) {
  return RoutineDraft{std::move(name), "Do the rounds.", std::move(cadence), std::nullopt};
}

// An update replaces name, prompt, cadence and workspace together. Starting from the current
// values lets a test change one field and leave the other three as they are.
RoutineUpdate update_of(const Routine& routine) {
  return RoutineUpdate{routine.name, routine.prompt, routine.cadence, routine.workspace_id};
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty book and the
// clock at kStart.
class RoutineBookTest : public ::testing::Test {
 protected:
  Routine create(const core::Uuid& agent, int id, std::string name,
                 RoutineCadence cadence = RoutineCadence::interval(3'600)) {
    auto routine = book.create_for_agent(agent, id_of(id), RoutineAuthor::Builder, draft(std::move(name), cadence),
                                         clock, calendar);
    // The message is evaluated only when the check fails, which matters because error() may not be
    // called on a result that holds a value.
    EXPECT_TRUE(routine.has_value()) << message(routine.error());
    // After a failed creation the test goes on with a default routine instead of reading a missing
    // value.
    return routine.value_or(Routine{});
  }

  RoutineBook book;
  FixedClock clock{kStart};
  ZonedRoutineCalendar calendar = ZonedRoutineCalendar::for_zone("Europe/Berlin");
};

TEST_F(RoutineBookTest, CreateSetsTimesAndAppends) {
  const Routine routine = create(kAda, 1, "Digest");
  EXPECT_EQ(routine.created_at_unix_ms, kStart);
  // The default cadence is 3,600 seconds, counted from the creation time.
  EXPECT_EQ(routine.next_run_at_unix_ms, kStart + 3'600'000);
  EXPECT_TRUE(routine.enabled);
  EXPECT_FALSE(routine.last_run_at_unix_ms.has_value());
  ASSERT_EQ(book.routines().size(), 1u);
  EXPECT_EQ(book.routines().front(), routine);
}

TEST_F(RoutineBookTest, PausedRoutinesCountTowardsTheLimitOfTwenty) {
  for (int i = 0; i < 20; ++i) {
    create(kAda, i, "Routine " + std::to_string(i));
    // Pauses all but the last, leaving 19 paused and one enabled. A limit that counted only
    // enabled routines would let the next creation through.
    if (i < 19) {
      ASSERT_TRUE(book.set_enabled_for_agent(kAda, id_of(i), false, clock, calendar).has_value());
    }
  }
  // RoutineBook compares by value, so this copy shows whether the refused call changed anything at
  // all.
  const RoutineBook before = book;
  auto refused = book.create_for_agent(kAda, id_of(100), RoutineAuthor::Agent, draft("One more"), clock, calendar);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), RoutineError::TooManyRoutines);
  EXPECT_EQ(book, before);
  // The limit is per Agent.
  EXPECT_TRUE(
      book.create_for_agent(kBob, id_of(101), RoutineAuthor::Agent, draft("One more"), clock, calendar).has_value());
  // Removing one (not pausing it) makes room.
  ASSERT_TRUE(book.remove_for_agent(kAda, id_of(3)).has_value());
  // The id and name refused above are used again, which works only because the refusal left no
  // trace of them.
  EXPECT_TRUE(
      book.create_for_agent(kAda, id_of(100), RoutineAuthor::Agent, draft("One more"), clock, calendar).has_value());
}

// Every second routine is paused: of the 21, 11 are enabled and 10 are not, so the limit is
// exceeded only if both kinds count.
TEST_F(RoutineBookTest, ValidateCountsEveryRoutineOfAnAgent) {
  std::vector<Routine> routines;
  for (int i = 0; i < 21; ++i) {
    routines.push_back(Routine{.id = id_of(i),
                               .agent_id = kAda,
                               .name = "R" + std::to_string(i),
                               .prompt = "P",
                               .cadence = RoutineCadence::interval(900),
                               .enabled = i % 2 == 0,
                               .created_at_unix_ms = 1,
                               .next_run_at_unix_ms = 2});
  }
  // The vector is passed by copy, so the same list can be altered and tried again in the steps
  // below.
  EXPECT_EQ(error_of(RoutineBook::from_routines(1, routines)), RoutineError::TooManyRoutines);
  routines.pop_back();
  EXPECT_TRUE(RoutineBook::from_routines(1, routines).has_value());
  // The same 20 routines were accepted just above, so the version alone causes this refusal.
  EXPECT_EQ(error_of(RoutineBook::from_routines(2, routines)), RoutineError::UnsupportedVersion);
  // The names still differ, which leaves the shared id as the only broken rule.
  routines[5].id = routines[4].id;
  EXPECT_EQ(error_of(RoutineBook::from_routines(1, routines)), RoutineError::DuplicateId);
}

TEST_F(RoutineBookTest, CollectionLimit) {
  std::vector<Routine> routines;
  // One more than the limit of 4,096.
  for (int i = 0; i < 4'097; ++i) {
    // Dividing by 20 gives each Agent at most 20 routines, so the per-Agent limit is never
    // exceeded and only the size of the collection can be at fault.
    routines.push_back(Routine{.id = id_of(i),
                               .agent_id = id_of(10'000 + i / 20),
                               .name = "R" + std::to_string(i),
                               .prompt = "P",
                               .cadence = RoutineCadence::interval(900),
                               .created_at_unix_ms = i,
                               .next_run_at_unix_ms = i});
  }
  EXPECT_EQ(error_of(RoutineBook::from_routines(1, routines)), RoutineError::CollectionTooLarge);
  routines.pop_back();
  auto full = RoutineBook::from_routines(1, routines);
  ASSERT_TRUE(full.has_value());
  // kAda owns nothing in this book and the id is unused, so neither the per-Agent limit nor a
  // duplicate can explain the refusal.
  auto refused = full->create_for_agent(kAda, id_of(60'000), RoutineAuthor::Builder, draft("New"), clock, calendar);
  EXPECT_EQ(error_of(refused), RoutineError::CollectionTooLarge);
}

TEST_F(RoutineBookTest, FromRoutinesSortsByCreationThenId) {
  const auto make = [](int id, std::int64_t created, std::string name) {
    return Routine{.id = id_of(id),
                   .agent_id = kAda,
                   .name = std::move(name),
                   .prompt = " P ",
                   .cadence = RoutineCadence::interval(900),
                   .created_at_unix_ms = created,
                   .next_run_at_unix_ms = created};
  };
  // Given in the reverse of the expected order. Ids 7 and 3 share creation time 10, so the id
  // decides between them, and 9 comes last with time 50.
  auto book = RoutineBook::from_routines(1, {make(9, 50, "c"), make(7, 10, "b"), make(3, 10, "a")});
  ASSERT_TRUE(book.has_value());
  ASSERT_EQ(book->routines().size(), 3u);
  EXPECT_EQ(book->routines()[0].id, id_of(3));
  EXPECT_EQ(book->routines()[1].id, id_of(7));
  EXPECT_EQ(book->routines()[2].id, id_of(9));
  EXPECT_EQ(book->routines()[0].prompt, "P");  // normalized on the way in
}

TEST_F(RoutineBookTest, NamesAreUniquePerAgentUnderTheKey) {
  create(kAda, 1, "Café Report");
  const RoutineBook before = book;
  // The two names differ in capitals and in the accent, and still have the same key.
  EXPECT_EQ(
      error_of(book.create_for_agent(kAda, id_of(2), RoutineAuthor::Builder, draft("cafe REPORT"), clock, calendar)),
      RoutineError::DuplicateName);
  // A free name with a used id, so the id check is what refuses it.
  EXPECT_EQ(error_of(book.create_for_agent(kAda, id_of(1), RoutineAuthor::Builder, draft("Other"), clock, calendar)),
            RoutineError::DuplicateId);
  EXPECT_EQ(book, before);
  EXPECT_TRUE(
      book.create_for_agent(kBob, id_of(2), RoutineAuthor::Builder, draft("cafe report"), clock, calendar).has_value());
  // Renaming a routine to its own name in other capitals is fine.
  Routine own = book.routines().front();
  RoutineUpdate rename = update_of(own);
  // Has the same key as the stored name, so it is accepted only because the uniqueness check skips
  // the routine being renamed.
  rename.name = "CAFÉ report";
  auto renamed = book.update_for_agent(kAda, own.id, rename, clock, calendar);
  ASSERT_TRUE(renamed.has_value());
  // The key serves for comparison only; the name is stored with the capitals and accent it was
  // given.
  EXPECT_EQ(renamed->name, "CAFÉ report");
}

TEST_F(RoutineBookTest, UpdateKeepsTheNextRunUnlessTheCadenceChanges) {
  const Routine routine = create(kAda, 1, "Digest");
  // Ten minutes later, so a next run recomputed by mistake would differ from the one set at
  // creation.
  clock.set(kStart + 600'000);
  RoutineUpdate prompt_only = update_of(routine);
  prompt_only.prompt = "New prompt";
  auto same = book.update_for_agent(kAda, routine.id, prompt_only, clock, calendar);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->next_run_at_unix_ms, routine.next_run_at_unix_ms);
  EXPECT_EQ(same->prompt, "New prompt");
  EXPECT_EQ(same->created_at_unix_ms, routine.created_at_unix_ms);

  RoutineUpdate slower = prompt_only;
  slower.cadence = RoutineCadence::interval(7'200);
  auto changed = book.update_for_agent(kAda, routine.id, slower, clock, calendar);
  ASSERT_TRUE(changed.has_value());
  // The new interval counts from the time of the update, not from creation or the former next run:
  // 600,000 + 7,200,000 puts it 7,800,000 ms after kStart.
  EXPECT_EQ(changed->next_run_at_unix_ms, kStart + 600'000 + 7'200'000);

  // The id exists but belongs to kAda, which is reported differently from an id that no routine
  // has.
  EXPECT_EQ(error_of(book.update_for_agent(kBob, routine.id, slower, clock, calendar)), RoutineError::WrongAgent);
  EXPECT_EQ(error_of(book.update_for_agent(kAda, id_of(77), slower, clock, calendar)), RoutineError::NotFound);
}

TEST_F(RoutineBookTest, PauseResumeAndRunNow) {
  const Routine routine = create(kAda, 1, "Digest");
  auto paused = book.set_enabled_for_agent(kAda, routine.id, false, clock, calendar);
  ASSERT_TRUE(paused.has_value());
  EXPECT_FALSE(paused->enabled);
  EXPECT_EQ(paused->next_run_at_unix_ms, routine.next_run_at_unix_ms);

  // Resumed before its time: the next run stays.
  clock.set(kStart + 60'000);
  auto early = book.set_enabled_for_agent(kAda, routine.id, true, clock, calendar);
  ASSERT_TRUE(early.has_value());
  // One minute after kStart the run due at one hour is still ahead, so there is nothing to move.
  EXPECT_EQ(early->next_run_at_unix_ms, routine.next_run_at_unix_ms);

  // Resumed after its time passed: moved into the future, not due at once.
  ASSERT_TRUE(book.set_enabled_for_agent(kAda, routine.id, false, clock, calendar).has_value());
  // Ten hours after kStart, nine hours past the pending run.
  clock.set(kStart + 10 * 3'600'000);
  auto late = book.set_enabled_for_agent(kAda, routine.id, true, clock, calendar);
  ASSERT_TRUE(late.has_value());
  // One interval after the moment of resuming: 10 hours plus 1.
  EXPECT_EQ(late->next_run_at_unix_ms, kStart + 11 * 3'600'000);

  // Paused first, to show that asking for an immediate run also enables the routine.
  ASSERT_TRUE(book.set_enabled_for_agent(kAda, routine.id, false, clock, calendar).has_value());
  auto now = book.request_immediate_run_for_agent(kAda, routine.id, clock);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->enabled);
  EXPECT_EQ(now->next_run_at_unix_ms, clock.now_unix_ms());

  // Enabling a routine that is enabled and due keeps it due: the occurrence
  // about to run is not dropped.
  clock.set(clock.now_unix_ms() + 1);
  // The clock is now one millisecond past the due time, so the time test alone would move the run.
  // It stays because the routine was already enabled.
  auto again = book.set_enabled_for_agent(kAda, routine.id, true, clock, calendar);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->enabled);
  EXPECT_EQ(again->next_run_at_unix_ms, now->next_run_at_unix_ms);
}

TEST_F(RoutineBookTest, RecordRunAndSettleAClaim) {
  // A daily 9:00 run in the calendar's zone, with no weekday restriction.
  const Routine routine = create(kAda, 1, "Digest", *RoutineCadence::clock(9, 0, std::nullopt));
  // Used further down to show that recording a run changes the book.
  const RoutineBook fresh = book;
  // Never ran: no claim to settle.
  EXPECT_EQ(error_of(book.settle_claimed_start_failure_for_agent(kAda, routine.id, kThread, "boom")),
            RoutineError::StartClaimMismatch);

  clock.set(kStart + 1'000);
  auto ran = book.record_run_for_agent(kAda, routine.id, RoutineRunSucceeded{kThread}, clock, calendar);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->last_run_at_unix_ms, kStart + 1'000);
  EXPECT_EQ(ran->last_run_thread_id, kThread);
  // kStart is 23:13:20 in Berlin, so the next 9:00 is 35,200,000 ms later. One second makes no
  // difference to that, and recording the run gives the same time as creation did.
  EXPECT_EQ(ran->next_run_at_unix_ms, routine.next_run_at_unix_ms);  // the next 9:00 in Berlin
  EXPECT_NE(book, fresh);

  // Another thread's failure must not touch the recorded run, and neither must a nil thread id.
  EXPECT_EQ(error_of(book.settle_claimed_start_failure_for_agent(kAda, routine.id, id_of(5), "boom")),
            RoutineError::StartClaimMismatch);
  EXPECT_EQ(error_of(book.settle_claimed_start_failure_for_agent(kAda, routine.id, core::Uuid{}, "boom")),
            RoutineError::StartClaimMismatch);
  // The failure text is normalized before it is stored: outer spaces go, and the inner line break
  // with its spaces becomes one space.
  auto settled = book.settle_claimed_start_failure_for_agent(kAda, routine.id, kThread, "  spawn\n failed ");
  ASSERT_TRUE(settled.has_value());
  EXPECT_FALSE(settled->last_run_thread_id.has_value());
  EXPECT_EQ(settled->last_error, "spawn failed");
  EXPECT_EQ(settled->last_run_at_unix_ms, kStart + 1'000);

  // An empty failure text is replaced by a standard sentence, so a failed run still leaves
  // something to show.
  auto failed = book.record_run_for_agent(kAda, routine.id, RoutineRunFailed{""}, clock, calendar);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->last_error, "The routine could not start.");
  EXPECT_FALSE(failed->last_run_thread_id.has_value());

  // A clock before 1970 is refused before anything is recorded.
  clock.set(-5);
  EXPECT_EQ(error_of(book.record_run_for_agent(kAda, routine.id, RoutineRunSucceeded{kThread}, clock, calendar)),
            RoutineError::NegativeTimestamp);
}

TEST_F(RoutineBookTest, LookupByIdOrName) {
  const Routine ada = create(kAda, 1, "Morning Digest");
  const Routine bob = create(kBob, 2, "Evening");
  // Spaces around the reference and differences in capitals do not matter.
  EXPECT_EQ(book.match_for_agent(kAda, "  morning digest ")->id, ada.id);
  EXPECT_EQ(book.match_for_agent(kAda, ada.id.to_string())->id, ada.id);
  std::string braced = "{" + ada.id.to_string() + "}";
  EXPECT_EQ(book.match_for_agent(kAda, braced)->id, ada.id);
  // A valid id of another Agent gives WrongAgent, while another Agent's name gives NotFound,
  // because the name search looks only at the caller's own routines.
  EXPECT_EQ(error_of(book.match_for_agent(kAda, bob.id.to_string())), RoutineError::WrongAgent);
  EXPECT_EQ(error_of(book.match_for_agent(kAda, "Evening")), RoutineError::NotFound);
  // One byte over the limit of 1,024.
  EXPECT_EQ(error_of(book.match_for_agent(kAda, std::string(1'025, 'a'))), RoutineError::LookupInvalid);
  // Trimming removes white space at the ends only, so the tab in the middle remains and counts as
  // a control character.
  EXPECT_EQ(error_of(book.match_for_agent(kAda, "Morning\tDigest")), RoutineError::LookupInvalid);
  EXPECT_EQ(error_of(book.match_for_agent(kAda, "   ")), RoutineError::LookupInvalid);
}

TEST_F(RoutineBookTest, SummariesListOnlyTheAgentsRoutines) {
  // Days 2 to 6 are the five working days, which the summary shortens to "weekdays".
  create(kAda, 1, "First", *RoutineCadence::clock(9, 0, RoutineWeekdays{2, 3, 4, 5, 6}));
  create(kBob, 2, "Other");
  create(kAda, 3, "Second");
  auto summaries = book.summaries_for_agent(kAda);
  ASSERT_TRUE(summaries.has_value());
  // Bob's routine sits between the two in the book; it is left out and the other two keep their
  // order.
  ASSERT_EQ(summaries->size(), 2u);
  EXPECT_EQ((*summaries)[0].name, "First");
  EXPECT_EQ((*summaries)[0].cadence, "weekdays at 9:00");
  EXPECT_EQ((*summaries)[1].cadence, "every hour");
}

TEST_F(RoutineBookTest, AFailedCreateLeavesTheBookAlone) {
  create(kAda, 1, "Digest");
  const RoutineBook before = book;
  // A clock cadence cannot be placed in time without a zone. Creation gets as far as computing the
  // first run, after the name and limits have passed, and must still leave the book alone.
  const auto no_zone = ZonedRoutineCalendar::without_zone();
  auto refused = book.create_for_agent(kAda, id_of(2), RoutineAuthor::Builder,
                                       draft("Clock", *RoutineCadence::clock(9, 0, std::nullopt)), clock, no_zone);
  EXPECT_EQ(error_of(refused), RoutineError::CalendarUnavailable);
  // Reuses id 2, which is still free after the refusal above, and uses the working calendar, so
  // the one-second interval is what fails.
  EXPECT_EQ(error_of(book.create_for_agent(kAda, id_of(2), RoutineAuthor::Builder,
                                           draft("Bad", RoutineCadence::interval(1)), clock, calendar)),
            RoutineError::ScheduleTooTight);
  EXPECT_EQ(book, before);
}

TEST(RoutineImport, ImportedRecordsBecomeRoutines) {
  ImportedRoutineRecord record{.id = id_of(1),
                               .agent_id = kAda,
                               .name = "Digest",
                               .prompt = "Do it",
                               .author = RoutineAuthor::Agent,
                               .interval_seconds = std::nullopt,
                               .hour = 9,
                               .minute = 30,
                               .weekdays = {6, 2, 2},
                               .enabled = true,
                               .pause_on_import = true,
                               .created_at_unix_ms = 100,
                               .next_run_at_unix_ms = 200,
                               .last_run_at_unix_ms = 150};
  auto routine = routine_from_imported_record(record);
  ASSERT_TRUE(routine.has_value()) << message(routine.error());
  // The weekdays {6, 2, 2} come out sorted and without the duplicate.
  EXPECT_EQ(routine->cadence, *RoutineCadence::clock(9, 30, RoutineWeekdays{2, 6}));
  // The record itself is enabled; the request to pause on import overrides that.
  EXPECT_FALSE(routine->enabled);
  EXPECT_FALSE(routine->workspace_id.has_value());
  EXPECT_EQ(routine->last_run_at_unix_ms, 150);

  record.weekdays.clear();
  record.pause_on_import = false;
  EXPECT_EQ(routine_from_imported_record(record)->cadence, *RoutineCadence::clock(9, 30, std::nullopt));
  EXPECT_TRUE(routine_from_imported_record(record)->enabled);
  // The hour and minute are still set, but the interval wins. Ten minutes is too short, whereas
  // the 900 seconds used in other tests are accepted.
  record.interval_seconds = 600;
  EXPECT_EQ(error_of(routine_from_imported_record(record)), RoutineError::ScheduleTooTight);
}

TEST(WriteRoutineBook, GoldenBytes) {
  // An empty book still writes both keys, with an empty array.
  EXPECT_EQ(*write_routine_book(RoutineBook{}), R"({"schemaVersion":1,"routines":[]})");

  Routine first;
  first.id = *core::Uuid::parse("10000000-0000-4000-8000-000000000001");
  first.agent_id = kAda;
  first.name = "Digest";
  first.prompt = "Sum up \"today\".";
  first.cadence = RoutineCadence::interval(3'600);
  first.created_at_unix_ms = kStart;
  first.next_run_at_unix_ms = kStart + 3'600'000;
  // Copies the Agent and the creation time, so only the id puts `second` after `first`. The name
  // must then differ, as one Agent cannot have it twice.
  Routine second = first;
  second.id = *core::Uuid::parse("10000000-0000-4000-8000-000000000002");
  second.name = "Café";
  // With the remaining fields set below, the two routines cover both cadence kinds and show the
  // optional fields both as null and with a value.
  second.cadence = *RoutineCadence::clock(9, 5, RoutineWeekdays{2, 6});
  second.enabled = false;
  second.author = RoutineAuthor::Agent;
  second.workspace_id = kBob;
  second.last_run_at_unix_ms = kStart;
  second.last_run_thread_id = kThread;
  second.last_error = "It broke.";
  // Passed in reverse, so the expected text also depends on the sorting.
  auto book = RoutineBook::from_routines(1, {second, first});
  ASSERT_TRUE(book.has_value());

  // Key order, compact form, floats kept as floats, text escaped once.
  const std::string expected =
      R"({"schemaVersion":1,"routines":[)"
      R"({"id":"10000000-0000-4000-8000-000000000001","agentId":"aaaaaaaa-0000-4000-8000-000000000001",)"
      R"("name":"Digest","prompt":"Sum up \"today\".","cadence":{"kind":"interval","seconds":3600.0},)"
      R"("enabled":true,"author":"builder","workspaceId":null,"createdAtUnixMs":1700000000000,)"
      R"("nextRunAtUnixMs":1700003600000,"lastRunAtUnixMs":null,"lastRunThreadId":null,"lastError":null},)"
      R"({"id":"10000000-0000-4000-8000-000000000002","agentId":"aaaaaaaa-0000-4000-8000-000000000001",)"
      "\"name\":\"Caf\xC3\xA9\","
      R"("prompt":"Sum up \"today\".","cadence":{"kind":"clock","hour":9,"minute":5,"weekdays":[2,6]},)"
      R"("enabled":false,"author":"agent","workspaceId":"bbbbbbbb-0000-4000-8000-000000000002",)"
      R"("createdAtUnixMs":1700000000000,"nextRunAtUnixMs":1700003600000,"lastRunAtUnixMs":1700000000000,)"
      R"("lastRunThreadId":"cccccccc-0000-4000-8000-000000000003","lastError":"It broke."}]})";
  auto written = write_routine_book(*book);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, expected);
  // The same book, built again, writes the same bytes.
  EXPECT_EQ(*write_routine_book(*RoutineBook::from_routines(1, {first, second})), expected);
}

}  // namespace
}  // namespace vz::domain
