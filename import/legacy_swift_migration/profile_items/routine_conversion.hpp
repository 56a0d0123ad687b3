#pragma once

// The `routines` item: the rest of each carried routine's state. The
// `profileData` item brought the routines in switched off and recorded
// their identifiers; this converter gives each its workspace, keeps it off
// when it was paused or still waiting for its builder in the older
// application or its workspace did not come over, makes it wait for its
// provider account when that account must sign in here first, moves an
// overdue next run to the cadence's next time, and enables the rest. Each
// Agent's book is written at most once, under its revision check, so a
// book the user changed meanwhile is kept. The top-up runs it again with
// the repair switch, which looks only at routines something held back.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "persistence/legacy_import/legacy_routine_waits.hpp"

namespace vz::import::legacy_swift_migration::profile {

enum class Repair : std::uint8_t { Off, On };

// The account a routine of an Agent runs with.
struct RoutineAccountChoice {
  enum class Kind : std::uint8_t { Account, NoAccount, NotCarried };
  Kind kind = Kind::NoAccount;
  persistence::legacy_routine_waits::WaitProvider provider = persistence::legacy_routine_waits::WaitProvider::Claude;
  core::Uuid account;
};
RoutineAccountChoice routine_account(const RoutineAccounts& accounts, domain::AgentEngine engine,
                                     const core::Uuid& profile);

// Reads the located profile's routine document (none: `notPresent`).
boost::asio::awaitable<ItemOutcome> migrate_routines(std::shared_ptr<LegacySwiftMigration> service,
                                                     std::shared_ptr<const ProfileContext> context, Journal& journal,
                                                     Repair repair);

// The conversion over the routine document's bytes.
boost::asio::awaitable<ItemOutcome> carry_routines(std::shared_ptr<LegacySwiftMigration> service,
                                                   std::shared_ptr<const ProfileContext> context,
                                                   const Journal& journal, std::string routines,
                                                   RoutineAccounts accounts, Repair repair);

}  // namespace vz::import::legacy_swift_migration::profile
