// Keep-alive on this desktop: the view over a real main database, the lane
// with a prevention of the test's own (to see what the lane asks of it, and
// to hold it stuck), and the status line.

#include "app/lifecycle/keep_alive.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/test_support/fake_app_handle.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/connection.hpp"
#include "platform/desktop/idle_sleep_prevention.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

// Counts what the lane asks; `acquire` waits while the gate is shut.
class RecordingPrevention final : public platform::IdleSleepPrevention {
 public:
  // Counts the call before waiting, so a test can learn that the lane is inside `acquire` while
  // the gate still holds it there. The wait gives up the mutex, so `open` and the counters stay
  // usable meanwhile. The answer is always false, a refusal, so each call the lane makes here also
  // gives one "keep_alive.lease_acquire_failed" line.
  bool acquire() override {
    std::unique_lock lock(mutex_);
    ++acquired;
    entered_.notify_all();
    opened_.wait(lock, [this] { return open_; });
    return false;
  }
  void release() override {
    std::lock_guard lock(mutex_);
    ++released;
  }
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  // The inner scope gives the mutex back before the notify, so the woken lane does not run
  // straight into a lock still held here.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Waits on the count and not on the signal alone, so it also returns when `acquire` was entered
  // before this call. The count never goes down: only the first `acquire` can be waited for this
  // way.
  void wait_for_acquire() {
    std::unique_lock lock(mutex_);
    entered_.wait(lock, [this] { return acquired > 0; });
  }
  int acquired_count() {
    std::lock_guard lock(mutex_);
    return acquired;
  }
  int released_count() {
    std::lock_guard lock(mutex_);
    return released;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable opened_;
  // Open from the start, so a test that never calls `shut` has a lane that never blocks.
  bool open_ = true;
  int acquired = 0;
  int released = 0;
};

// The threads of this process that carry the lane's name.
int lane_threads() {
  int named = 0;
  // Linux lists one directory per thread here, and its `comm` file holds the thread's name, at
  // most 15 characters. "vzen-keep-awake" is exactly 15 long; a longer name would not fit, and
  // this comparison would have to change with it.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    named += name == "vzen-keep-awake" ? 1 : 0;
  }
  return named;
}

// A joined thread can stay listed for a moment: the join returns once the
// thread has left its code, and the kernel forgets it a little later.
bool lane_gone() {
  return pty::testing::eventually([] { return lane_threads() == 0; });
}

// Waits for every message sent before it.
bool lane_barrier(KeepAliveService& service) {
  std::promise<void> reply;
  // The future has to be taken before the promise is moved into the message.
  std::future<void> answered = reply.get_future();
  // On an empty lease the promise is dropped with the message, so there is no answer to wait for.
  if (!service.lease().send(LaneMessage{LaneMessage::Barrier{std::move(reply)}})) return false;
  return answered.wait_for(10s) == std::future_status::ready;
}

// True says only that the message was queued. A test that wants to see its effect sends a barrier
// after it.
bool lane_hold(KeepAliveService& service, bool held) { return service.lease().send(LaneMessage{LaneMessage::Hold{held}}); }

class KeepAlive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", pool_);
    ASSERT_TRUE(database.has_value());
    persistence_.emplace(std::move(*database));
  }
  // Writes the preference row directly, so a test can store what the service should refuse.
  // `version` goes into the row's own column and is separate from the "schemaVersion" inside
  // `text`. The key is the same each time, so a later call takes the place of an earlier row.
  void put(std::int64_t version, std::string text) {
    auto writing = persistence_->write([version, text](persistence::Connection& writer) -> persistence::DbResult<void> {
      auto statement = writer.prepare(
          "INSERT OR REPLACE INTO documents(key, schema_version, document_json, updated_at_unix_ms) "
          "VALUES('keep-alive-preference', ?1, ?2, 1)");
      if (!statement) return std::unexpected(std::move(statement.error()));
      if (auto bound = statement->bind(1, version); !bound) return bound;
      if (auto bound = statement->bind(2, text); !bound) return bound;
      return statement->run();
    });
    ASSERT_TRUE(vz::testing::run_to_completion(io_, std::move(writing)).has_value());
  }
  std::expected<KeepAliveView, domain::AppError> status(std::shared_ptr<KeepAliveService> service) {
    return vz::testing::run_to_completion(io_, keep_alive_status_body(std::move(service)));
  }

  // Members go in reverse order: the database handle first, then the loop and the pool, and the
  // directory with the file last.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<persistence::PersistenceService> persistence_;
};

