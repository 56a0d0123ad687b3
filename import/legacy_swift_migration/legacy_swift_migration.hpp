#pragma once

// The Mac app migration service: carries the older Mac application's data
// into this application in the background, one item at a time, and
// remembers what it did in the journal (migration_journal.hpp).
//
// `enabled` and the location of the older application's data are fixed
// when the service is made. On Linux the service is made disabled and with
// no location: every run ends at once with success, reading and writing
// nothing and sending no change; the status view says `disabled`, there is
// no start-up notice, a retry starts nothing, dismissing writes nothing and
// no scratchpad is offered. Nothing enables it later.
//
// With `enabled` a run (one at a time, under the run lock) loads the
// journal; without one it stores an all-`notPresent` journal and ends.
// With a journal and a location it takes the items its mode asks for in
// run order: an item whose dependency is not done is recorded `blocked`;
// any other is marked `running` with one more attempt, its arm is awaited
// (`run_item`), its outcome becomes its record, and the journal is stored
// and the change sent after each. After the last item the top-up runs once
// per installation, the journal gets its final state, and an item waiting
// for a sign-in starts the sign-in waiter (every 5 s on the clock). Every
// run ends with `profile_settled` set; a failed one logs
// "legacy_swift.migration_unavailable" with its reason.
//
// Journal reads and writes are synchronous and run on the calling task;
// the cached copy (the last journal read or written) has its own lock,
// held only around the copy.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/migration_journal.hpp"
#include "import/legacy_swift_migration/migration_vocabulary.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/json/json.hpp"

namespace vz::core {
class Clock;
}

namespace vz::import::legacy_swift_migration {

class LegacySwiftMigration;
struct LegacySwiftMigrationStatus;
struct StartupNotice;
struct StagedNote;

// What the change listener gets after every recorded item (settled false)
// and at the end of a run (no item, no status, settled true).
struct MigrationChange {
  std::uint8_t schema_version = 1;
  std::optional<MigrationItem> item;
  std::optional<ItemStatus> status;
  bool settled = false;
  friend bool operator==(const MigrationChange&, const MigrationChange&) = default;
};
using MigrationChangeListener = std::function<void(const MigrationChange& change)>;

enum class RunMode : std::uint8_t { Startup, Retry, AfterSignIn };

// One preference value of the older Mac application: a boolean, a number,
// a text or raw data (bytes), in this order.
struct PreferenceData {
  std::string bytes;
  friend bool operator==(const PreferenceData&, const PreferenceData&) = default;
};
using LegacySwiftPreference = std::variant<bool, double, std::string, PreferenceData>;

// One preference of the older Mac application, by its name there.
struct PreferenceEntry {
  std::string key;
  LegacySwiftPreference value;
  friend bool operator==(const PreferenceEntry&, const PreferenceEntry&) = default;
};

class LegacyPreferenceSource {
 public:
  virtual ~LegacyPreferenceSource() = default;
  virtual std::vector<PreferenceEntry> read(const std::vector<std::string>& keys) const = 0;
};

// This platform's source: the older application kept no preferences here.
class NativePreferences final : public LegacyPreferenceSource {
 public:
  std::vector<PreferenceEntry> read(const std::vector<std::string>& keys) const override;
};

// Success with the item's tally, or the one reason the item failed.
using ItemOutcome = std::expected<Tally, MigrationReason>;

// The run's marker that the arms and the top-up are handed; set, it keeps
// the top-up from running after the last item.
using SkipTopUp = std::uint8_t;

// The item migrations the dispatcher awaits. Each call has the run's
// journal to itself until it returns.
class MigrationArms {
 public:
  virtual ~MigrationArms() = default;
  virtual boost::asio::awaitable<ItemOutcome> migrate(std::shared_ptr<LegacySwiftMigration> service,
                                                      SkipTopUp& skip_top_up, Journal& journal,
                                                      MigrationItem item) = 0;
  // The routine migration again, in its repair mode (the top-up's).
  virtual boost::asio::awaitable<ItemOutcome> repair_routines(std::shared_ptr<LegacySwiftMigration> service,
                                                              SkipTopUp& skip_top_up, Journal& journal) = 0;
  // Adopts the older application's chat thread setups; how many it adopted.
  virtual boost::asio::awaitable<std::uint64_t> adopt_chat_thread_setups(
      std::shared_ptr<LegacySwiftMigration> service, std::vector<PreferenceEntry> entries, Tally& tally) = 0;
};

// The arms of a platform that gives no location for the older
// application's data: every item finds nothing and reads nothing.
class UnlocatedArms final : public MigrationArms {
 public:
  boost::asio::awaitable<ItemOutcome> migrate(std::shared_ptr<LegacySwiftMigration> service, SkipTopUp& skip_top_up,
                                              Journal& journal, MigrationItem item) override;
  boost::asio::awaitable<ItemOutcome> repair_routines(std::shared_ptr<LegacySwiftMigration> service,
                                                      SkipTopUp& skip_top_up, Journal& journal) override;
  boost::asio::awaitable<std::uint64_t> adopt_chat_thread_setups(std::shared_ptr<LegacySwiftMigration> service,
                                                                 std::vector<PreferenceEntry> entries,
                                                                 Tally& tally) override;
};

// The owner text of the signed-in account, none while no one is signed in.
using OwnerLookup = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct MigrationDependencies {
  std::filesystem::path app_data;
  // Fixed here for the life of the service: false and none on Linux.
  bool enabled = false;
  std::optional<std::filesystem::path> source;
  boost::asio::any_io_executor executor;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<const LegacyPreferenceSource> preferences;
  // Null: every item finds nothing (UnlocatedArms).
  std::shared_ptr<MigrationArms> arms;
  // Null: no one is ever signed in.
  OwnerLookup owner;
};

class LegacySwiftMigration : public std::enable_shared_from_this<LegacySwiftMigration> {
 public:
  static std::shared_ptr<LegacySwiftMigration> create(MigrationDependencies dependencies);
  static std::shared_ptr<const LegacyPreferenceSource> native_preferences();
  LegacySwiftMigration(const LegacySwiftMigration&) = delete;
  LegacySwiftMigration& operator=(const LegacySwiftMigration&) = delete;

