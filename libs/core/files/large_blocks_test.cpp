#include "libs/core/files/large_blocks.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vz::core {
namespace {

// Ticks of a watch, each with the count of work done so far (the terminal
// host counts ended sessions) and whether the process just became idle,
// and when memory is given back.
TEST(MemoryTrimSchedule, TrimsOnceWorkSettlesAfterLongChurnAndOnBecomingIdle) {
  struct Tick {
    std::uint64_t done;
    bool became_idle;
    bool trims;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  std::vector<Tick> churn;
  for (std::uint64_t i = 1; i < kMaxMemoryTrimDelayTicks; ++i) churn.push_back({i, false, false});
  churn.push_back({kMaxMemoryTrimDelayTicks, false, true});
  churn.push_back({kMaxMemoryTrimDelayTicks + 1, false, false});
  const Case cases[] = {
      {"NoWorkNothingTrimmed", {{0, false, false}, {0, false, false}}},
      // A burst of work spread over two ticks is trimmed once, a tick after
      // the last of them.
      {"ABurstIsTrimmedOnceItSettles", {{3, false, false}, {63, false, false}, {63, false, true}, {63, false, false}}},
      {"WorkAfterATrimIsTrimmedAgain", {{1, false, false}, {1, false, true}, {2, false, false}, {2, false, true}}},
      {"BecomingIdleTrims", {{0, true, true}, {0, false, false}}},
      // Becoming idle right after work trims at once and again once the
      // work has settled.
      {"IdleRightAfterWork", {{5, true, true}, {5, false, true}, {5, false, false}}},
      {"SteadyChurnIsTrimmedAnyway", churn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTrimSchedule schedule;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      EXPECT_EQ(schedule.tick(c.ticks[i].done, c.ticks[i].became_idle), c.ticks[i].trims) << "tick " << i;
    }
  }
}

}  // namespace
}  // namespace vz::core
