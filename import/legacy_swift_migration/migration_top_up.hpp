#pragma once

// The top-up: once per installation, after `routines` and `preferences`
// are done, the routine migration runs again in its repair mode and the
// older application's chat thread setups are adopted. `top-up-1.json` in
// the journal folder marks it done; it is written only when the repair
// succeeded and nothing noted `targetUnavailable`, else
// "legacy_swift.migration_top_up_deferred" is logged and a later run finds
// it due again.

#include <filesystem>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"

namespace vz::import::legacy_swift_migration::top_up {

inline constexpr std::string_view kMarkerName = "top-up-1.json";
inline constexpr std::string_view kMarkerBytes = R"({"schemaVersion":1})";
inline constexpr std::string_view kChatThreadSetupsKey = "vzen.chatThreadSetups";

// Both items done and nothing at all (of any kind) named like the marker.
bool due(const Journal& journal, const std::filesystem::path& folder);

boost::asio::awaitable<void> run(std::shared_ptr<LegacySwiftMigration> service, SkipTopUp& skip_top_up,
                                 Journal& journal, std::filesystem::path folder);

}  // namespace vz::import::legacy_swift_migration::top_up
