/*
 * Runs the repository's blocking and asynchronous forms against real files in a temporary folder
 * and compares each answer with what is on disk. Most tests follow one path: write a document by
 * hand, let a load take the ownership and close the runs left active, make a change, then check
 * the returned list, the bytes of both documents and sometimes their inodes. The load has to come
 * first, because inserts, saves and stops are refused until one has taken the ownership. Time
 * comes from a manual clock that the repositories share with the expected time stamps. Other
 * holders of the locks are played by helper objects or by a second descriptor on the same lock
 * file.
 */
#include "tasks/execution/task_execution_repository.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/timestamp.hpp"
#include "libs/tickets/lock_holder_test_support.hpp"
#include "tasks/execution/task_execution_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/session_with_tool.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::tasks::execution {
namespace {

namespace fs = std::filesystem;
using testing::attempt_of;
using tickets::Error;
using tickets::Result;

// Lets a test compare an expected error in one line. An unexpected success is recorded as a test
// failure first, so the `NotFound` answered in its place cannot make a test that expects
// `NotFound` pass.
template <typename T>
Error failure(const Result<T>& result) {
  EXPECT_FALSE(result.has_value()) << "expected a failure";
  return result.has_value() ? Error::NotFound : result.error();
}

using tickets::testing::OtherOwner;

// Member order matters here: `folder_` is built from `temp_`, so `temp_` must be declared before
// it. Destruction runs in reverse, and a repository local to a test body is gone before the pool
// and the clock it points to.
class TaskExecutionRepositoryTest : public ::testing::Test {
 protected:
  // Each call makes an independent repository with its own mutex, ownership and kept runs, unlike
  // a copy, which shares them. The 50 ms lock deadline is measured on `clock_`, which moves only
  // when a test advances it, so a test that waits for a busy writer lock needs a repository on the
  // system clock.
  TaskExecutionRepository repository() {
    return TaskExecutionRepository(folder_, pool_, {.clock = &clock_, .lock_timeout = std::chrono::milliseconds(50)});
  }

  fs::path file(std::string_view name) const { return folder_ / name; }
  std::string bytes_of(std::string_view name) const { return vz::testing::read_file(file(name)); }
  // `symlink_status` does not follow links, so even a dangling link under this name counts as
  // present.
  bool exists(std::string_view name) const { return fs::exists(fs::symlink_status(file(name))); }
  // Tells an untouched file from one replaced by equal bytes: a change puts a new file in place,
  // which has another inode although its content may be the same.
  ino_t inode_of(std::string_view name) const {
    struct stat info {};
    EXPECT_EQ(::lstat(file(name).c_str(), &info), 0) << name;
    return info.st_ino;
  }

  // Stands in for an earlier process or a hand edit. The modes are set explicitly so that the
  // umask has no say in them, and the temporary stream is closed at the end of its statement, so
  // the bytes are in the file before the repository reads it.
  void write(std::string_view name, std::string_view bytes) {
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(file(name).c_str(), 0600);
  }

  // Builds the exact bytes the repository writes: schema version first, runs in order, no spaces
  // between them. Two runs A and B give `{"schemaVersion":1,"runs":[A,B]}`. The byte comparisons
  // in the tests rest on this form.
  static std::string document_of(const Runs& runs) {
    std::string text = R"({"schemaVersion":1,"runs":[)";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) text += ',';
      text += to_text(runs[i]);
    }
    return text + "]}";
  }

  // The stamp the repository gives a change made at this moment, since both read `clock_`.
  std::string now() const { return core::format_timestamp(clock_.now_unix_ms()); }

  vz::testing::TempDir temp_;
  fs::path folder_ = temp_ / "Tickets";
  // Unix milliseconds, 2024-05-01T09:30:00Z; the time stands still until a test advances it.
  core::ManualClock clock_{1'714'555'800'000};
  core::BlockingPool pool_{2};
};

TEST_F(TaskExecutionRepositoryTest, AFirstLoadWithoutAFileIsEmptyAndWritesNothing) {
  // The temporary repository ends with this statement and gives up its ownership. The answer stays
  // valid because it holds its own share of the list.
  auto runs = repository().load_blocking();
  ASSERT_TRUE(runs.has_value());
  EXPECT_TRUE(runs->empty());
  EXPECT_FALSE(exists(kExecutionsFile));
  EXPECT_FALSE(exists(kPreviousExecutionsFile));
  // Taking the ownership creates the lock file even when there is no document to read.
  EXPECT_TRUE(exists("execution-owner.lock"));
}

