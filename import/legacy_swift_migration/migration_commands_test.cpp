// The commands' bodies over an enabled migration (the dispatcher's checks
// and the disabled migration are tested through the program's dispatcher).

#include "import/legacy_swift_migration/migration_commands.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "import/legacy_swift_migration/legacy_swift_migration_test_support.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

class EnabledCommands : public ::testing::Test, public testing::MigrationFixture {
 protected:
  MigrationReply call(boost::asio::awaitable<MigrationReply> (*body)(std::shared_ptr<LegacySwiftMigration>,
                                                                     MigrationRequest)) {
    return vz::testing::run_to_completion(io_, body(service_, MigrationRequest{.schema_version = 1}));
  }
};

TEST_F(EnabledCommands, DismissingWritesTheMarkerOrSaysItCouldNot) {
  Journal journal = Journal::fresh();
  journal.state = RunState::Completed;
  for (auto& [item, record] : journal.items) record.status = ItemStatus::NotPresent;
  journal.items[MigrationItem::Chats] = {.status = ItemStatus::Migrated, .migrated = 2};
  seed(journal);
  EXPECT_EQ(call(legacy_swift_migration_status_body).value()["summary"]["notice"], true);
  auto dismissed = call(legacy_swift_migration_dismiss_notice_body);
  ASSERT_TRUE(dismissed);
  EXPECT_EQ((*dismissed)["summary"]["notice"], false);
  EXPECT_EQ(vz::testing::read_file(folder() / "notice-dismissed.json"), R"({"schemaVersion":1,"dismissed":true})");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  EXPECT_EQ(call(legacy_swift_migration_dismiss_notice_body),
            std::unexpected(domain::CommandFailure(kNoticeNotClosed)));
  ASSERT_EQ(::chown(folder().c_str(), 0, 0), 0);
}

TEST_F(EnabledCommands, RetryStartsARunOnlyWhenItWouldDoSomething) {
  Journal journal = Journal::fresh();
  journal.state = RunState::NeedsAttention;
  for (auto& [item, record] : journal.items) record.status = ItemStatus::NotPresent;
  journal.items[MigrationItem::Chats] = {.status = ItemStatus::Failed, .attempts = 1};
  seed(journal);
  EXPECT_EQ(call(legacy_swift_migration_status_body).value()["canRetry"], true);
  auto answered = call(legacy_swift_migration_retry_body);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["canRetry"], false);
  settle();
  EXPECT_EQ(arms_->calls, std::vector<MigrationItem>{MigrationItem::Chats});
  EXPECT_EQ(stored().record(MigrationItem::Chats).status, ItemStatus::Migrated);

  arms_->calls.clear();
  EXPECT_EQ(call(legacy_swift_migration_retry_body).value()["canRetry"], false);
  settle();
  EXPECT_TRUE(arms_->calls.empty()) << "nothing left to retry";
}

TEST_F(EnabledCommands, TheScratchpadCommandOffersTheStagedNote) {
  dir_.write("data/legacy-swift-migration/scratchpad.json", R"({"schemaVersion":1,"text":"Hello"})");
  EXPECT_EQ(call(legacy_swift_migration_scratchpad_body),
            MigrationReply(core::parse_json(
                               R"({"schemaVersion":1,"note":{"schemaVersion":2,"text":"Hello","runs":[]}})")
                               .value()));
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
