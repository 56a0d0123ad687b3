/*
 * Exercises VZ_TRY in functions that return std::expected: error and value paths, with a move-only
 * value, a void result and a named one.
 */
#include "libs/core/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vz::core {
namespace {

std::expected<std::unique_ptr<int>, std::string> make(bool ok) {
  if (!ok) return std::unexpected(std::string("no value"));
  return std::make_unique<int>(7);
}

std::expected<void, std::string> check(bool ok) {
  if (!ok) return std::unexpected(std::string("check failed"));
  return {};
}

// Counts how far the body got, so that a test sees the early return.
std::expected<int, std::string> body(bool first, bool second, int& reached) {
  std::unique_ptr<int> value = VZ_TRY(make(first));  // move-only values move out
  reached = 1;
  // An error here leaves reached at 1, one from make leaves it at 0.
  VZ_TRY(check(second));
  reached = 2;
  return *value;
}

TEST(Try, ReturnsTheFirstErrorAndOtherwiseTheValue) {
  struct Case {
    bool first, second;
    int reached;
    std::expected<int, std::string> result;
  };
  const Case cases[] = {
      {true, true, 2, 7},
      {false, true, 0, std::unexpected(std::string("no value"))},
      {true, false, 1, std::unexpected(std::string("check failed"))},
  };
  for (const auto& c : cases) {
    int reached = 0;
    // Runs before reached is compared, since the call fills it in.
    EXPECT_EQ(body(c.first, c.second, reached), c.result);
    EXPECT_EQ(reached, c.reached);
  }
}

TEST(Try, CopiesFromANamedResult) {
  const std::expected<std::string, int> named = std::string("kept");
  // named is a const lvalue, so the macro copies its string; its int error type differs from the
  // lambda's long, which the macro's return converts.
  auto copy = [&]() -> std::expected<std::size_t, long> {
    std::string text = VZ_TRY(named);
    return text.size();
  };
  EXPECT_EQ(copy(), 4u);
  EXPECT_EQ(*named, "kept");
}

}  // namespace
}  // namespace vz::core