TEST_F(TaskExecutionRepositoryTest, TheFirstOwningLoadClosesTheRunsAnEarlierProcessLeftActive) {
  TaskExecution running = attempt_of(1, TaskRunState::Running);
  // A revision other than the initial one, so that both a raise and a reset would show after the
  // closing.
  running.revision = 5;
  TaskExecution waiting = attempt_of(2, TaskRunState::WaitingForInput);
  TaskExecution done = attempt_of(3, TaskRunState::Succeeded);
  done.summary = "Finished.";
  // Written by another build: other spacing, no schema version.
  const std::string old = "{ \"runs\": [" + to_text(running) + ",\n" + to_text(waiting) + ",\n" + to_text(done) + "] }";
  write(kExecutionsFile, old);
  // Moves the clock on from the fixture's start, so the `updated_at` checked below has to be the
  // time of the closing.
  clock_.advance(std::chrono::hours(1));

  auto repo = repository();
  auto runs = repo.load_blocking();
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 3u);
  for (std::size_t i : {0u, 1u}) {
    const TaskExecution& closed = (*runs)[i];
    EXPECT_EQ(closed.state, TaskRunState::Interrupted);
    EXPECT_EQ(closed.summary, kInterruptedSummary);
    EXPECT_TRUE(closed.projection_pending);
    EXPECT_EQ(closed.updated_at, now());
  }
  EXPECT_EQ((*runs)[0].revision, 5u) << "closing does not raise the revision";
  EXPECT_EQ((*runs)[2], done);
  // The odd spacing survives because the old file itself becomes the previous copy; its runs are
  // not encoded again.
  EXPECT_EQ(bytes_of(kPreviousExecutionsFile), old);
  EXPECT_EQ(bytes_of(kExecutionsFile), document_of(*runs));

  // Later loads of the process change nothing and write nothing.
  const ino_t written = inode_of(kExecutionsFile);
  // With the clock moved again, a load that closed or stamped the runs a second time would no
  // longer equal the first answer.
  clock_.advance(std::chrono::hours(1));
  auto again = repo.load_blocking();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *runs);
  EXPECT_EQ(inode_of(kExecutionsFile), written);
  EXPECT_EQ(bytes_of(kPreviousExecutionsFile), old);
}

// The load accepts the missing version and leaves the file alone, since there is no run to close.
// That is why the previous copy still holds the original bytes after the insert, while the new
// document has the version and has lost the unknown `note` member.
TEST_F(TaskExecutionRepositoryTest, ADocumentWithoutSchemaVersionIsWrittenWithItFirst) {
  write(kExecutionsFile, R"({"runs":[],"note":"dropped"})");
  auto repo = repository();
  ASSERT_TRUE(repo.load_blocking().has_value());
  TaskExecution run = attempt_of(1);
  ASSERT_TRUE(repo.insert_blocking(run).has_value());
  EXPECT_EQ(bytes_of(kExecutionsFile), document_of({run}));
  EXPECT_EQ(bytes_of(kPreviousExecutionsFile), R"({"runs":[],"note":"dropped"})");
}

