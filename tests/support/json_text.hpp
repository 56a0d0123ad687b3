#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"

// Small builders for tests that feed JSON text to readers.
namespace vz::testing {

// The value of `text`, which the test expects to be valid JSON (a failure is
// reported and a null value returned).
inline core::Json json(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(core::Json());
}

// `value` as JSON text, for comparing what a writer produced.
inline std::string written(const core::Json& value) { return core::write_json(value); }

// `piece` written `count` times, for texts at and past a length limit.
inline std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace vz::testing