TEST_F(KeepAlive, TheViewIsUnsupportedAndShowsTheStoredChoice) {
  auto service = KeepAliveService::create(*persistence_);
  const KeepAliveView fresh{.schema_version = 1, .supported = false, .enabled = false, .read_only = false};
  EXPECT_EQ(status(service), fresh) << "a fresh profile";
  struct Case {
    std::string name;
    std::int64_t version;
    std::string text;
    KeepAliveView view;
  };
  // `enabled` is false although the stored texts below say true: a preference that is read-only
  // does not show its choice.
  const KeepAliveView read_only{.schema_version = 1, .enabled = false, .read_only = true};
  // Each read-only case differs from the first in one respect. In the last, the JSON text is 34
  // bytes and 991 spaces follow, 1,025 in all; trailing spaces leave the JSON valid, so its length
  // alone makes it read-only.
  const std::vector<Case> cases = {
      {"enabled", 1, R"({"schemaVersion":1,"enabled":true})", {.schema_version = 1, .enabled = true}},
      {"schema 2", 1, R"({"schemaVersion":2,"enabled":true})", read_only},
      {"a row of version 2", 2, R"({"schemaVersion":1,"enabled":true})", read_only},
      {"1,025 bytes", 1, R"({"schemaVersion":1,"enabled":true})" + std::string(1025 - 34, ' '), read_only},
  };
  // One service answers all the cases, which shows that the view reads the row anew each time.
  for (const Case& c : cases) {
    put(c.version, c.text);
    EXPECT_EQ(status(service), c.view) << c.name;
  }
  // Compares the whole text, so the names and the order of the keys are fixed too.
  EXPECT_EQ(describe(std::type_identity<KeepAliveView>{}).write(fresh)->dump(),
            R"({"schemaVersion":1,"supported":false,"enabled":false,"readOnly":false})");
}

TEST_F(KeepAlive, ADatabaseFailureIsTheViewsError) {
  auto service = KeepAliveService::create(*persistence_);
  // With the table gone under its name, the read itself fails. That must come out as an error and
  // not as the view of a fresh profile, where merely the row is absent.
  auto renaming = persistence_->write(
      [](persistence::Connection& writer) { return writer.execute("ALTER TABLE documents RENAME TO kept_aside"); });
  ASSERT_TRUE(vz::testing::run_to_completion(io_, std::move(renaming)).has_value());
  auto answer = status(service);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), domain::AppErrorKind::Database);
}

TEST_F(KeepAlive, TheLaneHoldsOncePerChangeAndAnswersBarriersInOrder) {
  auto prevention = std::make_shared<RecordingPrevention>();
  testing::LogCapture log;
  auto service = KeepAliveService::create(*persistence_, {.prevention = prevention, .start_lane = {}});
  // Traced: true acquires (1), true changes nothing, false releases (1), false changes nothing,
  // true acquires (2). The refused lease still counts as held; otherwise the second true would ask
  // again and make it 3.
  for (bool held : {true, true, false, false, true}) ASSERT_TRUE(lane_hold(*service, held));
  // The counts are read only after the barrier, when the lane has handled all five messages.
  ASSERT_TRUE(lane_barrier(*service));
  EXPECT_EQ(lane_threads(), 1);
  EXPECT_EQ(prevention->acquired_count(), 2) << "released to held twice";
  EXPECT_EQ(prevention->released_count(), 1) << "held to released once";
  EXPECT_EQ(log.count("event=keep_alive.lease_acquire_failed"), 2u);
  service->shutdown();
  // Its wait is bounded; under load the release may come just after it.
  EXPECT_TRUE(pty::testing::eventually([&] { return prevention->released_count() == 2; })) << "the shutdown's release";
  EXPECT_FALSE(lane_hold(*service, true)) << "the lane is closed";
  service.reset();
  EXPECT_TRUE(lane_gone()) << "the lane ends and is joined with its service";
}

