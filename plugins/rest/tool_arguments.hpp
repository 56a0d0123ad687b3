#pragma once

// The checks every tool call of a plugin passes before anything is sent:
// the plugin gateway runs them on each call against the tool's description,
// and the built-in adapters run them again against their own catalog.
//
// validate_arguments, in order (every failure InvalidRequest):
//   1. the arguments' compact JSON is at most 262,144 bytes;
//   2. bounded_arguments holds with a budget of 4,096 values;
//   3. the arguments are an object;
//   4. a schema that is not an object, or an empty one, accepts them;
//   5. with "additionalProperties" exactly false, every key is a property;
//   6. every string in "required" is a key;
//   7. each argument with a property schema naming a "type" matches it:
//      "string" (bytes within "maxLength" when that is a non-negative
//      integer, else 65,536; no NUL), "integer" (written without a fraction
//      or exponent, so 5.0 is refused), "number", "boolean", "object",
//      "array"; other type names and other keywords are not checked.
//
// bounded_arguments: at most 16 levels below the top and 4,096 values in
// all (keys are not counted); strings of at most 65,536 bytes without NUL;
// keys of at most 256 bytes without control characters. The work stops at
// the first value past a bound, so hostile arguments cost little.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/catalog/tool.hpp"

namespace vz::plugins::rest {

inline constexpr std::size_t kArgumentsTextLimit = 262'144;
inline constexpr std::size_t kArgumentValueBudget = 4'096;
inline constexpr std::size_t kArgumentDepthLimit = 16;
inline constexpr std::size_t kArgumentStringLimit = 65'536;
inline constexpr std::size_t kArgumentKeyLimit = 256;
inline constexpr std::size_t kTextArgumentLimit = 40'000;

std::expected<void, PluginError> validate_arguments(const Tool& tool, const core::Json& arguments);

// `budget` is counted down in place, one per value.
std::expected<void, PluginError> bounded_arguments(const core::Json& value, std::size_t depth, std::size_t& budget);

// The string under `key`, trimmed of Unicode white space: 1 to 40,000
// bytes, no NUL. It refers into `arguments`.
std::expected<std::string_view, PluginError> text(const core::Json& arguments, std::string_view key);

// An integer argument clamped to [low, high]; none when `value` is no
// integer. Integers beyond the signed 64-bit range clamp like any other.
std::optional<std::int64_t> clamped_integer(const core::Json& value, std::int64_t low, std::int64_t high);

}  // namespace vz::plugins::rest
