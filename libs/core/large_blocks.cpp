#include "libs/core/large_blocks.hpp"

#include <malloc.h>

namespace vz::core {

namespace {
constexpr int kMapOfItsOwnBytes = 4 << 20;
}  // namespace

void keep_large_blocks_returnable() {
  // Setting it turns the threshold's own growth off.
  (void)mallopt(M_MMAP_THRESHOLD, kMapOfItsOwnBytes);
}

}  // namespace vz::core