TEST_F(TaskExecutionRepositoryTest, DamagedOrNewerDocumentsAreRefusedAndLeftAsTheyAre) {
  const TaskExecution one = attempt_of(1);
  TaskExecution same_receipt = attempt_of(2);
  same_receipt.receipt = one.receipt;
  TaskExecution same_id = attempt_of(3);
  same_id.id = one.id;
  std::string running_capital = to_text(attempt_of(4, TaskRunState::Running));
  // Replaces the 9 characters of `"running"`, quotes included, so that only the case of one letter
  // differs from a valid state.
  running_capital.replace(running_capital.find("\"running\""), 9, "\"Running\"");
  std::string repeated = to_text(one);
  // Inserts before the closing brace, which makes the second `title` the last member of an
  // otherwise valid run.
  repeated.insert(repeated.size() - 1, R"(,"title":"again")");
  std::string negative = to_text(one);
  // The 11 characters are `"attempt":1`; the value becomes -1 and the rest of the run stays valid.
  negative.replace(negative.find("\"attempt\":1"), 11, "\"attempt\":-1");
  std::string no_receipt = to_text(one);
  // Replaces just the opening quote, turning the name into `"xreceipt"`, so the required member is
  // missing and an unknown one stands in its place.
  no_receipt.replace(no_receipt.find("\"receipt\""), 1, "\"x");
  const std::string valid = document_of({one});

  struct Case {
    const char* what;
    std::string bytes;
    Error error;
  };
  // The second case puts the version after runs of an unknown shape: the version decides the
  // error, so the runs must not be judged first. A missing version is accepted elsewhere, but a
  // null or textual one counts as damage. The last case is 32 * 1024 * 1024 + 1 = 33,554,433
  // bytes, one past the limit, and is refused for its size, not as damage.
  const std::vector<Case> cases = {
      {"a newer schema", R"({"schemaVersion":2,"runs":[]})", Error::UnsupportedSchema},
      {"a newer schema's runs, unread", R"({"runs":[{"shape":"new"}],"schemaVersion":2})", Error::UnsupportedSchema},
      {"a null schema version", R"({"schemaVersion":null,"runs":[]})", Error::RecoveryRequired},
      {"a truncated file", valid.substr(0, valid.size() / 2), Error::RecoveryRequired},
      {"two runs with one receipt", document_of({one, same_receipt}), Error::RecoveryRequired},
      {"two runs with one id", document_of({one, same_id}), Error::RecoveryRequired},
      {"a state written with a capital", R"({"runs":[)" + running_capital + "]}", Error::RecoveryRequired},
      {"a repeated member", R"({"runs":[)" + repeated + "]}", Error::RecoveryRequired},
      {"a negative attempt", R"({"runs":[)" + negative + "]}", Error::RecoveryRequired},
      {"a missing receipt", R"({"runs":[)" + no_receipt + "]}", Error::RecoveryRequired},
      {"runs that are no list", R"({"runs":{}})", Error::RecoveryRequired},
      {"a schema version as text", R"({"schemaVersion":"1","runs":[]})", Error::RecoveryRequired},
      {"not an object", "[]", Error::RecoveryRequired},
      {"a file past 32 MiB", std::string(33'554'433, ' '), Error::CapacityExceeded},
  };
  for (const Case& c : cases) {
    write(kExecutionsFile, c.bytes);
    fs::remove(file(kPreviousExecutionsFile));
    auto repo = repository();
    // This load takes the ownership before it fails on the document. Without it the three calls
    // below would stop at `PersistenceUnavailable` and never reach the document's own error.
    EXPECT_EQ(failure(repo.load_blocking()), c.error) << c.what;
    EXPECT_EQ(failure(repo.insert_blocking(attempt_of(9))), c.error) << c.what;
    EXPECT_EQ(failure(repo.save_blocking(one)), c.error) << c.what;
    EXPECT_EQ(failure(repo.request_stop_blocking(one.id, "stop")), c.error) << c.what;
    EXPECT_EQ(bytes_of(kExecutionsFile), c.bytes) << c.what;
    EXPECT_FALSE(exists(kPreviousExecutionsFile)) << c.what;
  }
}

TEST_F(TaskExecutionRepositoryTest, RunsLeftActiveAreClosedByTheFirstLoadThatSucceeds) {
  const TaskExecution running = attempt_of(1, TaskRunState::Running);
  // An unfinished object: the load takes the ownership, then fails with `RecoveryRequired` before
  // it can close anything.
  write(kExecutionsFile, "{");
  // The writer lock's deadline passes on the system clock.
  TaskExecutionRepository repo(folder_, pool_, {.lock_timeout = std::chrono::milliseconds(50)});
  EXPECT_EQ(failure(repo.load_blocking()), Error::RecoveryRequired);

  // The writer lock held by someone else: the ownership stays taken.
  write(kExecutionsFile, document_of({running}));
  {
    // `flock` locks belong to the open file description, so a second descriptor in the same
    // process conflicts with the repository just as another process would. Leaving the block
    // closes it and frees the lock.
    core::UniqueFd writer(::open(file("writer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(failure(repo.load_blocking()), Error::StoreBusy);
  }
  // Neither failed load used up the closing, so the first one that reads the document still does
  // it.
  auto runs = repo.load_blocking();
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].state, TaskRunState::Interrupted);
  EXPECT_EQ((*runs)[0].summary, kInterruptedSummary);

  // Once closed, the runs of this process stay as they are.
  ASSERT_TRUE(repo.insert_blocking(attempt_of(2, TaskRunState::Running)).has_value());
  // The closing happens once per ownership. If each load repeated it, this process's own running
  // attempt would be interrupted here.
  auto later = repo.load_blocking();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->back().state, TaskRunState::Running);
}

