/*
 * Sets glibc's arena count and thresholds, and decides tick by tick, from a running work count,
 * when freed memory goes back.
 */
#include "libs/core/files/large_blocks.hpp"

#include <malloc.h>

namespace vz::core {

namespace {
constexpr int kArenas = 2;
constexpr int kMapOfItsOwnBytes = 128 * 1024;
}  // namespace

void keep_large_blocks_returnable() {
  (void)mallopt(M_ARENA_MAX, kArenas);
  // Setting them turns the thresholds' own growth off.
  (void)mallopt(M_MMAP_THRESHOLD, kMapOfItsOwnBytes);
  (void)mallopt(M_TRIM_THRESHOLD, kMapOfItsOwnBytes);
}

bool MemoryTrimSchedule::tick(std::uint64_t work_done, bool became_idle) {
  const bool pending = work_done != trimmed_;
  const bool settled = work_done == seen_;
  seen_ = work_done;
  if (pending) ++waited_;
  if (pending && (settled || waited_ >= kMaxMemoryTrimDelayTicks)) {
    trimmed_ = work_done;
    waited_ = 0;
    return true;
  }
  // A trim for idleness leaves trimmed_ alone, so pending work still gets its own trim once it
  // settles.
  return became_idle;
}

}  // namespace vz::core
