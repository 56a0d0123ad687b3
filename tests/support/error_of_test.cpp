/*
 * Checks both overloads of the helper, on a named result and on a temporary, and that a result
 * holding a value both records a failure and throws.
 */
#include "tests/support/error_of.hpp"

#include <expected>
#include <stdexcept>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace vz::testing {
namespace {

TEST(ErrorOf, GivesTheErrorAndFailsTheTestOnAValue) {
  const std::expected<int, std::string> failed = std::unexpected("broken");
  EXPECT_EQ(error_of(failed), "broken");
  EXPECT_EQ(error_of(std::expected<int, std::string>(std::unexpected("temporary"))), "temporary");

  bool stopped = false;
  EXPECT_NONFATAL_FAILURE(
      {
        try {
          (void)error_of(std::expected<int, std::string>(7));
        } catch (const std::logic_error&) {
          // Caught inside the macro's statement, since an escaping exception would skip the check.
          stopped = true;
        }
      },
      "the result holds a value");
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace vz::testing