// An earlier process died with its engine's tool still at work in the
// worktree (its sweeper killed too): closing the run ends that session, and
// only while the record still names it on this boot.
TEST_F(TaskExecutionRepositoryTest, ClosingALeftRunEndsItsEnginesSessionWhileTheRecordStillNamesIt) {
  // Each case gets a folder and an engine of its own. `repository()` reads `folder_` when called,
  // so pointing it at the new directory is enough.
  for (const vz::testing::SessionRecordCase& test : vz::testing::kRecordCases) {
    SCOPED_TRACE(test.name);
    vz::testing::TempDir temp;
    folder_ = temp / "Tickets";
    vz::testing::SessionWithTool engine;
    ASSERT_GT(engine.tool, 0);
    TaskExecution running = attempt_of(1, TaskRunState::Running);
    running.engine_session = test.of(engine);
    // Checks the case itself: a record is stored in the run except where the case is meant to have
    // none.
    ASSERT_EQ(running.engine_session.has_value(), test.record != vz::testing::SessionRecordCase::Record::Absent);
    write(kExecutionsFile, document_of({running}));

    auto runs = repository().load_blocking();
    ASSERT_TRUE(runs.has_value());
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].state, TaskRunState::Interrupted);
    EXPECT_FALSE((*runs)[0].engine_session.has_value()) << "a closed run keeps no session to end";
    EXPECT_EQ(bytes_of(kExecutionsFile), document_of(*runs));
    // Whether the session must have ended differs by case. The run is closed and its record
    // dropped in all of them, even where the session is to be left alone.
    EXPECT_TRUE(engine.ended_as(test.ended));
  }
}

TEST_F(TaskExecutionRepositoryTest, AnInsertBeforeTheClosingLoadDoesNotCountTheEarlierProcessesRuns) {
  const TaskExecution left = attempt_of(1, TaskRunState::Running);
  write(kExecutionsFile, "{");
  auto repo = repository();
  EXPECT_EQ(failure(repo.load_blocking()), Error::RecoveryRequired);
  write(kExecutionsFile, document_of({left}));  // mended by hand
  TaskExecution retry = attempt_of(1, TaskRunState::Running);
  // Puts both attempts on one task, so the insert would answer `StoreBusy` if the earlier attempt
  // still counted as active.
  retry.task_uuid = left.task_uuid;
  // No load has succeeded yet, but the failed one took the ownership, so this insert is the first
  // operation to read the document and does the closing itself before it checks for active
  // attempts.
  auto inserted = repo.insert_blocking(retry);
  ASSERT_TRUE(inserted.has_value()) << "the task's earlier attempt is closed first";
  EXPECT_EQ(inserted->front().state, TaskRunState::Interrupted);
  auto loaded = repo.load_blocking();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->back().state, TaskRunState::Running) << "the new attempt is not closed";
}

TEST_F(TaskExecutionRepositoryTest, OneProcessOwnsTheFilesAtATime) {
  {
    OtherOwner other(folder_);
    ASSERT_EQ(other.answer(), "owned");
    auto repo = repository();
    EXPECT_EQ(failure(repo.load_blocking()), Error::StoreBusy);
    // The error differs from the load's: an insert does not try to take the ownership, it only
    // finds that this repository has none.
    EXPECT_EQ(failure(repo.insert_blocking(attempt_of(1))), Error::PersistenceUnavailable);
    EXPECT_FALSE(exists(kExecutionsFile));
    other.end();
    // A refused attempt at the ownership is not remembered; the same repository succeeds once the
    // other owner has ended.
    ASSERT_TRUE(repo.load_blocking().has_value());
    ASSERT_TRUE(repo.insert_blocking(attempt_of(1)).has_value());
    EXPECT_EQ(OtherOwner(folder_).answer(), "busy");
  }
  // The ownership ends with the last copy of the repository.
  EXPECT_EQ(OtherOwner(folder_).answer(), "owned");
}

TEST_F(TaskExecutionRepositoryTest, NothingButALoadTakesTheOwnership) {
  auto repo = repository();
  EXPECT_EQ(failure(repo.insert_blocking(attempt_of(1))), Error::PersistenceUnavailable);
  EXPECT_EQ(failure(repo.save_blocking(attempt_of(1))), Error::PersistenceUnavailable);
  EXPECT_EQ(failure(repo.request_stop_blocking(core::Uuid::v4(), "stop")), Error::PersistenceUnavailable);
  // The refused operations left no lock behind, so another owner can still take the files.
  EXPECT_EQ(OtherOwner(folder_).answer(), "owned");
}

