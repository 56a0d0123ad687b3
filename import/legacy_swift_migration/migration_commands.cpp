#include "import/legacy_swift_migration/migration_commands.hpp"

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/migration_scratchpad.hpp"
#include "import/legacy_swift_migration/migration_status.hpp"
#include "libs/core/json_codec.hpp"

namespace vz::import::legacy_swift_migration {
namespace {

namespace codec = core::codec;

constexpr auto kMigrationRequest = codec::record<MigrationRequest>(
    "LegacySwiftMigrationRequest", {.positional = codec::Positional::Allowed},
    codec::field("schemaVersion", &MigrationRequest::schema_version));

std::unexpected<domain::CommandFailure> unsupported() {
  return std::unexpected(domain::CommandFailure(kMigrationUnsupportedSchema));
}

}  // namespace

VZ_DESCRIBE(kMigrationRequest)

boost::asio::awaitable<MigrationReply> legacy_swift_migration_status_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request) {
  if (request.schema_version != 1) co_return unsupported();
  co_return to_json(migration->status());
}

boost::asio::awaitable<MigrationReply> legacy_swift_migration_retry_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request) {
  if (request.schema_version != 1) co_return unsupported();
  if (migration->status().can_retry) migration->retry();
  LegacySwiftMigrationStatus answer = migration->status();
  answer.can_retry = false;
  co_return to_json(answer);
}

boost::asio::awaitable<MigrationReply> legacy_swift_migration_dismiss_notice_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request) {
  if (request.schema_version != 1) co_return unsupported();
  if (migration->enabled()) {
    auto written =
        write_private_atomically(migration->journal_directory() / kNoticeMarkerName, kNoticeMarkerBytes);
    if (!written) co_return std::unexpected(domain::CommandFailure(kNoticeNotClosed));
  }
  co_return to_json(migration->status());
}

boost::asio::awaitable<MigrationReply> legacy_swift_migration_scratchpad_body(
    std::shared_ptr<LegacySwiftMigration> migration, MigrationRequest request) {
  if (request.schema_version != 1) co_return unsupported();
  auto note = migration->staged_scratchpad();
  co_return core::Json{{"schemaVersion", 1}, {"note", note ? to_json(*note) : core::Json()}};
}

}  // namespace vz::import::legacy_swift_migration
