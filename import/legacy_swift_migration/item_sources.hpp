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

#include "import/legacy_swift_migration/migration_vocabulary.hpp"
#include "libs/core/json.hpp"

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

// The owner the plugin service gives for the signed-in account; none
// without one or without a plugin service.
boost::asio::awaitable<std::optional<std::string>> signed_in_owner(
    std::shared_ptr<const profile::ProfileContext> context);

}  // namespace vz::import::legacy_swift_migration::sources
