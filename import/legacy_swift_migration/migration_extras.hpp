#pragma once

// Small readers of the older Mac application's values that several item
// migrations share.

#include <cstdint>
#include <optional>

#include "libs/core/json/json.hpp"

namespace vz::import::legacy_swift_migration::extras {

// An RFC 3339 date-time with an offset as milliseconds since the Unix epoch
// (whole seconds times 1000 plus the sub-second part's whole milliseconds;
// negative before 1970); none for an absent value, one that is not a
// string, or text that does not read as such a time.
std::optional<std::int64_t> unix_ms(const core::Json* value);

}  // namespace vz::import::legacy_swift_migration::extras
