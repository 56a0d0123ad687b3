/*
 * Stores one opaque text and its version as a settings document, with the same cap applied on
 * saving and on loading. The `Database` functions lock a connection and do the work; the awaitable
 * ones hand them to the service as a callable and wait for the result.
 */
#include "persistence/usage/usage_meter_cache_store.hpp"

#include <utility>

#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::persistence {

namespace {

// The cap is inclusive and counts bytes: 262,144 pass, 262,145 do not.
DbResult<void> check(std::uint16_t version, std::string_view text) {
  // One sentence for both: the meter has nothing else to tell its user.
  if (version == 0 || text.size() > kMaxUsageMeterCacheBytes) {
    return std::unexpected(AppError::invalid_request("The usage meter cache is too large."));
  }
  return {};
}

}  // namespace

DbResult<std::optional<StoredDocument>> load_usage_meter_cache(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  return read_document_within(*reader, kUsageMeterCacheKey, kMaxUsageMeterCacheBytes);
}

DbResult<void> save_usage_meter_cache(const Database& database, std::uint16_t version, std::string_view text) {
  VZ_TRY(check(version, text));
  auto writer = VZ_TRY(database.lock());
  return save_settings_document(*writer, kUsageMeterCacheKey, version, text);
}

boost::asio::awaitable<DbResult<std::optional<StoredDocument>>> load_usage_meter_cache(PersistenceService service) {
  auto body = [](const Database& database) { return load_usage_meter_cache(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_usage_meter_cache(PersistenceService service, std::uint16_t version,
                                                              std::string text) {
  // Answers bad input before any work is handed to the service. It must precede the move of `text`
  // below, which the check still reads.
  if (auto checked = check(version, text); !checked) co_return checked;
  // The callable owns the text, so the view passed on inside it stays valid while the save runs.
  auto body = [version, text = std::move(text)](const Database& database) {
    return save_usage_meter_cache(database, version, text);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
