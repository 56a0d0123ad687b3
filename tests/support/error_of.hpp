#pragma once

// Reads the error of a result in a test. A result that holds a value instead
// fails the test at the caller's line and stops it there (by throwing, which
// the test framework reports), where `.error()` on it would be undefined
// behaviour rather than a failure.
//
//   EXPECT_EQ(error_of(parse_name("")), NameError::Empty);

#include <expected>
#include <source_location>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

namespace vz::testing {

namespace detail {
inline void fail_for_value(const std::source_location& where) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "expected an error, the result holds a value";
  throw std::logic_error("error_of: the result holds a value");
}
}  // namespace detail

template <typename T, typename E>
const E& error_of(const std::expected<T, E>& result, std::source_location where = std::source_location::current()) {
  if (result.has_value()) detail::fail_for_value(where);
  return result.error();
}

// A temporary result gives its error by value, so nothing refers into it.
template <typename T, typename E>
E error_of(std::expected<T, E>&& result, std::source_location where = std::source_location::current()) {
  if (result.has_value()) detail::fail_for_value(where);
  return std::move(result).error();
}

}  // namespace vz::testing
