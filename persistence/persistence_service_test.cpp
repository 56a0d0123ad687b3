#include "persistence/persistence_service.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/try.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using vz::testing::run_to_completion;

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    service_.emplace(std::move(*opened));
  }

  // Writes one document; the body runs on the pool under the writer.
  boost::asio::awaitable<DbResult<std::thread::id>> write_document(std::string key) {
    auto body = [key](Connection& writer) -> DbResult<std::thread::id> {
      auto insert = VZ_TRY(writer.prepare("INSERT INTO documents VALUES (?1, 1, '{}', 0)"));
      VZ_TRY(insert.bind(1, key));
      VZ_TRY(insert.run());
      return std::this_thread::get_id();
    };
    auto pending = service_->write(std::move(body));
    co_return co_await std::move(pending);
  }

  boost::asio::awaitable<DbResult<std::int64_t>> count_documents() {
    auto body = [](Connection& reader) -> DbResult<std::int64_t> {
      auto select = VZ_TRY(reader.prepare("SELECT count(*) FROM documents"));
      return select.single_int64();
    };
    auto pending = service_->read(std::move(body));
    co_return co_await std::move(pending);
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<PersistenceService> service_;
};

TEST_F(Service, BodiesRunOnThePoolAndReturnTheirOwnResults) {
  auto written = run_to_completion(io_, write_document("a"));
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(*written, std::this_thread::get_id());
  EXPECT_EQ(run_to_completion(io_, count_documents()), 1);

  // A store's own refusal comes back unchanged.
  auto duplicate = run_to_completion(io_, write_document("a"));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind(), AppErrorKind::Database);
}

TEST_F(Service, ReadsAreLentAReaderThatRefusesWrites) {
  auto body = [](Connection& reader) -> DbResult<void> {
    return reader.execute("INSERT INTO documents VALUES ('k', 1, '{}', 0)");
  };
  auto refused = run_to_completion(io_, service_->read(std::move(body)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppErrorKind::Database);
}

TEST_F(Service, AThrowingWriterBodyFailsItsCallAndEveryLaterWrite) {
  auto throwing = [](Connection&) -> DbResult<int> { throw std::runtime_error("store bug"); };
  auto failed = run_to_completion(io_, service_->write(std::move(throwing)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AppErrorKind::BackgroundTask);

  for (int i = 0; i < 2; ++i) {
    auto later = run_to_completion(io_, write_document("b"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind(), AppErrorKind::PersistenceLock);
  }
  // A body that takes the writer itself is refused it too.
  auto taking = [](const Database& database) -> DbResult<void> {
    VZ_TRY(database.lock());
    return {};
  };
  auto taken = run_to_completion(io_, service_->run(std::move(taking)));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), AppErrorKind::PersistenceLock);
  // Reads go on.
  EXPECT_EQ(run_to_completion(io_, count_documents()), 0);
}

TEST_F(Service, ClonesShareTheConnections) {
  PersistenceService clone = *service_;
  service_.reset();
  auto body = [](Connection& writer) -> DbResult<void> {
    return writer.execute("INSERT INTO documents VALUES ('c', 1, '{}', 0)");
  };
  ASSERT_TRUE(run_to_completion(io_, clone.write(std::move(body))).has_value());
  service_.emplace(clone);
  EXPECT_EQ(run_to_completion(io_, count_documents()), 1);
}

}  // namespace
}  // namespace vz::persistence
