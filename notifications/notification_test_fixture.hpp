/*
 * Builds the centre under test and supplies the events, rows and loop control the tests share.
 * `reopen` replaces database, fakes and centre, while `restart` replaces the centre alone; both
 * first stop the old one through `close`. The clock and `io_` last as long as the fixture, so time
 * carries on across either. The row helpers go past the centre to the database, so a centre that
 * has already loaded does not notice what they write.
 */
#pragma once

// A notification centre over a real database file, a manual clock, a
// counting bell and fake desktop notifications, run on an io_context the
// test drives. `restart` builds a new centre over the same file, as the
// next start of the application would.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/try.hpp"
#include "notifications/notification_service.hpp"
#include "persistence/connection.hpp"
#include "persistence/notifications/notification_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::notifications {

// GoogleTest makes a new object for each test, so tests share no state; within one test, state
// carries over as far as `reopen` and `restart` let it.
class NotificationFixture : public ::testing::Test {
 protected:
  NotificationFixture() { reopen("centre"); }
  // The pool's last jobs post their answers to `io_`: they end before it goes.
  ~NotificationFixture() override {
    // Stopping needs the loop, and the centre works through the pool, so this comes before the
    // join.
    close();
    pool_.join();
  }

  // A fresh database and fresh fakes under `name`.
  void reopen(std::string_view name) {
    close();
    std::string file(name);
    // "finish sound off" becomes `finish_sound_off`. Names that differ only in punctuation would
    // share a file. The cast is needed because `isalnum` is undefined for negative char values.
    std::ranges::replace_if(file, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    auto opened = persistence::PersistenceService::open(dir_ / (file + ".sqlite3"), pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
    system_ = std::make_shared<vz::testing::FakeSystemNotifications>();
    bell_ = std::make_shared<vz::testing::FakeNotificationBell>();
    build();
  }
  // The fakes stay, so their counts of rings and withdrawals run on from the previous centre.
  void restart() {
    close();
    build();
  }

  // Pumps `io_` on the calling thread, so other work waiting on the loop can advance meanwhile.
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  // Starts `operation` on the loop; the result appears once the loop ran it.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> operation) {
    auto out = std::make_shared<std::optional<T>>();
    // The handler holds its own reference to `out`, so the result has a place to go even if the
    // test drops its pointer. An empty optional means the operation has not ended.
    boost::asio::co_spawn(io_, std::move(operation), [out](std::exception_ptr, T value) { out->emplace(std::move(value)); });
    return out;
  }
  // Runs what is ready (pending banners, say) until nothing is left.
  void settle() {
    // An `io_context` that ran out of work is stopped, and `poll` would return zero at once
    // without this.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Not a pure read: it loads the inbox on first use and takes any pending `open_record_id`. A
  // failure is recorded and gives an empty snapshot, so the test can go on.
  domain::NotificationSnapshot snapshot() {
    auto view = run(service_->snapshot());
    EXPECT_TRUE(view.has_value());
    return view ? std::move(*view) : domain::NotificationSnapshot{};
  }

  // The time comes from the manual clock, so events filed without an advance between them carry
  // the same one.
  domain::AgentRunEvent event(domain::AgentRunEvent::Kind kind, domain::NotificationTarget target,
                              core::Uuid run_id = core::Uuid::v4()) {
    return {.agent_name = "Mira",
            .run_id = run_id,
            .occurred_at_ms = clock_->now_unix_ms(),
            .kind = kind,
            .profile_id = std::nullopt,
            .routine_id = std::nullopt,
            .target = target};
  }
  domain::AgentRunEvent finished(core::Uuid run_id) {
    return event(domain::AgentRunEvent::Settled{domain::AgentRunOutcome::Completed},
                 {domain::AgentRunSource::Task, core::Uuid::v4()}, run_id);
  }
  domain::AgentRunEvent asking(core::Uuid run_id) {
    return event(domain::AgentRunEvent::NeedsInput{domain::InputRequestKind::Question},
                 {domain::AgentRunSource::AgentChat, core::Uuid::v4()}, run_id);
  }

  void store_preferences(const domain::NotificationPreferences& preferences) {
    ASSERT_TRUE(run(persistence::save_notification_preferences(*persistence_, preferences)).has_value());
  }
  // Replaces any row under `key` and checks neither version nor text, which lets a test plant
  // newer or damaged documents. The job owns copies of its inputs.
  void store_row(std::string_view key, int version, std::string text) {
    auto body = [key = std::string(key), version, text](persistence::Connection& connection) -> persistence::DbResult<void> {
      auto statement =
          VZ_TRY(connection.prepare("INSERT OR REPLACE INTO documents(key, schema_version, document_json, "
                                    "updated_at_unix_ms) VALUES (?1, ?2, ?3, 0)"));
      VZ_TRY(statement.bind_all(key, static_cast<std::int64_t>(version), text));
      VZ_TRY(statement.step());
      return {};
    };
    ASSERT_TRUE(run(persistence_->write(body)).has_value());
  }
  // Nullopt means there is no such row; a failed query also gives nullopt, but fails the test.
  std::optional<std::string> stored_row(std::string_view key) {
    auto body = [key = std::string(key)](persistence::Connection& connection)
        -> persistence::DbResult<std::optional<std::string>> {
      auto statement = VZ_TRY(connection.prepare("SELECT document_json FROM documents WHERE key = ?1"));
      VZ_TRY(statement.bind_all(key));
      if (!VZ_TRY(statement.step())) return std::optional<std::string>();
      return std::optional<std::string>(VZ_TRY(statement.column_text(0)));
    };
    auto row = run(persistence_->write(body));
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
  // Whether the stored archive holds `id` as read.
  bool stored_read(const core::Uuid& id) {
    // A missing or unreadable archive counts as not read, so this can be polled before the write
    // has landed.
    auto text = stored_row(persistence::kNotificationArchiveKey);
    if (!text) return false;
    auto records = persistence::read_notification_archive_text(*text);
    return records && std::ranges::any_of(*records, [&](const auto& r) { return r.id == id && r.is_read; });
  }

  // Members are destroyed in reverse order: the centre goes before the loop, and the database
  // before the directory that holds its file.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<vz::testing::FakeSystemNotifications> system_;
  std::shared_ptr<vz::testing::FakeNotificationBell> bell_;
  boost::asio::io_context io_;
  std::shared_ptr<NotificationService> service_;

 private:
  void build() {
    service_ = NotificationService::create({.persistence = *persistence_,
                                            .system = system_,
                                            .bell = bell_,
                                            .clock = clock_,
                                            .executor = io_.get_executor(),
                                            .blocking = &pool_});
  }
  // Does nothing on the constructor's first `reopen`, when no centre exists yet. Otherwise the
  // centre's tasks are stopped first, then the object is released, and what it left on the loop is
  // run last.
  void close() {
    if (!service_) return;
    run(service_->stop());
    service_.reset();
    settle();
  }
};

}  // namespace vz::notifications
