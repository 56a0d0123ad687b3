#pragma once

// The usage meter's account cache, the settings document
// "usage-meter-accounts": the last plan-usage reading of every provider
// account the meter has seen. The meter writes the text and chooses the
// version; this store keeps and returns it without reading it, under a cap
// of 262,144 bytes, and refuses to replace a newer version with an older
// one. Nothing here is ever set aside or reported: the meter decides what
// to do with text it cannot read.
//
// Loads use a reader; saves the writer. The `Database` functions take their
// connection themselves and block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "persistence/database.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::string_view kUsageMeterCacheKey = "usage-meter-accounts";
inline constexpr std::size_t kMaxUsageMeterCacheBytes = 262'144;

// The stored version and text, or none when nothing is stored or the text
// is over the cap (the row then stays until a save replaces it).
DbResult<std::optional<StoredDocument>> load_usage_meter_cache(const Database& database);

// Refuses a version of 0 or a text over the cap (InvalidRequest "The usage
// meter cache is too large.") before anything is locked, and a stored
// version above `version` (UnsupportedSchema); otherwise replaces the row.
DbResult<void> save_usage_meter_cache(const Database& database, std::uint16_t version, std::string_view text);

boost::asio::awaitable<DbResult<std::optional<StoredDocument>>> load_usage_meter_cache(PersistenceService service);
boost::asio::awaitable<DbResult<void>> save_usage_meter_cache(PersistenceService service, std::uint16_t version,
                                                              std::string text);

}  // namespace vz::persistence
