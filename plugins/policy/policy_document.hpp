#pragma once

// The plugin policy document: one JSON object, built into the program, that
// holds for each plugin the rule lists the risk policy consults and the
// briefing agents receive about it (plugin_policy.json beside this file).
// It is parsed once, on first use, and never changes while the program runs.
// Any thread.

#include <string_view>

#include "libs/core/json/json.hpp"

namespace vz::plugins::policy::data {

// The embedded text, ASCII (other characters written as \u escapes).
std::string_view text();

// The document a text holds, or JSON null when it does not parse: then
// every list is empty and every briefing the empty text.
core::Json parse(std::string_view text);

// The embedded document, parsed once; concurrent first readers wait for the
// one parse and all see the same value.
struct Document {
  const core::Json& operator*() const;
  const core::Json* operator->() const { return &**this; }
};
inline constexpr Document DATA{};

}  // namespace vz::plugins::policy::data
