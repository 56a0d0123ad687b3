#pragma once

// The `profileData` item: the older application's Agents and routines,
// carried through the profile-folder import's automatic pair. The journal
// learns the identifier maps and the profile's fingerprint before anything
// is applied; a profile applied before only has its maps rebuilt when the
// journal holds another fingerprint. Every carried routine arrives
// switched off. Workspaces and chats are items of their own and are not
// counted here.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"

namespace vz::import::legacy_swift_migration::profile {

// Reads the profile at the service's location (none: `notPresent`).
boost::asio::awaitable<ItemOutcome> migrate_profile_data(std::shared_ptr<LegacySwiftMigration> service,
                                                         std::shared_ptr<const ProfileContext> context,
                                                         Journal& journal);

// From step 2 on, over sources already read.
boost::asio::awaitable<ItemOutcome> carry_profile_data(std::shared_ptr<LegacySwiftMigration> service,
                                                       std::shared_ptr<const ProfileContext> context,
                                                       Journal& journal, OwnedSources sources);

// The located profile, read on the blocking pool; none without a location.
boost::asio::awaitable<std::expected<std::optional<ProfileDocuments>, MigrationReason>> located_profile(
    std::shared_ptr<LegacySwiftMigration> service, std::shared_ptr<const ProfileContext> context);

}  // namespace vz::import::legacy_swift_migration::profile
