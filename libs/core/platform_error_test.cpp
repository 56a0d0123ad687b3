#include "libs/core/platform_error.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vz::core {
namespace {

TEST(PlatformError, EveryKindHasItsOwnCodeAndASentence) {
  const PlatformError all[] = {PlatformError::InvalidRequest, PlatformError::Unavailable,
                               PlatformError::OperationFailed, PlatformError::ShortcutConflict};
  std::set<std::string_view> codes;
  for (PlatformError error : all) {
    EXPECT_TRUE(codes.insert(code(error)).second) << code(error);
    EXPECT_EQ(message(error).back(), '.') << code(error);
  }
  EXPECT_EQ(code(PlatformError::InvalidRequest), "invalid_request");
  EXPECT_EQ(code(PlatformError::OperationFailed), "operation_failed");
  // One byte, in declaration order: other code stores and compares it.
  static_assert(sizeof(PlatformError) == 1);
  EXPECT_EQ(static_cast<int>(PlatformError::ShortcutConflict), 3);
}

}  // namespace
}  // namespace vz::core
