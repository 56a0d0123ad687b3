#pragma once

// The older application's account choices of one provider, carried right
// after that provider's accounts: each carried chat's binding becomes the
// binding "chat:<thread>" (no account for a chat that used the program's
// own sign-in), and each scope choice a carried policy: "default", "agent:"
// and "workspace:" with the identifiers mapped through the journal;
// "thread:<UUID>" is one more chat binding unless "bindings" names that
// chat. Only accounts imported in this run count. Policies are imported
// before any binding; bindings in list order. Nothing already in the
// registry is changed (`alreadyPresent`); the counters stay, only reasons
// are noted.

#include <memory>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/profile_items/managed_accounts_import.hpp"

namespace vz::import::legacy_swift_migration::homes {

boost::asio::awaitable<void> migrate_bindings(AccountsProvider provider, std::shared_ptr<const core::Json> registry,
                                              std::shared_ptr<const profile::ProfileContext> context,
                                              const Journal& journal, Tally& tally, std::set<core::Uuid> imported);

}  // namespace vz::import::legacy_swift_migration::homes
