/*
 * Reads the older profile's JSON documents from its folder and carries their agents and routines
 * over through the import service. Reading runs on the blocking pool, and the import is first
 * planned, then applied. Between the two steps the journal is stored with the old-to-new id maps
 * and the source fingerprint, so a later run can tell whether its maps belong to the import
 * already made. Failures at each stage become a `MigrationReason`, and the row counts become a
 * `Tally`.
 */
#include "import/legacy_swift_migration/profile_items/profile_data.hpp"

#include <utility>

#include "import/legacy_swift_migration/profile_readers.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"

namespace vz::import::legacy_swift_migration::profile {

using core::codec::kInPlace;
using core::codec::in_place_members;
namespace {

using Reason = MigrationReason;

// A clock out of range is reported as an invalid source, since it has no reason of its own here.
// `Interrupted` leaves the switch and takes the final return, which also gives the function a
// result for a value outside the enumerators.
Reason reason_of(AutomaticImportFailure failure) {
  switch (failure) {
    case AutomaticImportFailure::ClockOutOfRange:
    case AutomaticImportFailure::SourceInvalid:
      return Reason::SourceInvalid;
    case AutomaticImportFailure::TargetUnavailable:
      return Reason::TargetUnavailable;
    case AutomaticImportFailure::TargetFull:
      return Reason::TargetFull;
    case AutomaticImportFailure::SourceTooLarge:
      return Reason::SourceTooLarge;
    case AutomaticImportFailure::SourceUnreadable:
      return Reason::SourceUnreadable;
    case AutomaticImportFailure::Interrupted:
      break;
  }
  return Reason::InterruptedRepeatedly;
}

// The `id`s of the rows of one profile document that read as UUIDs.
std::vector<core::Uuid> row_ids(const std::optional<std::string>& bytes) {
  std::vector<core::Uuid> ids;
  if (!bytes) return ids;
  auto rows = array_rows(*bytes);
  if (!rows) return ids;
  for (const core::Json& row : *rows) {
    const auto text = optional_text(row, "id", 64);
    if (const auto id = text ? core::Uuid::parse(*text) : std::nullopt) ids.push_back(*id);
  }
  return ids;
}

// A saved connection's port where it stands: an integer of any other type
// is no port, one out of range is judged where the connection is used.
struct ConnectionPort {
  // Points into the row it was read from, so it must not outlive that row. Null means the row has
  // no port.
  const core::Json* port = nullptr;
};
// Other members of a row are ignored and an absent port is allowed, so neither costs the
// connection.
constexpr auto kConnectionPort =
    core::codec::record<ConnectionPort>("ConnectionPort", {.unknown = core::UnknownMembers::Ignore},
                                        core::codec::field("port", &ConnectionPort::port, kInPlace).defaulted());

// Settles a run whose sources were imported before: nothing is imported again, and the tally
// counts the ids in the journal. Two agents and three routines give 5 migrated, with
// `AlreadyPresent` noted.
boost::asio::awaitable<ItemOutcome> already_applied(std::shared_ptr<const ProfileContext> context, Journal& journal,
                                                    OwnedSources sources, std::string fingerprint) {
  // With an equal fingerprint the maps already belong to this import and stay as they are, because
  // they may hold new ids that the sources cannot tell. Otherwise they are filled from the
  // sources, each id standing for itself.
  if (journal.profile_fingerprint != fingerprint) {
    for (const core::Uuid& id : row_ids(sources.agents)) {
      // An agent is entered only if its profile can be loaded from the store. A failed load and an
      // absent profile both leave it out, while routines are entered without such a check.
      auto loading = persistence::load_agent_profile(context->persistence, id);
      const auto profile = co_await std::move(loading);
      if (profile && *profile) journal.agent_ids[id] = id;
    }
    for (const core::Uuid& id : row_ids(sources.routines)) journal.routine_ids[id] = id;
    // Set after the agents are looked up, so leaving early during that loop does not mark the maps
    // as matching.
    journal.profile_fingerprint = std::move(fingerprint);
  }
  Tally tally;
  tally.add_migrated(static_cast<std::uint64_t>(journal.agent_ids.size()) + journal.routine_ids.size());
  tally.note(Reason::AlreadyPresent);
  co_return tally;
}

// One `skipped` and one `rowSkipped` per skipped row, saturating.
void tally_source(Tally& tally, const LegacySourceReport& report) {
  if (report.outcome == LegacySourceOutcome::Rejected) tally.note(Reason::SourceInvalid);
  // Returns before `reasons[...]` is touched, since indexing would enter `RowSkipped` with a count
  // of 0.
  if (report.rows_skipped == 0) return;
  tally.add_skipped(report.rows_skipped);
  tally.reasons[Reason::RowSkipped] = saturating_add(tally.reasons[Reason::RowSkipped], report.rows_skipped);
}

// Workspaces are not counted here, only agents and routines.
Tally tally_report(const LegacyImportReport& report) {
  Tally tally;
  tally.add_migrated(report.agents.rows_imported);
  tally.add_migrated(report.routines.rows_imported);
  tally_source(tally, report.agents);
  tally_source(tally, report.routines);
  return tally;
}

}  // namespace

// One unreadable document fails the whole read, so a caller never gets part of a profile as if it
// were complete. A document that does not exist just leaves its member empty.
std::expected<ProfileDocuments, MigrationReason> read_profile_documents(const std::filesystem::path& folder) {
  ProfileDocuments documents;
  for (auto [name, member] : {std::pair{"agents.json", &documents.sources.agents},
                              std::pair{"workspaces.json", &documents.sources.workspaces},
                              std::pair{"routines.json", &documents.sources.routines}}) {
    // Two levels of result: the outer one fails when the file cannot be opened properly, the inner
    // one is empty when there is no file.
    auto opened = preflight(folder, name, kMaxLegacySourceBytes);
    if (!opened) return std::unexpected(Reason::SourceUnreadable);
    if (!*opened) continue;
    auto bytes = NativeLegacyImportSource::read(std::move((*opened)->source), (*opened)->path);
    if (!bytes) return std::unexpected(Reason::SourceUnreadable);
    *member = std::move(*bytes);
  }
  auto connections = VZ_TRY(read_saved_connections(folder / kSshConnectionsFileName));
  documents.connections = std::move(connections);
  return documents;
}

// No file means no saved connections, which is a success. A document that is not a usable array
// fails the read, but a single bad row is merely left out.
std::expected<ssh::SavedConnections, MigrationReason> read_saved_connections(const std::filesystem::path& file) {
  auto opened = preflight_legacy_import_source(file, kMaxLegacySourceBytes);
  if (!opened) return std::unexpected(Reason::SourceUnreadable);
  if (!*opened) return ssh::SavedConnections{};
  auto bytes = NativeLegacyImportSource::read(std::move(**opened), file);
  if (!bytes) return std::unexpected(Reason::SourceUnreadable);
  auto rows = VZ_TRY(array_rows(*bytes));
  ssh::SavedConnections connections;
  for (const core::Json& row : rows) {
    const auto id = optional_text(row, "id", 64);
    const auto uuid = id ? core::Uuid::parse(*id) : std::nullopt;
    const auto destination = optional_text(row, "destination", 255);
    // A row needs both an id that parses as a UUID and a destination; without either it is dropped
    // and the rest go on.
    if (!uuid || !destination) continue;
    ssh::SavedConnection connection{.destination = std::string(*destination), .port = std::nullopt};
    // A port such as `"22"` or 22.0 is not an integer, so the connection is kept without one. An
    // integer is taken as it stands: 70000 is stored as 70000.
    if (const core::Json* port = in_place_members(kConnectionPort, row).port;
        port != nullptr && port->is_number_integer()) {
      connection.port = port->get<std::int64_t>();
    }
    connections.emplace(*uuid, std::move(connection));
  }
  return connections;
}

// Tells three results apart: an empty optional when the service has no source folder, the
// documents when they were read, and a reason when reading failed.
boost::asio::awaitable<std::expected<std::optional<ProfileDocuments>, MigrationReason>> located_profile(
    std::shared_ptr<LegacySwiftMigration> service, std::shared_ptr<const ProfileContext> context) {
  if (!service->source()) co_return std::optional<ProfileDocuments>();
  // The folder is copied into the lambda, so the pool thread does not depend on the service's own
  // value.
  auto reading =
      core::run_blocking(*context->pool, [folder = *service->source()] { return read_profile_documents(folder); });
  auto read = co_await std::move(reading);
  // This outer failure comes from running the work on the pool, not from the files, whose own
  // error is passed on by the next check.
  if (!read) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*read) co_return std::unexpected(read->error());
  co_return std::optional<ProfileDocuments>(std::move(**read));
}

