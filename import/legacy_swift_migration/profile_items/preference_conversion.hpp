#pragma once

// The `preferences` item: the older Mac application's 30 preference keys,
// read in seven groups through the service's preference source, each
// written into a settings document that does not exist yet (shell, usage
// meter and theme; notifications; Agent messaging), kept in the journal's
// `carriedPreferences` for the window, handed to the chat setup adoption,
// counted as not carried (no counterpart, a safety setting that starts
// off, presence asked again), or refused as invalid. A document this
// application already holds always wins. With nothing read and no start-up
// carry marker the item is `notPresent` and writes nothing; on Linux the
// source answers nothing, so only the marker can make it write the default
// shell documents.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"

namespace vz::import::legacy_swift_migration::profile {

boost::asio::awaitable<ItemOutcome> migrate_preferences(std::shared_ptr<LegacySwiftMigration> service,
                                                        std::shared_ptr<const ProfileContext> context,
                                                        Journal& journal);

// The notification and Agent messaging documents: how many fields were
// written, or `targetUnavailable`.
boost::asio::awaitable<std::expected<std::uint32_t, MigrationReason>> adopt_document_preferences(
    std::shared_ptr<LegacySwiftMigration> service, persistence::PersistenceService persistence, Tally& tally);

// Whether a safety setting's value is on: true, a number other than 0, or a
// text whose first character after white space, one sign and any zeros is
// one of "TtYy" or "1" to "9".
bool preference_is_on(const LegacySwiftPreference& value);

}  // namespace vz::import::legacy_swift_migration::profile
