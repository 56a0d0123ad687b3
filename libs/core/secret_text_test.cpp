#include "libs/core/secret_text.hpp"

#include <gtest/gtest.h>

namespace vz::core {
namespace {

TEST(SecretText, CopiesAreSecretsOfTheirOwnAndMovesLeaveNothingBehind) {
  SecretText first(std::string("token-0123456789-abcdefghijklmnopqrstuvwxyz"));
  SecretText copy = first;
  EXPECT_EQ(copy, first.reveal());
  SecretText moved = std::move(first);
  EXPECT_TRUE(first.empty());  // NOLINT: a moved-from secret is wiped and empty
  EXPECT_EQ(moved, copy.reveal());
  SecretText short_one(std::string("abc"));
  SecretText taken = std::move(short_one);
  EXPECT_TRUE(short_one.empty());  // NOLINT
  EXPECT_EQ(taken, "abc");
  copy.wipe();
  EXPECT_TRUE(copy.empty());
  taken = moved;
  EXPECT_EQ(taken, moved.reveal());
}

}  // namespace
}  // namespace vz::core
