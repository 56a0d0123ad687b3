#include "persistence/wal_write_batching.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace vz::persistence {

namespace {

constexpr const char* kVfsName = "vz-wal-write-batching";

// The most the default VFS writes in one call (it cuts a longer write down
// to this and, left with a write of nothing, reports the disk full): about
// 31 frames of 4 KiB pages, so a commit of a few hundred pages is a few
// writes instead of a few hundred.
constexpr std::size_t kGatherBytes = 0x1FFFF;

// A frame header: page number, database size after a commit (0 for any
// other frame), two salts and two checksums, 32 bits each, big-endian.
constexpr int kFrameHeaderBytes = 24;

bool marks_commit(const void* header) {
  const auto* bytes = static_cast<const unsigned char*>(header);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

// The bytes gathered for one log, which start at `offset` in it.
struct GatheredWrites {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  sqlite3_int64 offset = 0;
  // From a commit's header until the next header that marks none (rule 2).
  bool passing = false;
};

// A log's file: ours, with the default VFS's file after it in the same
// memory. Every other file is the default VFS's own, at the start of it.
struct LogFile {
  sqlite3_file base;
  GatheredWrites* gathered;
};

constexpr std::size_t kRealFileOffset =
    (sizeof(LogFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

LogFile* log_file(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

sqlite3_file* real_file(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealFileOffset);
}

int write_gathered(sqlite3_file* file) {
  GatheredWrites& gathered = *log_file(file)->gathered;
  if (gathered.size == 0) return SQLITE_OK;
  sqlite3_file* real = real_file(file);
  const std::size_t size = gathered.size;
  // Emptied first: after a failure SQLite gives up the transaction, whose
  // frames lie past anything committed.
  gathered.size = 0;
  return real->pMethods->xWrite(real, gathered.bytes.get(), static_cast<int>(size), gathered.offset);
}

int log_close(sqlite3_file* file) {
  const int written = write_gathered(file);
  sqlite3_file* real = real_file(file);
  const int closed = real->pMethods->xClose(real);
  delete log_file(file)->gathered;
  log_file(file)->gathered = nullptr;
  return written != SQLITE_OK ? written : closed;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  sqlite3_file* real = real_file(file);
  return real->pMethods->xRead(real, out, amount, offset);
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  GatheredWrites& gathered = *log_file(file)->gathered;
  if (amount == kFrameHeaderBytes) gathered.passing = marks_commit(data);
  const auto length = static_cast<std::size_t>(amount);
  const bool follows = gathered.size > 0 && offset == gathered.offset + static_cast<sqlite3_int64>(gathered.size) &&
                       length <= kGatherBytes - gathered.size;
  if (follows) {
    std::memcpy(gathered.bytes.get() + gathered.size, data, length);
    gathered.size += length;
    return gathered.passing ? write_gathered(file) : SQLITE_OK;
  }
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  if (!gathered.passing && length < kGatherBytes) {
    if (!gathered.bytes) gathered.bytes.reset(new (std::nothrow) char[kGatherBytes]);
    if (gathered.bytes) {
      std::memcpy(gathered.bytes.get(), data, length);
      gathered.size = length;
      gathered.offset = offset;
      return SQLITE_OK;
    }
  }
  sqlite3_file* real = real_file(file);
  return real->pMethods->xWrite(real, data, amount, offset);
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  sqlite3_file* real = real_file(file);
  return real->pMethods->xTruncate(real, size);
}

int log_sync(sqlite3_file* file, int flags) {
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  sqlite3_file* real = real_file(file);
  return real->pMethods->xSync(real, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  sqlite3_file* real = real_file(file);
  return real->pMethods->xFileSize(real, size);
}

int log_lock(sqlite3_file* file, int level) {
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  sqlite3_file* real = real_file(file);
  return real->pMethods->xLock(real, level);
}

int log_unlock(sqlite3_file* file, int level) {
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  sqlite3_file* real = real_file(file);
  return real->pMethods->xUnlock(real, level);
}

int log_check_reserved_lock(sqlite3_file* file, int* reserved) {
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  sqlite3_file* real = real_file(file);
  return real->pMethods->xCheckReservedLock(real, reserved);
}

int log_file_control(sqlite3_file* file, int operation, void* argument) {
  if (const int written = write_gathered(file); written != SQLITE_OK) return written;
  sqlite3_file* real = real_file(file);
  return real->pMethods->xFileControl(real, operation, argument);
}

int log_sector_size(sqlite3_file* file) {
  sqlite3_file* real = real_file(file);
  return real->pMethods->xSectorSize(real);
}

int log_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = real_file(file);
  return real->pMethods->xDeviceCharacteristics(real);
}

// Version 1: SQLite maps and locks shared memory, and maps pages, through
// the database's file only, never through its log's.
constexpr sqlite3_io_methods kLogMethods = {
    1,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved_lock,
    log_file_control,
    log_sector_size,
    log_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* real = real_vfs(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) return real->xOpen(real, name, file, flags, out_flags);
  // SQLite closes a file whose methods are set even when its open failed.
  file->pMethods = nullptr;
  sqlite3_file* inner = real_file(file);
  inner->pMethods = nullptr;
  const int opened = real->xOpen(real, name, inner, flags, out_flags);
  auto* gathered = opened == SQLITE_OK ? new (std::nothrow) GatheredWrites : nullptr;
  if (gathered == nullptr) {
    if (inner->pMethods != nullptr) inner->pMethods->xClose(inner);
    return opened != SQLITE_OK ? opened : SQLITE_NOMEM;
  }
  log_file(file)->gathered = gathered;
  file->pMethods = &kLogMethods;
  return SQLITE_OK;
}

sqlite3_vfs* register_vfs() {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr || real->iVersion < 1) return nullptr;
  static sqlite3_vfs vfs = *real;
  vfs.szOsFile = static_cast<int>(kRealFileOffset) + real->szOsFile;
  vfs.pNext = nullptr;
  vfs.zName = kVfsName;
  vfs.pAppData = real;
  vfs.xOpen = open_file;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return &vfs;
}

}  // namespace

const char* wal_write_batching_vfs() {
  static sqlite3_vfs* const vfs = register_vfs();
  return vfs != nullptr ? vfs->zName : nullptr;
}

}  // namespace vz::persistence
