#pragma once

// The window's commands of the Mac app migration:
//
//   legacy_swift_migration_status          the status view;
//   legacy_swift_migration_retry           a run started when the view says
//                                          a retry would do something, then
//                                          the view with "canRetry" false;
//   legacy_swift_migration_dismiss_notice  the report notice's marker
//                                          written (only while the service
//                                          is enabled), then the view;
//   legacy_swift_migration_scratchpad      {"schemaVersion": 1, "note"}, the
//                                          staged note or null.
//
// Each takes {"schemaVersion": 1} (or [1]) and nothing else. The dispatcher
// refuses any window but the main one before a body runs; another version
// is "unsupported_schema".

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/described.hpp"
#include "libs/core/json.hpp"

namespace vz::import::legacy_swift_migration {

class LegacySwiftMigration;

inline constexpr domain::CommandError kMigrationUnsupportedSchema{"unsupported_schema",
                                                                  "This state was written by a newer Velmora build."};
inline constexpr domain::CommandError kNoticeNotClosed{"invalid_request", "The notice couldn\u2019t be closed. Try again."};

struct MigrationRequest {
  std::uint16_t schema_version = 0;
};
VZ_DESCRIBED(MigrationRequest);

using MigrationReply = std::expected<core::Json, domain::CommandFailure>;

boost::asio::awaitable<MigrationReply> legacy_swift_migration_status_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request);
boost::asio::awaitable<MigrationReply> legacy_swift_migration_retry_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request);
boost::asio::awaitable<MigrationReply> legacy_swift_migration_dismiss_notice_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request);
boost::asio::awaitable<MigrationReply> legacy_swift_migration_scratchpad_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request);

}  // namespace vz::import::legacy_swift_migration
