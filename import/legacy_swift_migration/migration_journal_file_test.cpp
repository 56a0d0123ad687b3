// Reading journal.json through the service: the bound, the version probe,
// setting a damaged file aside and the cached copy.

#include <gtest/gtest.h>

#include "import/legacy_swift_migration/legacy_swift_migration_test_support.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

namespace fs = std::filesystem;

// Every test writes or inspects the real file in the journal folder and goes through the service,
// so a check covers the loading rules and the file handling together.
class JournalFile : public ::testing::Test, public testing::MigrationFixture {
 protected:
  void write(std::string_view text) { dir_.write("data/legacy-swift-migration/journal.json", text); }
  // The order of a directory walk is unspecified, so the names are sorted before a test compares
  // them.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder())) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }
  // The clock belongs to the fixture base, which is built before this member, so it can be read
  // here. The expected name matches only while the clock stays at that time.
  const std::string aside = "journal.unreadable-" + std::to_string(clock_->now_unix_ms()) + ".json";
};

TEST_F(JournalFile, WithoutAFolderThereIsNoJournalAndTheFirstStoreMakesIt) {
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder()));
  ASSERT_TRUE(service_->store_journal(Journal::fresh()));
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(journal_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JournalFile, ADamagedOrOversizedJournalIsSetAside) {
  const std::string valid = write_journal(Journal::fresh());
  // Each text breaks one rule. The last is padded with spaces to 4194305 bytes; white space may
  // follow the object, so only the size can refuse it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{"},
      {"an extra member", valid.substr(0, valid.size() - 1) + R"(,"extra":1})"},
      {"version 0", std::string(valid).replace(valid.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 0")},
      {"one byte past 4 MiB", valid + std::string(kMaxJournalBytes + 1 - valid.size(), ' ')},
  };
  for (const auto& [name, text] : cases) {
    write(text);
    EXPECT_EQ(load(), std::nullopt) << name;
    EXPECT_EQ(names(), std::vector<std::string>{aside}) << name;
    EXPECT_EQ(vz::testing::read_file(folder() / aside), text) << name;
    // Every case ends up under the same aside name, so the file has to go before the next round
    // counts the names.
    fs::remove(folder() / aside);
  }
  write(valid + std::string(kMaxJournalBytes - valid.size(), ' '));
  EXPECT_EQ(load(), Journal::fresh()) << "exactly 4 MiB";
}

TEST_F(JournalFile, ANewerBuildsJournalOrALinkIsLeftWhereItIs) {
  // This text lacks the required members and would count as damaged, so the version has to be
  // looked at before the strict read.
  write(R"({"schemaVersion": 2})");
  EXPECT_EQ(service_->load_journal(), std::unexpected(MigrationReason::SourceFutureVersion));
  EXPECT_EQ(run(), std::unexpected(MigrationReason::SourceFutureVersion));
  EXPECT_EQ(vz::testing::read_file(journal_file()), R"({"schemaVersion": 2})");
  // The direct load above adds no log line; the single one comes from run. No change is sent
  // either, since announcing needs a journal that loads.
  EXPECT_EQ(logged("event=legacy_swift.migration_unavailable reason=sourceFutureVersion"), 1u);
  EXPECT_TRUE(changes_.empty());

  fs::remove(journal_file());
  vz::testing::TempDir other;
  fs::create_symlink(other.write("journal.json", write_journal(Journal::fresh())), journal_file());
  EXPECT_EQ(service_->load_journal(), std::unexpected(MigrationReason::TargetUnavailable));
  EXPECT_TRUE(fs::is_symlink(journal_file()));
}

TEST_F(JournalFile, TheCachedCopyStandsUntilTheNextStore) {
  write(write_journal(Journal::fresh()));
  ASSERT_TRUE(service_->load_journal());
  // With the file gone, only the copy kept in memory can answer the next load.
  fs::remove(journal_file());
  EXPECT_EQ(load(), Journal::fresh());
  Journal next = Journal::fresh();
  next.runs = 9;
  ASSERT_TRUE(service_->store_journal(next));
  EXPECT_EQ(load()->runs, 9u);
}

TEST_F(JournalFile, AFailedWriteKeepsTheOldFileAndACheckpointOnlyLogs) {
  ASSERT_TRUE(service_->store_journal(Journal::fresh()));
  fs::permissions(folder(), fs::perms::owner_all);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  // Root can still write into a folder of user 65534, so the refusal must come from the ownership
  // check and not from the permission bits.
  ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
  Journal next = Journal::fresh();
  next.runs = 3;
  EXPECT_EQ(service_->store_journal(next), std::unexpected(MigrationReason::TargetUnavailable));
  service_->checkpoint(next);
  EXPECT_EQ(logged("legacy_swift.migration_checkpoint_skipped"), 1u);
  // The failed store leaves the cached copy at 0 runs, in step with the file on disk.
  EXPECT_EQ(service_->cached_journal()->runs, 0u);
  EXPECT_EQ(read_journal(vz::testing::read_file(journal_file()))->runs, 0u);
  ASSERT_EQ(::chown(folder().c_str(), 0, 0), 0);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration
