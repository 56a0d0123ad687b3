/*
 * Asks for the signed-in owner, fetches the list of grants and imports the readable ones one at a
 * time, folding the answers into a single tally. A missing owner or an empty list ends the run
 * early as NotPresent, and a list that cannot be obtained ends it with that error. Entries that
 * carry a reason instead of a grant are counted without reaching the plugin service. One retryable
 * failure marks the whole item Failed, but the counts are kept.
 */
#include "import/legacy_swift_migration/later_items/plugin_credentials.hpp"

#include <optional>
#include <string>
#include <utility>

#include "import/legacy_swift_migration/item_sources.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"

namespace vz::import::legacy_swift_migration::credentials {
namespace {

using Reason = MigrationReason;
using Outcome = platform::LegacyPluginOutcome;

// Counts one import's outcome; true when a retry is due.
bool count(Tally& tally, Outcome outcome) {
  switch (outcome) {
    case Outcome::Imported:
      tally.add_migrated();
      return false;
    case Outcome::AlreadyConnected:
      tally.add_migrated();
      tally.note(Reason::AlreadyPresent);
      return false;
    case Outcome::Unsupported:
      tally.skip(Reason::PluginUnsupported);
      return false;
    case Outcome::Invalid:
      tally.skip(Reason::CredentialInvalid);
      return false;
    case Outcome::Failed:
      // Leaves through the shared tail instead of returning here, so a value outside the listed
      // cases would also count as a retry.
      break;
  }
  tally.skip(Reason::CredentialRetry);
  return true;
}

}  // namespace

SealedGrants sealed_grants(const profile::ProfileContext& context) {
  if (context.sealed_grants) return context.sealed_grants();
  return std::vector<SealedGrant>{};
}

bool any_sealed_store(const profile::ProfileContext&) { return false; }

boost::asio::awaitable<ItemOutcome> migrate_plugin_credentials(std::shared_ptr<const profile::ProfileContext> context) {
  auto asking = sources::signed_in_owner(context);
  std::optional<std::string> owner = co_await std::move(asking);
  if (!owner) {
    // Looked for as the older application would be, though no answer
    // changes the outcome.
    (void)any_sealed_store(*context);
    co_return Tally::with_status(ItemStatus::NotPresent);
  }
  SealedGrants grants = sealed_grants(*context);
  if (!grants) co_return std::unexpected(grants.error());
  if (grants->empty()) co_return Tally::with_status(ItemStatus::NotPresent);
  Tally tally;
  bool retry_due = false;
  for (SealedGrant& grant : *grants) {
    if (const auto* unreadable = std::get_if<Reason>(&grant)) {
      // A revoked grant is noted but does not count as skipped, while other reasons do.
      if (*unreadable == Reason::RevokedInMacApp) {
        tally.note(*unreadable);
      } else {
        tally.skip(*unreadable);
      }
      continue;
    }
    auto importing = context->plugins->import(*owner, std::move(std::get<platform::LegacyPluginGrant>(grant)));
    const Outcome outcome = co_await std::move(importing);
    // count stands to the left of || so that it runs for each imported grant; with retry_due
    // first, short-circuiting would stop the counting after the first failure.
    retry_due = count(tally, outcome) || retry_due;
  }
  if (retry_due) tally.status_override = ItemStatus::Failed;
  co_return tally;
}

}  // namespace vz::import::legacy_swift_migration::credentials