TEST_F(KeepAlive, ShutdownWaitsForAStuckLaneAtMostItsBoundAndOnlyOnce) {
  auto prevention = std::make_shared<RecordingPrevention>();
  auto service = KeepAliveService::create(*persistence_, {.prevention = prevention, .start_lane = {}});
  // Shut before the hold is sent, or the lane could pass through `acquire` at once.
  prevention->shut();
  ASSERT_TRUE(lane_hold(*service, true));
  // From here the lane is known to be stuck, so it cannot answer the shutdown's barrier.
  prevention->wait_for_acquire();
  const auto start = std::chrono::steady_clock::now();
  service->shutdown();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the wait ran its full 500 ms; the upper one is wide to allow for a
  // loaded machine.
  EXPECT_GE(waited, kKeepAliveShutdownBound);
  EXPECT_LT(waited, 5s);
  const auto again = std::chrono::steady_clock::now();
  service->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - again, kKeepAliveShutdownBound) << "nothing left to wait for";
  // Must come before the reset: the service joins its lane as it goes, and a lane still waiting in
  // `acquire` would never end.
  prevention->open();
  service.reset();
  EXPECT_TRUE(lane_gone());
}

TEST_F(KeepAlive, WithoutALaneTheServiceStillAnswers) {
  testing::LogCapture log;
  auto service = KeepAliveService::create(
      *persistence_, {.prevention = nullptr, .start_lane = [](std::function<void()>) -> std::thread {
                        // The same kind of exception that std::thread throws when the system has
                        // no thread to give.
                        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                      }});
  EXPECT_TRUE(log.contains("event=keep_alive.lease_unavailable"));
  EXPECT_FALSE(lane_hold(*service, true));
  EXPECT_FALSE(lane_barrier(*service));
  const auto start = std::chrono::steady_clock::now();
  service->shutdown();
  // With no lane to wait for, the shutdown must not spend its 500 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kKeepAliveShutdownBound);
  EXPECT_EQ(status(service), (KeepAliveView{.schema_version = 1}));
}

TEST_F(KeepAlive, UpdatesHaveNothingToShowAndTheMacChoiceIsReleasedUnread) {
  auto service = KeepAliveService::create(*persistence_);
  // Captured after the service is made, so only lines from the updates can appear.
  testing::LogCapture log;
  EXPECT_FALSE(service->take_restore_pending()) << "nothing here ever sets the restore mark";
  service->apply(KeepAliveUpdate::None);
  EXPECT_TRUE(log.lines.empty());
  service->apply(KeepAliveUpdate::StatusRefresh);
  service->apply(KeepAliveUpdate::DockRestore);
  EXPECT_EQ(log.count("event=keep_alive.status_item_failed"), 1u);
  EXPECT_EQ(log.count("event=keep_alive.dock_restore_failed"), 1u);

  auto [choice, released] = mac_keep_alive_choice(true);
  // Both pointers share one state, and the future becomes ready when the last of them is gone. The
  // zero waits below only look at it: still pending after the first is adopted, ready after the
  // second.
  auto second = choice;
  service->adopt_mac_choice(std::move(choice));
  EXPECT_EQ(released.wait_for(0s), std::future_status::timeout) << "another receiving end is left";
  service->adopt_mac_choice(std::move(second));
  EXPECT_EQ(released.wait_for(0s), std::future_status::ready);
}

TEST(KeepAliveStatusLine, CountsAgents) {
  // Zero has its own wording and only 1 takes the singular.
  EXPECT_EQ(status_line(0), "No agents running");
  EXPECT_EQ(status_line(1), "1 agent running");
  EXPECT_EQ(status_line(12), "12 agents running");
}

}  // namespace
}  // namespace vz::app
