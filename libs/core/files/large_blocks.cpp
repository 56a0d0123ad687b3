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

}  // namespace vz::core
