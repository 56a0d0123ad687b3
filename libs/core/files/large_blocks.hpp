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

namespace vz::core {

void keep_large_blocks_returnable();

}  // namespace vz::core
