/*
 * Turns a JSON timestamp into epoch milliseconds, with any unreadable value giving none.
 */
#include "import/legacy_swift_migration/migration_extras.hpp"

#include "libs/core/timestamp.hpp"

namespace vz::import::legacy_swift_migration::extras {

std::optional<std::int64_t> unix_ms(const core::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto instant = core::parse_timestamp(value->get_ref<const std::string&>());
  if (!instant) return std::nullopt;
  // The division drops what is below a millisecond: 1'900'000 nanoseconds add 1.
  return instant->seconds * 1000 + static_cast<std::int64_t>(instant->nanos / 1'000'000u);
}

}  // namespace vz::import::legacy_swift_migration::extras