// A lock held on a file that is no longer at the path keeps nobody out, because another process
// would lock the new file there. Each operation therefore compares the path with the held file
// again, and a load does not quietly take the new one.
TEST_F(TaskExecutionRepositoryTest, AReplacedOrLinkedOwnerLockEndsEveryOperation) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"renamed away and made anew",
       [&] {
         fs::rename(file("execution-owner.lock"), file("moved.lock"));
         write("execution-owner.lock", "");
       }},
      {"given a second link", [&] { fs::create_hard_link(file("execution-owner.lock"), file("second.lock")); }},
      {"removed", [&] { fs::remove(file("execution-owner.lock")); }},
  };
  for (const auto& [what, change] : cases) {
    // Begins without a folder, so each case's lock file is new and carries nothing over from the
    // case before. The previous repository ended with its iteration.
    fs::remove_all(folder_);
    auto repo = repository();
    ASSERT_TRUE(repo.load_blocking().has_value()) << what;
    change();
    EXPECT_EQ(failure(repo.load_blocking()), Error::PersistenceUnavailable) << what;
    EXPECT_EQ(failure(repo.insert_blocking(attempt_of(1))), Error::PersistenceUnavailable) << what;
    EXPECT_FALSE(exists(kExecutionsFile)) << what;
  }
}

TEST_F(TaskExecutionRepositoryTest, InsertAppendsAndARepeatedRequestWritesNothing) {
  auto repo = repository();
  ASSERT_TRUE(repo.load_blocking().has_value());
  const TaskExecution first = attempt_of(1);
  const TaskExecution second = attempt_of(2);
  ASSERT_TRUE(repo.insert_blocking(first).has_value());
  auto runs = repo.insert_blocking(second);
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(*runs, (Runs{first, second}));
  EXPECT_EQ(bytes_of(kPreviousExecutionsFile), document_of({first}));

  const std::string stored = bytes_of(kExecutionsFile);
  const std::string previous = bytes_of(kPreviousExecutionsFile);
  // Bytes alone would not show a rewrite with equal content; the inodes do.
  const ino_t stored_inode = inode_of(kExecutionsFile);
  const ino_t previous_inode = inode_of(kPreviousExecutionsFile);
  TaskExecution repeat = second;
  repeat.id = core::Uuid::v4();  // the coordinator makes a new record for the repeat
  repeat.title = "Another title";
  // The repeat is recognised by its receipt. The answer is the stored list, so the new id and
  // title of the repeat appear nowhere in it.
  auto replayed = repo.insert_blocking(repeat);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_EQ(*replayed, (Runs{first, second}));
  EXPECT_EQ(bytes_of(kExecutionsFile), stored);
  EXPECT_EQ(bytes_of(kPreviousExecutionsFile), previous) << "the one-step backup survives a replay";
  EXPECT_EQ(inode_of(kExecutionsFile), stored_inode);
  EXPECT_EQ(inode_of(kPreviousExecutionsFile), previous_inode);

  // Each entry changes one field that a repeat must match. The title is not among them, as the
  // accepted repeat above shows.
  const std::vector<std::pair<const char*, std::function<void(TaskExecution&)>>> conflicts = {
      {"another request", [](TaskExecution& r) { r.request += " and more"; }},
      {"another task", [](TaskExecution& r) { r.task_uuid = "other"; }},
      {"another workspace", [](TaskExecution& r) { r.source_workspace = "other"; }},
      {"another Agent", [](TaskExecution& r) { r.agent_id = core::Uuid::v4(); }},
      {"a reviewer", [](TaskExecution& r) { r.reviewer_id = core::Uuid::v4(); }},
      {"a new project", [](TaskExecution& r) { r.new_project = true; }},
  };
  for (const auto& [what, change] : conflicts) {
    TaskExecution conflicting = repeat;
    change(conflicting);
    EXPECT_EQ(failure(repo.insert_blocking(conflicting)), Error::IdempotencyConflict) << what;
  }
  EXPECT_EQ(inode_of(kExecutionsFile), stored_inode);
}

