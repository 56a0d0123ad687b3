#pragma once

// The running test again, in a child process of its own: this test program
// started through the shared child process helper with a filter naming only
// the current test, and a variable that names the part the child plays. The
// child runs the test from its start (its own fixture, its own folders) up
// to the point that reads `child_part()`, plays its part there and ends.
// This is how a test runs code in a process of its own (a crash to watch,
// a check under another account): the child must exec, as every child of
// the program's one reaper does, and is never forked.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"

namespace vz::testing {

inline constexpr const char* kChildPartVariable = "VZ_TEST_CHILD_PART";

// The current test again, playing `part`, with `environment` added to the
// test's own.
inline ChildCommand this_test_again(std::string_view part,
                                    std::vector<std::pair<std::string, std::string>> environment = {}) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  environment.emplace_back(kChildPartVariable, std::string(part));
  return this_test_program(name, std::move(environment));
}

// The part this process plays as such a child; nothing in the test itself.
inline std::optional<std::string> child_part() {
  const char* part = std::getenv(kChildPartVariable);
  if (part == nullptr) return std::nullopt;
  return std::string(part);
}

// A variable the test handed its child; empty when it is not set.
inline std::string child_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace vz::testing
