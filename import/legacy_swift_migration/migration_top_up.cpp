/*
 * Decides whether the one-time top-up is still due and carries it out. The repair of the routines
 * is awaited first and the adoption of chat thread setups after it; the marker is written last,
 * once both have shown no unavailable target, so a run cut short stays due.
 */
#include "import/legacy_swift_migration/migration_top_up.hpp"

#include <sys/stat.h>

#include <utility>

#include "libs/core/log.hpp"

namespace vz::import::legacy_swift_migration::top_up {
namespace {

bool notes_unavailable(const Tally& tally) { return tally.reasons.contains(MigrationReason::TargetUnavailable); }

}  // namespace

bool due(const Journal& journal, const std::filesystem::path& folder) {
  if (!is_done(journal.record(MigrationItem::Routines).status)) return false;
  if (!is_done(journal.record(MigrationItem::Preferences).status)) return false;
  struct stat seen {};
  const std::filesystem::path marker = folder / kMarkerName;
  // Any lstat failure counts as no marker, while a dangling link counts as one.
  return ::lstat(marker.c_str(), &seen) != 0;
}

// The shared pointer keeps the service alive across the waits; the journal and `skip_top_up` are
// references, so the caller must keep them until the coroutine ends.
boost::asio::awaitable<void> run(std::shared_ptr<LegacySwiftMigration> service, SkipTopUp& skip_top_up,
                                 Journal& journal, std::filesystem::path folder) {
  auto repairing = service->arms().repair_routines(service, skip_top_up, journal);
  const ItemOutcome routines = co_await std::move(repairing);

  auto entries = service->preferences().read({std::string(kChatThreadSetupsKey)});
  Tally chat_setups;
  auto adopting = service->arms().adopt_chat_thread_setups(service, std::move(entries), chat_setups);
  const std::uint64_t adopted = co_await std::move(adopting);
  chat_setups.add_migrated(adopted);

  const bool complete = routines && !notes_unavailable(*routines) && !notes_unavailable(chat_setups);
  // The marker is attempted only after a complete top-up; a failed write defers it just like a
  // failed repair.
  if (!complete || !write_private_atomically(folder / kMarkerName, kMarkerBytes)) {
    core::log_warn("legacy_swift.migration_top_up_deferred");
  }
  core::log_info("legacy_swift.migration_top_up",
                 {{"routines", routines ? name(routines->status()) : std::string_view("none")},
                  {"routines_held", routines ? routines->skipped : 0u},
                  {"chat_setups", chat_setups.migrated}});
}

}  // namespace vz::import::legacy_swift_migration::top_up
