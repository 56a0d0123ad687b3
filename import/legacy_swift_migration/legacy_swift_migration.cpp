/*
 * Holds the migration service's frame: its construction, background runs, change listener,
 * dispatch of single items and the journal that records progress. Loading goes through an
 * in-memory copy first and the file second, and storing updates that copy only after the file is
 * written. A journal that cannot be understood is moved aside and treated as absent, while one
 * from a newer build is left in place and reported as an error. The listener and the cached
 * journal each have their own mutex.
 */
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "libs/core/clock.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/log.hpp"

namespace vz::import::legacy_swift_migration {

// Finds nothing for any key, so callers take their path for absent preferences.
std::vector<PreferenceEntry> NativePreferences::read(const std::vector<std::string>&) const { return {}; }

boost::asio::awaitable<ItemOutcome> UnlocatedArms::migrate(std::shared_ptr<LegacySwiftMigration>, SkipTopUp&,
                                                           Journal&, MigrationItem) {
  co_return Tally::with_status(ItemStatus::NotPresent);
}

boost::asio::awaitable<ItemOutcome> UnlocatedArms::repair_routines(std::shared_ptr<LegacySwiftMigration>, SkipTopUp&,
                                                                   Journal&) {
  co_return Tally::with_status(ItemStatus::NotPresent);
}

boost::asio::awaitable<std::uint64_t> UnlocatedArms::adopt_chat_thread_setups(std::shared_ptr<LegacySwiftMigration>,
                                                                              std::vector<PreferenceEntry>, Tally&) {
  co_return 0;
}

// journal_path_ is built from the member app_data_, so app_data_ must be declared before it in the
// class. Preferences and arms have defaults when null; the clock has none and is later used
// unchecked.
LegacySwiftMigration::LegacySwiftMigration(MigrationDependencies dependencies)
    : app_data_(std::move(dependencies.app_data)),
      journal_path_(app_data_ / kJournalFolderName / kJournalFileName),
      enabled_(dependencies.enabled),
      source_(std::move(dependencies.source)),
      clock_(std::move(dependencies.clock)),
      preferences_(dependencies.preferences ? std::move(dependencies.preferences) : native_preferences()),
      arms_(dependencies.arms ? std::move(dependencies.arms) : std::make_shared<UnlocatedArms>()),
      owner_(std::move(dependencies.owner)),
      tasks_(std::move(dependencies.executor)) {}

// start and retry call shared_from_this, which throws unless a shared_ptr owns the object, so
// instances should come from here.
std::shared_ptr<LegacySwiftMigration> LegacySwiftMigration::create(MigrationDependencies dependencies) {
  return std::shared_ptr<LegacySwiftMigration>(new LegacySwiftMigration(std::move(dependencies)));
}

std::shared_ptr<const LegacyPreferenceSource> LegacySwiftMigration::native_preferences() {
  return std::make_shared<const NativePreferences>();
}

std::filesystem::path LegacySwiftMigration::journal_directory() const {
  std::filesystem::path folder = journal_path_.parent_path();
  return folder.empty() ? app_data_ : folder;
}

// The first non-empty listener stays for good; later calls are ignored.
void LegacySwiftMigration::set_change_listener(MigrationChangeListener listener) {
  std::lock_guard lock(listener_mutex_);
  if (!listener_ && listener) listener_ = std::make_shared<const MigrationChangeListener>(std::move(listener));
}

void LegacySwiftMigration::notify(const MigrationChange& change) {
  // The pointer is copied under the lock and called after its release, so a listener may call back
  // into this object without deadlocking on listener_mutex_.
  std::shared_ptr<const MigrationChangeListener> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) (*listener)(change);
}

void LegacySwiftMigration::start() { tasks_.start(run_in_background(shared_from_this(), RunMode::Startup), "run"); }

void LegacySwiftMigration::retry() { tasks_.start(run_in_background(shared_from_this(), RunMode::Retry), "retry"); }

// Holding self by value in the coroutine frame keeps the service alive until the run ends. The
// run's result is discarded.
boost::asio::awaitable<void> LegacySwiftMigration::run_in_background(std::shared_ptr<LegacySwiftMigration> self,
                                                                     RunMode mode) {
  auto running = self->run(mode);
  (void)co_await std::move(running);
}

boost::asio::awaitable<void> LegacySwiftMigration::stop() {
  auto stopping = tasks_.stop();
  co_await std::move(stopping);
}

bool LegacySwiftMigration::run_in_progress() {
  // A lock gained here is released on return, so the answer is only a snapshot and reserves
  // nothing for the caller.
  auto guard = run_lock_.try_lock();
  return !guard.has_value();
}

