#pragma once

// The pages of a plugin's tools/list, read one after another into one
// listing: at most 250 tools in all, each a valid tool of a name not listed
// before, and a next cursor of 1 to 4,096 bytes not given before. Pure;
// one listing on one thread at a time.

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/tool.hpp"

namespace vz::plugins {

inline constexpr std::size_t kMaxToolPages = 32;
inline constexpr std::size_t kMaxListedTools = 250;
inline constexpr std::size_t kMaxCursorBytes = 4096;

struct ToolListing {
  std::vector<Tool> tools;
  std::set<std::string> names;
  std::set<std::string> cursors;

  // Reads one page into the listing; the next cursor, or none at the end.
  // Every refusal is InvalidResponse to the listing's caller; its detail
  // (TooManyTools or Unreadable) says which.
  std::expected<std::optional<std::string>, FailureDetail> read_page(const core::Json& page);
};

}  // namespace vz::plugins