TEST_F(TaskExecutionRepositoryTest, InsertLimits) {
  auto repo = repository();
  ASSERT_TRUE(repo.load_blocking().has_value());
  // An attempt waiting for input counts as active, both for its task and towards the limit of
  // four.
  const TaskExecution waiting = attempt_of(1, TaskRunState::WaitingForInput);
  ASSERT_TRUE(repo.insert_blocking(waiting).has_value());
  TaskExecution same_task = attempt_of(1);
  same_task.task_uuid = waiting.task_uuid;
  EXPECT_EQ(failure(repo.insert_blocking(same_task)), Error::StoreBusy);
  TaskExecution same_id = attempt_of(6);
  same_id.id = waiting.id;
  EXPECT_EQ(failure(repo.insert_blocking(same_id)), Error::IdempotencyConflict)
      << "a second run of one id would leave a document that no operation reads";
  // With the waiting attempt these make four active ones, so task 5 is the fifth and is refused.
  for (std::uint64_t task = 2; task <= 4; ++task) ASSERT_TRUE(repo.insert_blocking(attempt_of(task)).has_value());
  EXPECT_EQ(failure(repo.insert_blocking(attempt_of(5))), Error::CapacityExceeded);
  EXPECT_EQ(repo.load_blocking()->size(), 4u);
}

