#pragma once

// A codec hook for a member kept exactly as it was read: JSON that another
// program owns (an engine's configuration options) or that a stored form
// reads leniently (words that older builds may have spelled otherwise).
// Include from .cpp files only, beside libs/core/json/json_codec.hpp.

#include <expected>
#include <string>

#include "libs/core/json/json.hpp"

namespace vz::persistence {

struct RawJson {
  using value_type = core::Json;
  std::expected<core::Json, core::JsonError> read(const core::Json& value, const std::string&) const { return value; }
  core::Json write(const core::Json& value) const { return value; }
};

}  // namespace vz::persistence
