#pragma once

// A SQLite VFS over the default one that gathers the frames a transaction
// writes into the write-ahead log and hands them to the file in one write
// where SQLite makes two small writes a frame (its 24-byte header, then the
// page). A commit of a few hundred pages otherwise pays a system call and a
// file time update for each of those writes, which costs more than copying
// the bytes.
//
// What is gathered reaches the file before anything can see it:
//
// 1. Only writes into a write-ahead log are gathered; every other file
//    (the database, journals) is the default VFS's own file, untouched.
// 2. A write that marks a commit (a frame header with a database size) goes
//    to the file at once, together with everything gathered before it, and
//    so does every write after it until the next frame header that marks
//    none: the commit's last page, a repeated commit frame, a rewritten
//    header. So when SQLite publishes a commit in the log's index, which it
//    does only after writing its commit frame, its frames are all in the
//    file; a crash before then loses only a transaction not yet committed,
//    as it would have before.
// 3. Every other call on the log (a read, its size, a sync, a truncation,
//    a lock, a file control, its close) first writes what is gathered, and
//    answers that write's failure as its own; so does a write that does not
//    follow on from what is gathered, or would not fit beside it.
//
// The log's bytes, its syncs and their order are those SQLite asks for; only
// the number of writes changes. Durability is that of the synchronous
// setting, as before.

namespace vz::persistence {

// The VFS's name, registered with SQLite (not as the default) on the first
// call; nullptr when it could not be registered, which leaves connections
// on the default VFS. Safe to call from any thread.
const char* wal_write_batching_vfs();

}  // namespace vz::persistence
