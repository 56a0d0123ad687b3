#pragma once

// The one reader of the later items' documents at the location of the
// older application's data: a JSON file of the location folder, read
// through the import's checked file layer on the blocking pool.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/migration_vocabulary.hpp"
#include "libs/core/json/json.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::import::legacy_swift_migration::profile {
struct ProfileContext;
}

namespace vz::import::legacy_swift_migration::sources {

inline constexpr std::size_t kMaxSourceNesting = 64;

// Blocking. The document `name` in `folder`: none when it is missing;
// `sourceUnreadable` for a refused file, `sourceInvalid` for one that is no
// JSON.
std::expected<std::optional<core::Json>, MigrationReason> read_document(const std::filesystem::path& folder,
                                                                        std::string_view name);

// The same on `pool`; `targetUnavailable` when the pool fails the read.
boost::asio::awaitable<std::expected<std::optional<core::Json>, MigrationReason>> load_document(
    core::BlockingPool* pool, std::filesystem::path folder, std::string name);

enum class Shape : std::uint8_t { Any, Array, Object };

// An item's document at the service's location, or the item's outcome
// without one: `notPresent` without a location or a file, the read's
// reason when it fails, `sourceInvalid` for another shape.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::Json>, ItemOutcome>> item_document(
    std::shared_ptr<LegacySwiftMigration> service, core::BlockingPool* pool, std::string name, Shape shape);

// The owner the plugin service gives for the signed-in account; none
// without one or without a plugin service.
boost::asio::awaitable<std::optional<std::string>> signed_in_owner(
    std::shared_ptr<const profile::ProfileContext> context);

}  // namespace vz::import::legacy_swift_migration::sources
