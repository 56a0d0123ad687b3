#pragma once

// What the core frees goes back to the system rather than staying with the
// allocator.
//
// glibc's allocator maps a block of its own from the system only above a
// threshold, which it raises to the size of each such block freed, up to
// 32 MiB; smaller blocks come from its heaps, whose freed memory stays with
// the process. A long chat turn grows and frees blocks of megabytes (a
// streaming reply's text, the thread's stored payload, SQLite's copy of it),
// and the core decompresses pages and scripts to serve, so the raised
// threshold left hundreds of megabytes held after a turn. With the mapping
// and trim thresholds fixed at 128 KiB every large block is a mapping of its
// own, unmapped when freed, and the heaps' free tops are given back; the
// core's many threads (the runtime, the blocking pool, the toolkit's and the
// software renderer's) share two arenas instead of one each.
//
// Call once, first thing in main, before other threads start.

#include <cstdint>

namespace vz::core {

void keep_large_blocks_returnable();

// Ticks of a watch that work may keep going on for before the memory it
// freed is given back all the same.
inline constexpr int kMaxMemoryTrimDelayTicks = 10;

// When a periodic watch gives freed memory back (malloc_trim): once work has
// been done and its count then stood still for a whole tick (by then what it
// held is gone), after kMaxMemoryTrimDelayTicks ticks of steady work, and
// when the process has just become idle. Never more than once a tick.
class MemoryTrimSchedule {
 public:
  // One tick: the count of work done so far (sessions ended, calls
  // answered), and whether the process has just become idle. True when
  // memory is to be given back now.
  bool tick(std::uint64_t work_done, bool became_idle);

 private:
  std::uint64_t trimmed_ = 0;  // the count at the last trim after work
  std::uint64_t seen_ = 0;     // the count at the previous tick
  int waited_ = 0;             // ticks with work not yet trimmed
};

}  // namespace vz::core