// skip_top_up and journal are held by reference across the wait, so both must outlive the returned
// awaitable.
boost::asio::awaitable<ItemOutcome> LegacySwiftMigration::run_item(std::shared_ptr<LegacySwiftMigration> service,
                                                                   SkipTopUp& skip_top_up, Journal& journal,
                                                                   MigrationItem item) {
  switch (item) {
    case MigrationItem::SignIn:
      // Yields an empty tally without reaching the arms, unlike the group below, which is reported
      // as not present.
      co_return Tally{};
    case MigrationItem::TavrenMemory:
    case MigrationItem::AgentMail:
    case MigrationItem::Scratchpad:
    case MigrationItem::SshKnownHosts:
    case MigrationItem::OtherStores:
      co_return Tally::with_status(ItemStatus::NotPresent);
    default:
      break;
  }
  // Taken before service is moved into the call, after which the pointer is empty.
  MigrationArms& arms = service->arms();
  auto migrating = arms.migrate(std::move(service), skip_top_up, journal, item);
  co_return co_await std::move(migrating);
}

// ---- the journal ----

std::optional<Journal> LegacySwiftMigration::cached_journal() const {
  std::lock_guard lock(cache_mutex_);
  return cache_;
}

// Has three outcomes: a journal, an empty optional when there is none to use, or a reason when the
// caller must not go on as if there were none.
std::expected<std::optional<Journal>, MigrationReason> LegacySwiftMigration::load_journal() {
  if (auto cached = cached_journal()) return cached;
  struct stat seen {};
  // lstat does not follow links, so a symbolic link at this path fails the regular-file test
  // below.
  if (::lstat(journal_path_.c_str(), &seen) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(MigrationReason::TargetUnavailable);
  }
  if (!S_ISREG(seen.st_mode)) return std::unexpected(MigrationReason::TargetUnavailable);
  // The size is tested before reading, so an oversized file is set aside without being loaded.
  if (static_cast<std::uintmax_t>(seen.st_size) > kMaxJournalBytes) {
    quarantine_journal();
    return std::nullopt;
  }
  auto bytes = core::read_bounded(journal_path_, kMaxJournalBytes);
  if (!bytes) return std::unexpected(MigrationReason::TargetUnavailable);
  // Must come before read_journal: a newer format could fail to parse or show another schema
  // version, and would then be moved aside as unreadable.
  if (written_by_newer_build(*bytes)) return std::unexpected(MigrationReason::SourceFutureVersion);
  auto journal = read_journal(*bytes);
  if (!journal || journal->schema_version != 1) {
    quarantine_journal();
    return std::nullopt;
  }
  {
    std::lock_guard lock(cache_mutex_);
    cache_ = *journal;
  }
  publish_carried(*journal);
  return std::move(*journal);
}

// The write comes first, so after a failure the cache and the published preferences still match
// the last journal loaded or stored.
std::expected<void, MigrationReason> LegacySwiftMigration::store_journal(Journal journal) {
  const std::string bytes = write_journal(journal);
  if (auto written = write_private_atomically(journal_path_, bytes); !written) return written;
  publish_carried(journal);
  std::lock_guard lock(cache_mutex_);
  cache_ = std::move(journal);
  return {};
}

// A failed write is only logged, so the caller carries on and the file keeps its earlier state.
void LegacySwiftMigration::checkpoint(const Journal& journal) {
  if (!store_journal(journal)) core::log_warn("legacy_swift.migration_checkpoint_skipped");
}

// Renames within the same folder, keeping the content: at 1500 ms the file becomes
// journal.unreadable-1500.json. If the rename fails the file stays put, yet load_journal still
// reports no journal.
void LegacySwiftMigration::quarantine_journal() {
  const std::int64_t ms = std::max<std::int64_t>(0, clock_->now_unix_ms());
  const std::filesystem::path aside = journal_directory() / ("journal.unreadable-" + std::to_string(ms) + ".json");
  std::error_code error;
  std::filesystem::rename(journal_path_, aside, error);
  if (error) core::log_warn("legacy_swift.migration_journal_kept");
}

void LegacySwiftMigration::publish_carried(const Journal& journal) {
  // Sets the value only when it differs, so repeated checkpoints with the same flag do not set it
  // again.
  if (carried_preferences_.get() != journal.carried_preferences) {
    carried_preferences_.set(journal.carried_preferences);
  }
}

// A clock set before 1970 gives 0 rather than a negative time.
std::int64_t LegacySwiftMigration::now_unix_ms() const { return std::max<std::int64_t>(0, clock_->now_unix_ms()); }

}  // namespace vz::import::legacy_swift_migration
