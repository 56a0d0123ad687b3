#pragma once

// Large blocks of memory go back to the system when they are freed.
//
// glibc's allocator maps a block of its own from the system only above a
// threshold, which it raises to the size of each such block freed, up to
// 32 MiB; smaller blocks come from its heaps, whose freed memory stays
// with the process. A long chat turn grows and frees blocks of megabytes
// (a streaming reply's text, the thread's stored payload, SQLite's copy of
// it), so the raised threshold left hundreds of megabytes held after the
// turn. With the threshold fixed at 4 MiB every block that large is a
// mapping of its own: it grows in place and is unmapped when freed. (The
// megabyte blocks of every batch and update read stay in the heaps, where
// they are reused without faulting pages in.)
//
// Call once, first thing in main, before other threads start.

namespace vz::core {

void keep_large_blocks_returnable();

}  // namespace vz::core
