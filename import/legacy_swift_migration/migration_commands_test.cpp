// The commands' bodies over an enabled migration (the dispatcher's checks
// and the disabled migration are tested through the program's dispatcher).

#include "import/legacy_swift_migration/migration_commands.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "import/legacy_swift_migration/legacy_swift_migration_test_support.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

using JsonReply = std::expected<core::Json, domain::CommandFailure>;

// The reply as its writer made it, once it has read as the reply's shape.
template <typename Reply>
boost::asio::awaitable<JsonReply> written(boost::asio::awaitable<Reply> body) {
  // The wrapped body runs only when this coroutine awaits it, so creating it in call() starts
  // nothing by itself.
  auto reply = co_await std::move(body);
  // A command's refusal passes through unread, which lets a test compare it with the exact
  // CommandFailure it expects.
  if (!reply) co_return std::unexpected(reply.error());
  using Shape = typename std::remove_cvref_t<decltype(*reply)>::shape_type;
  // The reply names its own shape type, so one helper serves the status and the scratchpad
  // replies. A member that doesn't fit the shape fails the test here with its path, and the JSON
  // is still handed back for the test's own checks.
  auto read = describe(std::type_identity<Shape>{}).read(reply->json, "$");
  EXPECT_TRUE(read) << read.error().message << " at " << read.error().path << " in " << reply->json.dump();
  co_return std::move(reply->json);
}

// Runs a command body to its end on the fixture's io context against the fixture's service, with
// the request at version 1.
class EnabledCommands : public ::testing::Test, public testing::MigrationFixture {
 protected:
  // Reply is deduced from the body's signature, so a test passes just the function's name.
  template <typename Reply>
  JsonReply call(boost::asio::awaitable<Reply> (*body)(std::shared_ptr<LegacySwiftMigration>, MigrationRequest)) {
    return vz::testing::run_to_completion(io_, written(body(service_, MigrationRequest{.schema_version = 1})));
  }
};

TEST_F(EnabledCommands, DismissingWritesTheMarkerOrSaysItCouldNot) {
  Journal journal = Journal::fresh();
  journal.state = RunState::Completed;
  // With the other items not present, the two migrated chats are the one result that can raise the
  // notice.
  for (auto& [item, record] : journal.items) record.status = ItemStatus::NotPresent;
  journal.items[MigrationItem::Chats] = {.status = ItemStatus::Migrated, .migrated = 2};
  seed(journal);
  EXPECT_EQ(call(legacy_swift_migration_status_body).value()["summary"]["notice"], true);
  auto dismissed = call(legacy_swift_migration_dismiss_notice_body);
  ASSERT_TRUE(dismissed);
  EXPECT_EQ((*dismissed)["summary"]["notice"], false);
  EXPECT_EQ(vz::testing::read_file(folder() / "notice-dismissed.json"), R"({"schemaVersion":1,"dismissed":true})");

  // The skip comes after the successful dismissal has been checked, so a run without root still
  // covers that half.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  // Permission bits wouldn't stop root, so a change of owner is what makes the marker's write
  // fail.
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  EXPECT_EQ(call(legacy_swift_migration_dismiss_notice_body),
            std::unexpected(domain::CommandFailure(kNoticeNotClosed)));
  ASSERT_EQ(::chown(folder().c_str(), 0, 0), 0);
}

TEST_F(EnabledCommands, RetryStartsARunOnlyWhenItWouldDoSomething) {
  Journal journal = Journal::fresh();
  journal.state = RunState::NeedsAttention;
  for (auto& [item, record] : journal.items) record.status = ItemStatus::NotPresent;
  // Chats is the one item left in a state that a retry would take up; the others have nothing to
  // migrate.
  journal.items[MigrationItem::Chats] = {.status = ItemStatus::Failed, .attempts = 1};
  seed(journal);
  EXPECT_EQ(call(legacy_swift_migration_status_body).value()["canRetry"], true);
  auto answered = call(legacy_swift_migration_retry_body);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["canRetry"], false);
  // The reply says that a run started, not that it ended, so the calls and the stored record are
  // looked at after settling.
  settle();
  EXPECT_EQ(arms_->calls, std::vector<MigrationItem>{MigrationItem::Chats});
  EXPECT_EQ(stored().record(MigrationItem::Chats).status, ItemStatus::Migrated);

  // Emptied so that the list afterwards shows what the second retry alone did.
  arms_->calls.clear();
  EXPECT_EQ(call(legacy_swift_migration_retry_body).value()["canRetry"], false);
  settle();
  EXPECT_TRUE(arms_->calls.empty()) << "nothing left to retry";
}

TEST_F(EnabledCommands, TheStatusViewReadsAsItsShapeWithEveryMemberFilled) {
  Journal journal = Journal::fresh();
  journal.state = RunState::NeedsAttention;
  // 4294967295 is the largest 32-bit count, so the shape check covers the top of the range.
  journal.items[MigrationItem::Chats] = {
      .status = ItemStatus::Partial, .migrated = 4294967295u, .skipped = 1,
      .reasons = {{MigrationReason::TargetFull, 1}, {MigrationReason::AlreadyPresent, 2}}};
  journal.carried_preferences = {.remote_keep_alive = true, .terminal_font_size = 13,
                                 .dashboard_grouping = DashboardGrouping::Project, .scratchpad = true};
  journal.imported_accounts.claude.insert(core::Uuid::v4());
  seed(journal);
  auto status = call(legacy_swift_migration_status_body);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["items"].size(), 23u);
  // Of the two reasons given to Chats, targetFull counts as a gap and alreadyPresent doesn't,
  // though its count is higher.
  EXPECT_EQ((*status)["summary"]["gaps"], core::parse_json(R"([{"reason":"targetFull","count":1}])").value());
}

TEST_F(EnabledCommands, TheScratchpadCommandOffersTheStagedNote) {
  dir_.write("data/legacy-swift-migration/scratchpad.json",
             R"({"schemaVersion":2,"text":"Hello","runs":[{"location":0,"length":5,"bold":true,"italic":false,"underline":true}]})");
  EXPECT_EQ(call(legacy_swift_migration_scratchpad_body),
            JsonReply(core::parse_json(
                R"({"schemaVersion":1,"note":{"schemaVersion":2,"text":"Hello","runs":[{"location":0,"length":5,"bold":true,"italic":false,"underline":true}]}})")
                          .value()));
  // A version 1 note holds text alone. It is offered as version 2 with an empty list of runs, and
  // the second reply follows the replaced file.
  dir_.write("data/legacy-swift-migration/scratchpad.json", R"({"schemaVersion":1,"text":"Hello"})");
  EXPECT_EQ(call(legacy_swift_migration_scratchpad_body),
            JsonReply(core::parse_json(
                               R"({"schemaVersion":1,"note":{"schemaVersion":2,"text":"Hello","runs":[]}})")
                               .value()));
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