  bool enabled() const { return enabled_; }
  const std::optional<std::filesystem::path>& source() const { return source_; }
  const std::filesystem::path& journal_path() const { return journal_path_; }
  // The folder of journal.json, where every file of the migration lives.
  std::filesystem::path journal_directory() const;
  const core::Clock& clock() const { return *clock_; }
  const LegacyPreferenceSource& preferences() const { return *preferences_; }
  MigrationArms& arms() const { return *arms_; }

  // True from the start; set again (waking its watchers) when a run
  // reaches its first item past the profile and when any run ends.
  core::Watch<bool>& profile_settled() { return profile_settled_; }
  core::Watch<CarriedPreferences>& carried_preferences() { return carried_preferences_; }

  // Keeps the first listener it is given.
  void set_change_listener(MigrationChangeListener listener);
  // Spawn a run (mode Startup, Retry) and return at once.
  void start();
  void retry();
  // Starts the sign-in waiter unless one is active.
  void wait_for_sign_in();
  bool sign_in_waiting() const { return sign_in_waiting_.load(); }
  // Whether a run of this process has begun work on items.
  bool items_started() const { return items_started_.load(); }

  boost::asio::awaitable<std::expected<void, MigrationReason>> run(RunMode mode);
  // The item dispatcher: the item's arm, driven to its end; its outcome
  // unchanged. `signIn` is an empty success; `tavrenMemory`, `agentMail`,
  // `scratchpad`, `sshKnownHosts` and `otherStores` find nothing at once.
  static boost::asio::awaitable<ItemOutcome> run_item(std::shared_ptr<LegacySwiftMigration> service,
                                                      SkipTopUp& skip_top_up, Journal& journal,
                                                      MigrationItem item);

  // The cached copy, else journal.json: none when the file is missing or
  // was set aside (damaged, or larger than 4 MiB); `sourceFutureVersion`
  // for a newer build's journal (left untouched); `targetUnavailable` when
  // it cannot be looked at, is not a regular file or cannot be read.
  std::expected<std::optional<Journal>, MigrationReason> load_journal();
  std::expected<void, MigrationReason> store_journal(Journal journal);
  // A store whose failure only logs "legacy_swift.migration_checkpoint_skipped".
  void checkpoint(const Journal& journal);
  // Renames journal.json to journal.unreadable-<ms>.json, or logs
  // "legacy_swift.migration_journal_kept" and leaves it.
  void quarantine_journal();
  std::optional<Journal> cached_journal() const;
  // Hands the journal's carried preferences on, waking the watchers only
  // when a member differs.
  void publish_carried(const Journal& journal);

  // Tries the run lock without waiting.
  bool run_in_progress();

  // migration_status.cpp
  LegacySwiftMigrationStatus status();
  std::optional<StartupNotice> bootstrap_notice();
  // migration_scratchpad.cpp
  std::optional<StagedNote> staged_scratchpad() const;

  // Ends the background runs and the waiter (each leaves at its next wait).
  boost::asio::awaitable<void> stop();

 private:
  explicit LegacySwiftMigration(MigrationDependencies dependencies);

  static boost::asio::awaitable<void> run_in_background(std::shared_ptr<LegacySwiftMigration> self, RunMode mode);
  static boost::asio::awaitable<void> sign_in_waiter(std::shared_ptr<LegacySwiftMigration> self);
  boost::asio::awaitable<std::expected<void, MigrationReason>> run_locked(RunMode mode);
  boost::asio::awaitable<std::expected<void, MigrationReason>> run_items(Journal& journal, RunMode mode);
  boost::asio::awaitable<std::expected<void, MigrationReason>> run_one(Journal& journal, MigrationItem item,
                                                                       SkipTopUp& skip_top_up);
  boost::asio::awaitable<std::expected<void, MigrationReason>> finish_items(Journal& journal,
                                                                            SkipTopUp& skip_top_up);
  std::expected<void, MigrationReason> store_blocked(Journal& journal, MigrationItem item);
  void announce_settled();
  void notify(const MigrationChange& change);
  bool waits_for_sign_in() const;
  std::int64_t now_unix_ms() const;

  const std::filesystem::path app_data_;
  const std::filesystem::path journal_path_;
  const bool enabled_;
  const std::optional<std::filesystem::path> source_;
  const std::shared_ptr<const core::Clock> clock_;
  const std::shared_ptr<const LegacyPreferenceSource> preferences_;
  const std::shared_ptr<MigrationArms> arms_;
  const OwnerLookup owner_;
  core::Watch<bool> profile_settled_{true};
  core::Watch<CarriedPreferences> carried_preferences_;
  mutable std::mutex cache_mutex_;
  std::optional<Journal> cache_;  // guarded by cache_mutex_
  core::AsyncMutex run_lock_;
  std::mutex listener_mutex_;
  std::shared_ptr<const MigrationChangeListener> listener_;  // guarded by listener_mutex_
  std::atomic<bool> sign_in_waiting_{false};
  std::atomic<bool> items_started_{false};
  bool profile_announced_ = false;  // only while a run holds the run lock
  core::TaskSet tasks_;
};

}  // namespace vz::import::legacy_swift_migration
