// The slots without waiting: as many permits as slots, each given back once
// when dropped, and a permit that outlives its slots (a connection still
// served when its turn ends).

#include "plugins/gateway/slots.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace vz::plugins::gateway {
namespace {

TEST(Slots, APermitGoesBackOnceWhenDroppedEvenAfterItsSlotsAreGone) {
  Slots slots(2);
  std::vector<Slots::Permit> taken;
  for (int i = 0; i < 2; ++i) taken.push_back(*slots.try_take());
  EXPECT_FALSE(slots.try_take().has_value());
  {
    Slots::Permit moved = std::move(taken.back());
    taken.pop_back();
    EXPECT_EQ(slots.available(), 0u);
  }
  EXPECT_EQ(slots.available(), 1u);
  EXPECT_TRUE(slots.try_take().has_value());
  EXPECT_EQ(slots.available(), 1u);

  auto owner = std::make_unique<Slots>(1);
  std::optional<Slots::Permit> outliving = owner->try_take();
  ASSERT_TRUE(outliving.has_value());
  owner.reset();
  // Dropped after its slots: the sanitized build sees any write into them.
  outliving.reset();
}

}  // namespace
}  // namespace vz::plugins::gateway
