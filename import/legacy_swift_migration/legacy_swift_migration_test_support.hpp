/*
 * Lets a test play a whole migration step by step: the fixture puts a journal on disk, drives the
 * service either to the end of a run or as far as it can go without time passing, and reads back
 * the file, the changes and the log lines. The arms and the service share one manual clock, so a
 * hung item or the sign-in waiter stays parked until the test advances it. The test keeps hold of
 * the arms and can change their script between runs, or while an item hangs.
 */
#pragma once

// A migration service over a temporary data folder, a manual clock and one
// io_context, with arms scripted per item.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/migration_scratchpad.hpp"
#include "import/legacy_swift_migration/migration_status.hpp"
#include "import/legacy_swift_migration/migration_top_up.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::import::legacy_swift_migration::testing {

// The view of a disabled migration without a journal: this platform's.
inline constexpr std::string_view kDisabledView = R"({
    "schemaVersion": 1, "state": "disabled", "items": [], "canRetry": false,
    "carriedPreferences": {"remoteKeepAlive": null, "terminalFontSize": null, "filesAutoSave": null,
      "sideBrowserOpen": null, "chatChangesPanel": null, "dashboardGrouping": null, "sideFilesMode": null,
      "sideFilesTreeShown": null, "scratchpad": false},
    "summary": {"outcome": "none", "carriedItems": [], "attentionItems": [], "carried": 0, "gaps": [],
      "importedAccounts": {"claude": [], "codex": []}, "notice": false}})";

// Each item answers its scripted outcome (by default one thing carried);
// an item named in `hang` waits on the clock for an hour first.
class ScriptedArms final : public MigrationArms {
 public:
  explicit ScriptedArms(std::shared_ptr<core::ManualClock> clock) : clock_(std::move(clock)) {}

  std::map<MigrationItem, ItemOutcome> outcomes;
  // Empty by default, which equals no item, so nothing hangs.
  std::optional<MigrationItem> hang;
  // Called before any wait or answer, with the run's own journal rather than a copy.
  std::function<void(MigrationItem, Journal&)> during;
  std::vector<MigrationItem> calls;
  ItemOutcome repair = Tally{};
  int repairs = 0;

  boost::asio::awaitable<ItemOutcome> migrate(std::shared_ptr<LegacySwiftMigration>, SkipTopUp&, Journal& journal,
                                              MigrationItem item) override {
    // Noted first, so a test can see the call of an item that is still hanging.
    calls.push_back(item);
    if (during) during(item, journal);
    if (hang == item) {
      auto sleeping = clock_->sleep_for(std::chrono::hours(1));
      co_await std::move(sleeping);
    }
    // Looked up after the wait, so an outcome changed while the item hangs is the one it answers
    // with.
    const auto found = outcomes.find(item);
    if (found != outcomes.end()) co_return found->second;
    Tally carried;
    carried.migrated = 1;
    co_return carried;
  }
  boost::asio::awaitable<ItemOutcome> repair_routines(std::shared_ptr<LegacySwiftMigration>, SkipTopUp&,
                                                      Journal&) override {
    ++repairs;
    co_return repair;
  }
  boost::asio::awaitable<std::uint64_t> adopt_chat_thread_setups(std::shared_ptr<LegacySwiftMigration>,
                                                                 std::vector<PreferenceEntry>, Tally&) override {
    // A fixed count that the tests look for as `chat_setups=2` in the top-up's log line; the tally
    // is left as it was.
    co_return 2;
  }

 private:
  std::shared_ptr<core::ManualClock> clock_;
};

// The service, its listener, the owner lookup and the log sink all point back into this object,
// hence no copying and a destructor that stops the service while every member still exists.
class MigrationFixture {
 public:
  explicit MigrationFixture(bool enabled = true) {
    std::filesystem::create_directories(dir_ / "data");
    // `canonical` fails on a path that does not exist, so the folder is created first.
    app_data_ = std::filesystem::canonical(dir_ / "data");
    // Set before the service is made, so lines logged while making it are kept too.
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
    service_ = LegacySwiftMigration::create({.app_data = app_data_,
                                             .enabled = enabled,
                                             .source = enabled ? std::optional(dir_ / "mac") : std::nullopt,
                                             .executor = io_.get_executor(),
                                             .clock = clock_,
                                             .preferences = nullptr,
                                             .arms = arms_,
                                             .owner = [this] { return answer(owner_); }});
    // The service keeps its first listener, so taking the place here ensures that `changes_` gets
    // every change, whatever a test registers later.
    service_->set_change_listener([this](const MigrationChange& change) { changes_.push_back(change); });
  }
  ~MigrationFixture() {
    // The background runs and the waiter need `io_` to reach their end, so it is driven until
    // `stop` is done. Only then is the sink taken away, since it captures this object.
    vz::testing::run_to_completion(io_, service_->stop());
    core::set_log_sink({});
  }
  MigrationFixture(const MigrationFixture&) = delete;
  MigrationFixture& operator=(const MigrationFixture&) = delete;

  std::filesystem::path folder() const { return app_data_ / "legacy-swift-migration"; }
  std::filesystem::path journal_file() const { return folder() / "journal.json"; }

  std::expected<void, MigrationReason> run(RunMode mode = RunMode::Startup) {
    return vz::testing::run_to_completion(io_, service_->run(mode));
  }
  void settle() {
    // An io_context that has run out of work counts as stopped, and `poll` would then return
    // without running anything. `poll` itself never blocks: it runs what is ready and leaves tasks
    // that wait on the manual clock asleep.
    io_.restart();
    io_.poll();
  }
  // Stores `journal` as an earlier run would have left it.
  void seed(const Journal& journal) {
    // Goes straight to the file and not through `store_journal`, so the service's cached copy is
    // not updated; seed before the service has loaded or stored a journal.
    ASSERT_TRUE(write_private_atomically(journal_file(), write_journal(journal)));
  }
  // A load that must not fail: the journal or none.
  std::optional<Journal> load() {
    auto loaded = service_->load_journal();
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : name(loaded.error()));
    return loaded.value_or(std::nullopt);
  }
  bool top_up_due(const Journal& journal) const { return top_up::due(journal, folder()); }
  Journal stored() const {
    // Reads the file and not the cached copy, so it proves what a later process would find. An
    // unreadable journal fails the test but gives an empty one, so the remaining checks still run.
    auto read = read_journal(vz::testing::read_file(journal_file()));
    EXPECT_TRUE(read.has_value());
    return read.value_or(Journal{});
  }
  std::size_t logged(std::string_view text) {
    std::lock_guard lock(log_mutex_);
    std::size_t n = 0;
    // Counts lines that contain the text, once per line, over the fixture's whole life and not
    // just the last run.
    for (const auto& line : log_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 protected:
  // Takes the owner by value, so the coroutine holds its own copy of what `owner_` was when the
  // lookup was made.
  static boost::asio::awaitable<std::optional<std::string>> answer(std::optional<std::string> owner) {
    co_return owner;
  }

  vz::testing::TempDir dir_;
  std::filesystem::path app_data_;
  boost::asio::io_context io_;
  // Declared before `arms_`, whose initializer passes this clock on; members are initialized in
  // the order they are declared.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<ScriptedArms> arms_ = std::make_shared<ScriptedArms>(clock_);
  std::optional<std::string> owner_;
  std::shared_ptr<LegacySwiftMigration> service_;
  std::vector<MigrationChange> changes_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace vz::import::legacy_swift_migration::testing
