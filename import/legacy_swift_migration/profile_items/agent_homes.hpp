#pragma once

// The `agentHomes` item: for each Agent the migration carried, the older
// home's memory notes (MEMORY.md), user notes (USER.md) and skills written
// into the Agent's home here through the mind service.
//
// The older homes at the profile's location: "Agents/<Agent UUID>/" with
// MEMORY.md, USER.md and "skills/<skill id>/SKILL.md". Only real folders
// named by a UUID count; a link is passed over. Memory files are written by
// compare-and-swap against a fresh snapshot of the home, and only where the
// Agent holds no notes of that kind here yet: notes it has are kept
// (`memoryKept`), so a rerun writes nothing twice. Skills are installed
// where absent (`skillExists`). Every text read from an older home is held
// as a secret text, wiped when it is let go.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::import::legacy_swift_migration::homes {

inline constexpr std::string_view kAgentsFolderName = "Agents";
inline constexpr std::size_t kMaxOlderMemoryBytes = 262'144;
inline constexpr std::size_t kMaxOlderSkillBytes = 1'048'576;
inline constexpr std::size_t kMaxOlderSkills = 512;

// One entry of the older Agents folder.
struct HomeEntry {
  std::string name;
  bool folder = false;
};

// Blocking. The Agents folder's entries in listing order; none when there
// is no such folder (or it is not a real one).
std::optional<std::vector<HomeEntry>> list_home_entries(const std::filesystem::path& source);

boost::asio::awaitable<ItemOutcome> migrate_agent_homes(std::shared_ptr<LegacySwiftMigration> service,
                                                        std::shared_ptr<const profile::ProfileContext> context,
                                                        Journal& journal);

// None when the home was handled, or the reason it is left behind whole.
boost::asio::awaitable<std::optional<MigrationReason>> migrate_one_home(
    std::shared_ptr<LegacySwiftMigration> service, std::shared_ptr<const profile::ProfileContext> context,
    core::Uuid agent, std::string older_home, Tally& tally);

}  // namespace vz::import::legacy_swift_migration::homes