TEST_F(TaskExecutionRepositoryTest, AtMostTenThousandRunsAreStored) {
  Runs stored;
  // Stops at 9,999 runs, so the next insert is the last that fits. The stored runs are finished
  // and at most two active ones are tried, which keeps the limit of four active attempts out of
  // the result.
  for (std::uint64_t task = 1; task < kStoredRunLimit; ++task) {
    TaskExecution run = attempt_of(task, TaskRunState::Succeeded);
    // Keeps the document small: 10,000 runs under the 32 MiB file limit leave about 3,355 bytes
    // for each.
    run.request.clear();
    stored.push_back(std::move(run));
  }
  write(kExecutionsFile, document_of(stored));
  auto repo = repository();
  ASSERT_TRUE(repo.load_blocking().has_value());
  auto full = repo.insert_blocking(attempt_of(10'000));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->size(), kStoredRunLimit);
  EXPECT_EQ(failure(repo.insert_blocking(attempt_of(10'001))), Error::CapacityExceeded);
}

TEST_F(TaskExecutionRepositoryTest, SaveIsACompareAndSwapOnTheRevision) {
  TaskExecution run = attempt_of(1, TaskRunState::Running);
  run.revision = 3;
  write(kExecutionsFile, document_of({run, attempt_of(2, TaskRunState::Succeeded)}));
  auto repo = repository();
  ASSERT_TRUE(repo.load_blocking().has_value());  // closes it at revision 3
  auto loaded = repo.load_blocking();
  TaskExecution changed = loaded->front();
  changed.summary = "Reviewing.";
  changed.updated_at = "2024-06-01T00:00:00.000Z";
  auto saved = repo.save_blocking(changed);
  ASSERT_TRUE(saved.has_value());
  // The caller read revision 3, the stored one was 3, and the save makes it 4. The caller's
  // `updated_at` is kept as given rather than stamped from the clock.
  EXPECT_EQ(saved->front().revision, 4u);
  EXPECT_EQ(saved->front().summary, "Reviewing.");
  EXPECT_EQ(saved->front().updated_at, "2024-06-01T00:00:00.000Z");
  EXPECT_EQ(saved->size(), 2u);
  // `changed` still carries revision 3 while the store is now at 4.
  EXPECT_EQ(failure(repo.save_blocking(changed)), Error::RevisionConflict);
  EXPECT_EQ(failure(repo.save_blocking(attempt_of(9))), Error::NotFound);
  // Copied from the saved answer, so its revision 4 is current and the refusal can only come from
  // the receipt, which belongs to the other run.
  TaskExecution taking_receipt = saved->front();
  taking_receipt.receipt = saved->back().receipt;
  EXPECT_EQ(failure(repo.save_blocking(taking_receipt)), Error::IdempotencyConflict);
  EXPECT_EQ(repo.load_blocking()->front().revision, 4u);
}

TEST_F(TaskExecutionRepositoryTest, StopRequestsAreRecordedOnce) {
  const TaskExecution running = attempt_of(1, TaskRunState::Preparing);
  const TaskExecution done = attempt_of(2, TaskRunState::Succeeded);
  auto repo = repository();
  ASSERT_TRUE(repo.load_blocking().has_value());
  ASSERT_TRUE(repo.insert_blocking(running).has_value());
  ASSERT_TRUE(repo.insert_blocking(done).has_value());
  // Separates the time of the stop from the time of the inserts, so the new `updated_at` is
  // visible.
  clock_.advance(std::chrono::minutes(5));

  auto stopped = repo.request_stop_blocking(running.id, "stop-1");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->front().state, TaskRunState::CancelRequested);
  // A stop changes the state and the time stamp but not the revision, so a caller that takes its
  // copy from this answer saves against revision 1.
  EXPECT_EQ(stopped->front().revision, 1u);
  EXPECT_EQ(stopped->front().stop_receipts, std::vector<std::string>{"stop-1"});
  EXPECT_EQ(stopped->front().updated_at, now());

  const std::string stored = bytes_of(kExecutionsFile);
  const std::string previous = bytes_of(kPreviousExecutionsFile);
  const ino_t previous_inode = inode_of(kPreviousExecutionsFile);
  auto repeated = repo.request_stop_blocking(running.id, "stop-1");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(*repeated, *stopped);
  EXPECT_EQ(bytes_of(kExecutionsFile), stored);
  EXPECT_EQ(bytes_of(kPreviousExecutionsFile), previous) << "the one-step backup survives a repeated stop";
  EXPECT_EQ(inode_of(kPreviousExecutionsFile), previous_inode);

  // A finished attempt accepts the request without an error, but neither its state nor its
  // revision moves.
  auto finished = repo.request_stop_blocking(done.id, "stop-2");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->back().state, TaskRunState::Succeeded);
  EXPECT_EQ(finished->back().revision, 1u);
  EXPECT_EQ(failure(repo.request_stop_blocking(core::Uuid::v4(), "stop-3")), Error::NotFound);
}

TEST_F(TaskExecutionRepositoryTest, AnAttemptTakesAtMost128StopReceipts) {
  TaskExecution run = attempt_of(1, TaskRunState::Cancelled);
  // Adds 127 receipts, `stop-1` to `stop-127`, which leaves room for exactly one more.
  for (int i = 1; i < 128; ++i) run.stop_receipts.push_back("stop-" + std::to_string(i));
  write(kExecutionsFile, document_of({run}));
  auto repo = repository();
  ASSERT_TRUE(repo.load_blocking().has_value());
  auto full = repo.request_stop_blocking(run.id, "stop-128");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->front().stop_receipts.size(), kStopReceiptLimit);
  EXPECT_EQ(failure(repo.request_stop_blocking(run.id, "stop-129")), Error::CapacityExceeded);
  // Known receipts are looked up before the limit is applied, so a full attempt can still answer a
  // repeated request.
  EXPECT_TRUE(repo.request_stop_blocking(run.id, "stop-7").has_value()) << "a known receipt is still answered";
}

TEST_F(TaskExecutionRepositoryTest, AFileChangedBehindTheRepositoryIsReadAgain) {
  auto repo = repository();
  ASSERT_TRUE(repo.load_blocking().has_value());
  const TaskExecution first = attempt_of(1, TaskRunState::Succeeded);
  ASSERT_TRUE(repo.insert_blocking(first).has_value());
  // Put back by hand, for example from the previous copy.
  TaskExecution edited = first;
  // Changes the length of the file, the simplest difference from the bytes the repository last
  // wrote.
  edited.summary = "Edited by hand.";
  write(kExecutionsFile, document_of({edited}));
  auto runs = repo.load_blocking();
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(*runs, Runs{edited});
  // Of the same length, with the difference in its last byte of text.
  TaskExecution reworded = edited;
  // Swaps the final full stop for an exclamation mark. The size stays equal, so a comparison by
  // length would wrongly reuse the kept runs.
  reworded.summary.back() = '!';
  write(kExecutionsFile, document_of({reworded}));
  EXPECT_EQ(*repo.load_blocking(), Runs{reworded});
  // A missing file means an empty list, even though the repository still has runs from its last
  // read.
  fs::remove(file(kExecutionsFile));
  EXPECT_TRUE(repo.load_blocking()->empty());
}

TEST_F(TaskExecutionRepositoryTest, AnAnswerStillHeldStaysAsItWasThroughLaterChanges) {
  TaskExecution running = attempt_of(1, TaskRunState::Running);
  write(kExecutionsFile, document_of({running}));
  auto repo = repository();
  const auto loaded = repo.load_blocking();  // closes the run left active
  ASSERT_TRUE(loaded.has_value());
  // A real copy of the runs. `loaded` only shares the list, so comparing it with another share
  // could not reveal a change made in place.
  const Runs closed = *loaded;
  // This answer and the ones below are held to the end of the test, so each following change finds
  // the list in use and has to copy it first.
  const auto inserted = repo.insert_blocking(attempt_of(2));
  ASSERT_TRUE(inserted.has_value());
  TaskExecution changed = (*inserted)[1];
  changed.summary = "Changed.";
  const auto saved = repo.save_blocking(changed);
  ASSERT_TRUE(saved.has_value());
  const auto stopped = repo.request_stop_blocking(changed.id, "stop-1");
  ASSERT_TRUE(stopped.has_value());

  EXPECT_EQ(*loaded, closed);
  EXPECT_EQ(inserted->size(), 2u);
  EXPECT_EQ((*inserted)[1].summary, "");
  // The saved answer keeps `Preparing` although the stop that followed moved the same attempt to
  // `CancelRequested`.
  EXPECT_EQ((*saved)[1].summary, "Changed.");
  EXPECT_EQ((*saved)[1].state, TaskRunState::Preparing);
  EXPECT_EQ((*stopped)[1].state, TaskRunState::CancelRequested);
  EXPECT_EQ(bytes_of(kExecutionsFile), document_of(*stopped));
  // The previous copy is one change behind: it holds the state after the save, not after the
  // insert.
  EXPECT_EQ(bytes_of(kPreviousExecutionsFile), document_of(*saved));
}

TEST_F(TaskExecutionRepositoryTest, TheOperationsRunOnTheBlockingPool) {
  auto repo = repository();
  boost::asio::io_context io;
  auto loaded = vz::testing::run_to_completion(io, repo.load());
  ASSERT_TRUE(loaded.has_value());
  const TaskExecution run = attempt_of(1);
  auto inserted = vz::testing::run_to_completion(io, repo.insert(run));
  ASSERT_TRUE(inserted.has_value());
  auto stopped = vz::testing::run_to_completion(io, repo.request_stop(run.id, "stop"));
  ASSERT_TRUE(stopped.has_value());
  // Taken from the answer after the stop, so the save writes `CancelRequested` back and raises the
  // revision from 1 to 2.
  TaskExecution changed = stopped->front();
  changed.summary = "Saved.";
  auto saved = vz::testing::run_to_completion(io, repo.save(changed));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->front().revision, 2u);
  EXPECT_EQ(saved->front().state, TaskRunState::CancelRequested);
}

// Removed files of `folder` that this process still holds open.
std::vector<std::string> removed_files_held_in(const fs::path& folder) {
  // The links under `/proc/self/fd` show resolved paths, so the folder is resolved too. The
  // closing slash keeps a sibling whose name merely begins the same from matching.
  const std::string prefix = fs::canonical(folder).string() + "/";
  std::vector<std::string> held;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between being listed and being read, for instance by the pool;
    // such an entry is skipped instead of throwing.
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    // Linux adds " (deleted)" to the target of a descriptor whose file no longer has a name.
    if (!error && target.starts_with(prefix) && target.ends_with(" (deleted)")) held.push_back(target);
  }
  return held;
}

TEST_F(TaskExecutionRepositoryTest, ThePreviousCopiesThatChangesReplaceAreLetGo) {
  auto repo = repository();
  ASSERT_TRUE(repo.load_blocking().has_value());
  // Failed attempts are not active, so the six inserts of this test stay clear of the limit of
  // four. The first copy is replaced at the third insert, as the first finds no document and the
  // second only creates a previous copy.
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(repo.insert_blocking(attempt_of(n, TaskRunState::Failed)).has_value());
  // Checked at once, because the blocking form closes the replaced copy before it returns.
  EXPECT_EQ(removed_files_held_in(folder_), std::vector<std::string>());

  boost::asio::io_context io;
  for (int n = 4; n <= 6; ++n)
    ASSERT_TRUE(vz::testing::run_to_completion(io, repo.insert(attempt_of(n, TaskRunState::Failed))).has_value());
  // The asynchronous form answers first and closes the copy on the pool afterwards, so the check
  // has to wait; the ten seconds are only an upper bound.
  EXPECT_TRUE(vz::testing::pump_until(
      io, [&] { return removed_files_held_in(folder_).empty(); }, std::chrono::seconds(10)))
      << removed_files_held_in(folder_).size() << " removed copies still open";
}

}  // namespace
}  // namespace vz::tasks::execution
