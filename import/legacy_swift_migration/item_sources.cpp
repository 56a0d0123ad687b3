/*
 * Turns a file name into parsed JSON in three layers, each wrapping the one before: a blocking
 * read and parse, the same work on a pool, and an item-level form that turns the lack of a usable
 * document into an outcome the item can return as it is. A missing file stays distinct from a
 * failed read all the way up. The last function stands apart and only asks the plugin service for
 * an owner.
 */
#include "import/legacy_swift_migration/item_sources.hpp"

#include <string>
#include <utility>

#include "import/legacy_swift_migration/profile_context.hpp"
#include "import/profile_folder/legacy_import_files_current.hpp"
#include "import/profile_folder/legacy_import_rows.hpp"
#include "libs/core/async/blocking_pool.hpp"

namespace vz::import::legacy_swift_migration::sources {

std::expected<std::optional<core::Json>, MigrationReason> read_document(const std::filesystem::path& folder,
                                                                        std::string_view name) {
  const std::filesystem::path file = folder / name;
  auto opened = preflight_legacy_import_source(file, kMaxLegacySourceBytes);
  if (!opened) return std::unexpected(MigrationReason::SourceUnreadable);
  // The check succeeded but found no file, so an empty optional is returned as a success, not as
  // an error.
  if (!*opened) return std::optional<core::Json>();
  auto bytes = NativeLegacyImportSource::read(std::move(**opened), file);
  if (!bytes) return std::unexpected(MigrationReason::SourceUnreadable);
  auto document = core::parse_json(*bytes, {.max_bytes = kMaxLegacySourceBytes, .max_depth = kMaxSourceNesting});
  if (!document) return std::unexpected(MigrationReason::SourceInvalid);
  return std::optional<core::Json>(std::move(*document));
}

// The pool is dereferenced and must not be null. Folder and name are moved into the job, which
// then owns them while it runs.
boost::asio::awaitable<std::expected<std::optional<core::Json>, MigrationReason>> load_document(
    core::BlockingPool* pool, std::filesystem::path folder, std::string name) {
  auto reading = core::run_blocking(*pool, [folder = std::move(folder), name = std::move(name)] {
    return read_document(folder, name);
  });
  auto read = co_await std::move(reading);
  // The outer result tells whether the job ran; the inner one, returned below, is what the read
  // itself gave.
  if (!read) co_return std::unexpected(MigrationReason::TargetUnavailable);
  co_return std::move(*read);
}

// The error side holds a finished outcome that need not be a failure: a missing file arrives there
// as a NotPresent tally, a wrong shape as SourceInvalid.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::Json>, ItemOutcome>> item_document(
    std::shared_ptr<LegacySwiftMigration> service, core::BlockingPool* pool, std::string name, Shape shape) {
  if (!service->source()) co_return std::unexpected(Tally::with_status(ItemStatus::NotPresent));
  auto reading = load_document(pool, *service->source(), std::move(name));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(ItemOutcome(std::unexpected(read.error())));
  if (!*read) co_return std::unexpected(Tally::with_status(ItemStatus::NotPresent));
  if ((shape == Shape::Array && !(*read)->is_array()) || (shape == Shape::Object && !(*read)->is_object())) {
    co_return std::unexpected(ItemOutcome(std::unexpected(MigrationReason::SourceInvalid)));
  }
  co_return std::make_shared<const core::Json>(std::move(**read));
}

boost::asio::awaitable<std::optional<std::string>> signed_in_owner(
    std::shared_ptr<const profile::ProfileContext> context) {
  if (!context->plugins) co_return std::nullopt;
  auto asking = context->plugins->owner();
  co_return co_await std::move(asking);
}

}  // namespace vz::import::legacy_swift_migration::sources