// Only the import sources go further; the saved connections read along with them are not used on
// this path. The service and context are passed by copy first because the second step needs them
// again.
boost::asio::awaitable<ItemOutcome> migrate_profile_data(std::shared_ptr<LegacySwiftMigration> service,
                                                         std::shared_ptr<const ProfileContext> context,
                                                         Journal& journal) {
  auto locating = located_profile(service, context);
  auto located = co_await std::move(locating);
  if (!located) co_return std::unexpected(located.error());
  if (!*located) co_return Tally::with_status(ItemStatus::NotPresent);
  OwnedSources sources = std::move((*located)->sources);
  auto carrying = carry_profile_data(std::move(service), std::move(context), journal, std::move(sources));
  co_return co_await std::move(carrying);
}

// Plans, stores the journal, then applies, and the order matters. Sources that were already
// applied leave before the journal's maps are replaced.
boost::asio::awaitable<ItemOutcome> carry_profile_data(std::shared_ptr<LegacySwiftMigration> service,
                                                       std::shared_ptr<const ProfileContext> context, Journal& journal,
                                                       OwnedSources sources) {
  auto planning = context->import->plan_automatic(*context->pool, service->clock(), std::move(sources));
  auto planned = co_await std::move(planning);
  if (!planned) co_return std::unexpected(reason_of(planned.error()));
  // Copied, because `planned` gives up its sources or is moved from entirely below, while the
  // report is still needed for the fingerprint and the final tally.
  const LegacyImportReport report = planned->plan.report;
  if (report.already_applied) {
    auto keeping = already_applied(context, journal, std::move(planned->sources), report.fingerprint);
    co_return co_await std::move(keeping);
  }
  // The maps are replaced, not added to, so ids from an earlier plan do not linger beside those of
  // this one.
  journal.agent_ids.clear();
  for (const LegacyPlannedAgent& agent : planned->plan.agents) journal.agent_ids[agent.source_id] = agent.id;
  journal.routine_ids.clear();
  for (const LegacyPlannedRoutine& routine : planned->plan.routines)
    journal.routine_ids[routine.source_id] = routine.id;
  journal.profile_fingerprint = report.fingerprint;
  // Must come before applying. If the run stops after the import is applied, the next one finds
  // the same fingerprint in the stored journal and keeps these ids. If storing fails, nothing has
  // been imported yet.
  if (!service->store_journal(journal)) co_return std::unexpected(Reason::TargetUnavailable);
  auto applying = context->import->apply_automatic(*context->pool, std::move(*planned));
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(reason_of(applied.error()));
  // The counts come from the plan's report and are returned only once applying has succeeded.
  co_return tally_report(report);
}

}  // namespace vz::import::legacy_swift_migration::profile
