// Staging: a blob sent by the window, picked or dropped files, one folder.
// Each attachment becomes its own snapshot; a call either stages all of its
// attachments or rolls back every snapshot it made.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/attachments/attachment_snapshots.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "platform/voice/voice_context_files.hpp"

namespace vz::chat {
namespace {

constexpr std::size_t kMaxFolderDepth = 7;
constexpr std::size_t kMaxFolderEntries = 128;

using Views = std::vector<ChatAttachmentView>;

Manifest new_manifest(const LockedIndex& locked, const core::Uuid& id, std::string_view owner_key,
                      const core::Uuid& thread, std::string display_name, bool is_directory) {
  const std::int64_t now = unix_seconds(*locked.shared().clock);
  return Manifest{.schema_version = 1,
                  .id = id,
                  .owner = owner_digest(owner_key),
                  .thread = thread,
                  .display_name = std::move(display_name),
                  .is_directory = is_directory,
                  .created = now < 0 ? 0 : static_cast<std::uint64_t>(now),
                  .files = {}};
}

// What a refused read of a picked or dropped file tells the user: a file
// over the size bound or not a plain file is not a supported file, and a
// link is a redirection; anything else is the generic failure.
AttachmentError read_failure(platform::voice_context_files::ReadError error) {
  using platform::voice_context_files::ReadError;
  switch (error) {
    case ReadError::TooLarge:
    case ReadError::NotRegularFile:
      return AttachmentError::UnsupportedFile;
    case ReadError::Redirected:
      return AttachmentError::Redirected;
    case ReadError::InvalidPath:
    case ReadError::NotFound:
    case ReadError::Changed:
    case ReadError::Io:
      break;
  }
  return AttachmentError::StagingFailed;
}

// What a path examined without following links is, when it is not what the
// pick wants: a link is a redirection, a pipe, socket or device picked as a
// file is not a supported file.
AttachmentError unwanted_kind(mode_t kind, FolderMode mode) {
  if (S_ISLNK(kind)) return AttachmentError::Redirected;
  if (mode == FolderMode::Files && !S_ISDIR(kind)) return AttachmentError::UnsupportedFile;
  return AttachmentError::StagingFailed;
}

// The files of a folder copy, each read, checked, written and digested by
// the calling thread with a few helping bodies of its blocking pool
// (core::BlockingPool::current), so that the reads and digests of several
// files overlap instead of waiting one after another. Each copier holds one
// file in memory at a time. A written file's write-back to the disk is
// started at once and the file is kept open; once every file is written,
// `flush` syncs each file and each folder of the copy, several at a time,
// so that the syncs share the file system's commits and the disk's cache
// flushes instead of waiting for them one after another.
//
// Results are taken back in copying order (`retire`), and a file's outcome
// is judged exactly as a copy one file after another would judge it: its
// read, then its content check, then the running byte count, then its
// write. The first failure in that order is the copy's. Files handed over
// are bounded in number and in bytes, so a copy runs at most that far past
// the file that ends it. The manifest that completes the snapshot is
// written only after every file has been retired and the copy flushed.
// Every file and folder of the copy (at most 131) stays open until the flush.
//
// The caller copies a file itself when no helper has taken it by the time
// it is retired, so a pool whose threads are all busy never holds the copy
// up; a helper that starts late finds nothing to do. Nothing the helpers
// touch lives outside `Work`, which the last of them keeps alive.
class FileCopies {
 public:
  static constexpr std::size_t kHelpers = 8;
  static constexpr std::size_t kMaxOutstandingFiles = 16;
  static constexpr std::uint64_t kMaxOutstandingBytes = 16u * 1024u * 1024u;

  explicit FileCopies(std::filesystem::path root)
      : work_(std::make_shared<Work>(std::move(root))), pool_(core::BlockingPool::current()) {}
  FileCopies(const FileCopies&) = delete;
  FileCopies& operator=(const FileCopies&) = delete;
  ~FileCopies() { stop(); }

  // The files copied so far, with their sizes and digests, in copying order.
  std::vector<SnapshotFile>& files() { return files_; }
  // Files handed over, retired or not.
  std::size_t handed_over() const { return handed_over_; }

  // Hands over the file `name` of the folder open as `destination`, read
  // from `source` below the root; `expected_bytes` is its size when it was
  // examined. Retires earlier files first while too many are outstanding;
  // the first failure among them is the result.
  std::expected<void, AttachmentError> add(int destination, std::string name, std::string source, std::string relative,
                                           std::uint64_t expected_bytes) {
    if (failure_) return std::unexpected(*failure_);
    std::unique_lock lock(work_->mutex);
    retire_finished(lock);
    while (!failure_ && retired_ < work_->jobs.size() &&
           (work_->jobs.size() - retired_ >= kMaxOutstandingFiles ||
            outstanding_bytes_ + expected_bytes > kMaxOutstandingBytes)) {
      retire_next(lock);
    }
    if (failure_) return std::unexpected(*failure_);
    core::UniqueFd folder(::fcntl(destination, F_DUPFD_CLOEXEC, 0));
    if (!folder) {
      fail(AttachmentError::StagingFailed);
      return std::unexpected(*failure_);
    }
    work_->jobs.push_back(Job{.destination = std::move(folder),
                              .file = {},
                              .name = std::move(name),
                              .source = std::move(source),
                              .relative = std::move(relative),
                              .expected_bytes = expected_bytes,
                              .outcome = Outcome::Pending,
                              .bytes = 0,
                              .digest = {}});
    outstanding_bytes_ += expected_bytes;
    ++handed_over_;
    const std::size_t untaken = work_->jobs.size() - work_->next;
    if (pool_ != nullptr && work_->helpers < kHelpers && work_->helpers < untaken) {
      ++work_->helpers;
      boost::asio::post(pool_->executor(), [work = work_, pool = pool_] {
        core::BlockingPool::Serving serving(*pool);
        help(*work);
      });
    }
    return {};
  }

  // Retires every file handed over; the first failure in copying order, if
  // any. A fault in a copier is raised here, on the calling thread.
  std::expected<void, AttachmentError> finish() {
    std::unique_lock lock(work_->mutex);
    while (retired_ < work_->jobs.size()) retire_next(lock);
    if (work_->fault) std::rethrow_exception(std::exchange(work_->fault, nullptr));
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  // Keeps a folder the copy made open, so that its names are synced too.
  std::expected<void, AttachmentError> keep_folder(int folder) {
    core::UniqueFd kept(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!kept) return std::unexpected(AttachmentError::StagingFailed);
    folders_.push_back(std::move(kept));
    return {};
  }

  // After `finish`: syncs every file copied and every folder kept to stable
  // storage, up to `kHelpers` at once. Any failure fails the copy.
  std::expected<void, AttachmentError> flush() {
    std::vector<int> targets;
    targets.reserve(written_.size() + folders_.size());
    for (const core::UniqueFd& file : written_) targets.push_back(file.get());
    for (const core::UniqueFd& folder : folders_) targets.push_back(folder.get());
    std::atomic<bool> failed = false;
    core::run_in_parallel(targets.size(), kHelpers - 1, [&](std::size_t i) {
      int synced = 0;
      do {
        synced = ::fsync(targets[i]);
      } while (synced != 0 && errno == EINTR);
      if (synced != 0) failed = true;
    });
    written_.clear();
    folders_.clear();
    if (failed) return std::unexpected(AttachmentError::StagingFailed);
    return {};
  }

 private:
  enum class Outcome : std::uint8_t { Pending, Copied, Unreadable, Unsupported, NotWritten };

  struct Job {
    core::UniqueFd destination;
    core::UniqueFd file;  // the copy written, open until it is flushed
    std::string name;
    std::string source;
    std::string relative;
    std::uint64_t expected_bytes;
    Outcome outcome;
    std::uint64_t bytes;
    std::string digest;
    AttachmentError read_failure = AttachmentError::StagingFailed;  // for Outcome::Unreadable
  };

  // What the caller and its helpers share.
  struct Work {
    explicit Work(std::filesystem::path root) : root(std::move(root)) {}
    const std::filesystem::path root;
    std::mutex mutex;
    std::condition_variable done;  // a copier finished a file, or the last copy ended
    std::deque<Job> jobs;          // every file handed over, in copying order
    std::size_t next = 0;          // the first file no copier has taken
    std::size_t helpers = 0;       // helpers posted that have not left
    std::size_t copying = 0;       // copies under way
    // Once the copy has failed or stops, later files are not worth copying.
    bool unwanted = false;
    std::exception_ptr fault;
  };

  // Takes the next file, copies it with the lock released and records its
  // outcome; false when none was left. With the lock held.
  static bool copy_next(Work& work, std::unique_lock<std::mutex>& lock) {
    if (work.next >= work.jobs.size()) return false;
    // Elements of a deque stay in place while others are appended.
    Job& job = work.jobs[work.next++];
    const bool wanted = !work.unwanted;
    ++work.copying;
    lock.unlock();
    Outcome outcome = Outcome::NotWritten;
    if (wanted) {
      try {
        outcome = copy_one(work.root, job);
      } catch (...) {
        std::lock_guard fault_lock(work.mutex);
        if (!work.fault) work.fault = std::current_exception();
      }
    }
    lock.lock();
    --work.copying;
    job.outcome = outcome;
    work.done.notify_all();
    return true;
  }

  // A helper: copies files until none is left untaken.
  static void help(Work& work) {
    std::unique_lock lock(work.mutex);
    while (!work.unwanted && copy_next(work, lock)) {
    }
    --work.helpers;
  }

  void fail(AttachmentError error) {
    failure_ = error;
    work_->unwanted = true;
  }

  // Takes back the oldest outstanding file, copying it here when no helper
  // has taken it, else waiting for it, and judges it unless the copy has
  // already failed.
  void retire_next(std::unique_lock<std::mutex>& lock) {
    Job& job = work_->jobs[retired_];
    while (job.outcome == Outcome::Pending) {
      if (work_->next <= retired_) {
        copy_next(*work_, lock);
      } else {
        work_->done.wait(lock);
      }
    }
    ++retired_;
    outstanding_bytes_ -= job.expected_bytes;
    job.destination.reset();
    if (failure_) return;
    switch (job.outcome) {
      case Outcome::Unreadable:
        fail(job.read_failure);
        return;
      case Outcome::Unsupported:
        fail(AttachmentError::UnsupportedFile);
        return;
      default:
        break;
    }
    bytes_ = saturating_add(bytes_, job.bytes);
    if (bytes_ > kMaxSnapshotBytes) {
      fail(AttachmentError::FolderTooLarge);
      return;
    }
    if (job.outcome != Outcome::Copied) {
      fail(AttachmentError::StagingFailed);
      return;
    }
    files_.push_back({.relative = std::move(job.relative), .bytes = job.bytes, .digest = std::move(job.digest)});
    written_.push_back(std::move(job.file));
  }

  // Retires the files at the front that are finished already.
  void retire_finished(std::unique_lock<std::mutex>& lock) {
    while (!failure_ && retired_ < work_->jobs.size() && work_->jobs[retired_].outcome != Outcome::Pending) {
      retire_next(lock);
    }
  }

  // No file is copied from now on; returns once the copies under way have
  // ended, so that none writes into a snapshot being removed.
  void stop() {
    std::unique_lock lock(work_->mutex);
    work_->unwanted = true;
    work_->done.wait(lock, [this] { return work_->copying == 0; });
  }

  // One file, as a copy one file after another makes it: read from the root
  // without following links, checked, then created exclusively in its
  // folder (0600, never through a link), written and digested.
  static Outcome copy_one(const std::filesystem::path& root, Job& job) {
    auto bytes = platform::voice_context_files::read(root, job.source, kMaxAttachmentFileBytes);
    if (!bytes) {
      job.read_failure = read_failure(bytes.error());
      return Outcome::Unreadable;
    }
    if (!accepted(*bytes, "")) return Outcome::Unsupported;
    job.bytes = bytes->size();
    core::UniqueFd file(
        ::openat(job.destination.get(), job.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file || !core::write_all(file.get(), *bytes)) return Outcome::NotWritten;
    // Starts the write-back now, so that little is left for the flush of the
    // whole copy. Only a hint: the flush is what makes the file durable and
    // reports a failed write-back.
    (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    job.digest = core::sha256_hex(*bytes);
    job.file = std::move(file);
    return Outcome::Copied;
  }

  std::shared_ptr<Work> work_;
  core::BlockingPool* pool_;
  std::size_t retired_ = 0;  // the first file not yet taken back
  std::size_t handed_over_ = 0;
  std::uint64_t outstanding_bytes_ = 0;
  std::uint64_t bytes_ = 0;  // of the files retired
  std::vector<SnapshotFile> files_;
  std::vector<core::UniqueFd> written_;  // of the files retired, in copying order
  std::vector<core::UniqueFd> folders_;
  std::optional<AttachmentError> failure_;
};

// One folder copy: its entries so far and its files.
struct FolderCopy {
  std::size_t entries = 0;
  FileCopies* files = nullptr;
};

std::expected<void, AttachmentError> copy_folder(FolderCopy& copy, int folder, int destination,
                                                 const std::string& source_relative, const std::string& relative,
                                                 std::size_t depth);

std::expected<void, AttachmentError> copy_entry(FolderCopy& copy, int folder, int destination, const std::string& name,
                                                const std::string& source_relative, const std::string& relative,
                                                std::size_t depth) {
  if (!allowed_name(name)) return std::unexpected(AttachmentError::PrivateEntries);
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(AttachmentError::StagingFailed);
  }
  if (S_ISLNK(info.st_mode)) return std::unexpected(AttachmentError::Redirected);
  if (S_ISREG(info.st_mode)) {
    std::string source = source_relative.empty() ? name : source_relative + "/" + name;
    std::string copied_relative = relative + "/" + name;
    return copy.files->add(destination, name, std::move(source), std::move(copied_relative),
                           static_cast<std::uint64_t>(info.st_size));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(AttachmentError::UnsupportedFile);  // a pipe, socket or device
  auto made = VZ_TRY(make_folder(destination, name));
  if (auto kept = copy.files->keep_folder(made.get()); !kept) return kept;
  core::UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) return std::unexpected(errno == ELOOP ? AttachmentError::Redirected : AttachmentError::StagingFailed);
  const std::string child_source = source_relative.empty() ? name : source_relative + "/" + name;
  return copy_folder(copy, child.get(), made.get(), child_source, relative + "/" + name, depth + 1);
}

std::expected<void, AttachmentError> copy_folder(FolderCopy& copy, int folder, int destination,
                                                 const std::string& source_relative, const std::string& relative,
                                                 std::size_t depth) {
  if (depth > kMaxFolderDepth) return std::unexpected(AttachmentError::FolderTooDeep);
  auto names = list_folder(folder);
  if (!names) return std::unexpected(AttachmentError::StagingFailed);
  std::size_t in_this_folder = 0;
  for (const std::string& name : *names) {
    if (++in_this_folder > kMaxSnapshotFiles || copy.files->handed_over() >= kMaxSnapshotFiles) {
      return std::unexpected(AttachmentError::FolderTooLarge);
    }
    if (++copy.entries > kMaxFolderEntries) return std::unexpected(AttachmentError::FolderTooManyEntries);
    auto copied = copy_entry(copy, folder, destination, name, source_relative, relative, depth);
    if (!copied) return copied;
  }
  return {};
}

// Fills a new snapshot with the picked file or folder at `canonical`.
std::expected<Manifest, AttachmentError> fill(const LockedIndex& locked, const NewSnapshot& snapshot,
                                              const std::filesystem::path& canonical, std::string_view owner_key,
                                              const core::Uuid& thread, const std::string& display_name,
                                              FolderMode mode) {
  Manifest manifest = new_manifest(locked, snapshot.id, owner_key, thread, display_name, mode == FolderMode::Folder);
  if (mode == FolderMode::Files) {
    const std::filesystem::path name = canonical.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(AttachmentError::StagingFailed);
    auto bytes = platform::voice_context_files::read(canonical.parent_path(), name, kMaxAttachmentFileBytes);
    if (!bytes) return std::unexpected(read_failure(bytes.error()));
    if (!accepted(*bytes, "")) return std::unexpected(AttachmentError::UnsupportedFile);
    if (auto written = write_new(snapshot.content.get(), display_name, *bytes); !written) {
      return std::unexpected(written.error());
    }
    manifest.files.push_back({.relative = display_name, .bytes = bytes->size(), .digest = core::sha256_hex(*bytes)});
    return manifest;
  }
  auto destination = VZ_TRY(make_folder(snapshot.content.get(), display_name));
  core::UniqueFd source(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return std::unexpected(AttachmentError::StagingFailed);
  FileCopies files(canonical);
  // The copy's folders are synced with its files, and so are the snapshot's
  // folder and its content folder, whose names lead to them.
  for (const int folder : {snapshot.folder.get(), snapshot.content.get(), destination.get()}) {
    VZ_TRY(files.keep_folder(folder));
  }
  FolderCopy copy{.entries = 0, .files = &files};
  auto copied = copy_folder(copy, source.get(), destination.get(), "", display_name, 0);
  // Every file handed over is taken back before anything is decided: a
  // file's failure comes before any later entry's, and no helper writes into
  // a snapshot that is being removed.
  VZ_TRY(files.finish());
  if (!copied) return std::unexpected(copied.error());
  VZ_TRY(files.flush());
  manifest.files = std::move(files.files());
  return manifest;
}

// Removes a snapshot this call made; the index is rescanned later when that fails.
void discard_new(LockedIndex& locked, const core::Uuid& id) {
  if (!remove_snapshot(locked.shared(), id)) locked.index().loaded = false;
}

// Removes the snapshots this call completed before it failed.
void roll_back(LockedIndex& locked, const Views& done) {
  for (const ChatAttachmentView& view : done) {
    if (remove_snapshot(locked.shared(), view.resource_id)) {
      locked.index().entries.erase(view.resource_id);
    } else {
      locked.index().degraded = true;
    }
  }
}

std::expected<ChatAttachmentView, AttachmentError> stage_one(LockedIndex& locked, const std::filesystem::path& path,
                                                             std::string_view owner_key, const core::Uuid& thread,
                                                             FolderMode mode) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(AttachmentError::StagingFailed);
  const bool wanted = mode == FolderMode::Folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!wanted) return std::unexpected(unwanted_kind(info.st_mode, mode));
  const std::string display_name = path.filename().native();
  if (display_name.empty() || !allowed_name(display_name)) return std::unexpected(AttachmentError::UnsupportedFile);
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(AttachmentError::StagingFailed);
  VZ_TRY(capacity(locked.index(), 0));
  auto snapshot = allocate(locked);
  if (!snapshot) {
    locked.index().loaded = false;
    return std::unexpected(snapshot.error());
  }
  auto manifest = fill(locked, *snapshot, canonical, owner_key, thread, display_name, mode);
  std::expected<ChatAttachmentView, AttachmentError> view = std::unexpected(AttachmentError::StagingFailed);
  if (manifest) {
    view = finish(locked, *snapshot, *manifest);
  } else {
    view = std::unexpected(manifest.error());
  }
  if (!view) discard_new(locked, snapshot->id);
  return view;
}

}  // namespace

std::expected<ChatAttachmentView, AttachmentError> ChatAttachmentStore::stage_blob(std::string_view owner_key,
                                                                                   const core::Uuid& thread,
                                                                                   std::string_view name,
                                                                                   std::string_view declared_type,
                                                                                   std::string_view base64_data) const {
  // A nil thread is a malformed request, whatever the blob holds.
  if (!owner_key_valid(owner_key) || thread.is_nil()) return std::unexpected(AttachmentError::StagingFailed);
  if (!allowed_name(name) || base64_data.size() > kMaxBlobBase64Chars) {
    return std::unexpected(AttachmentError::UnsupportedFile);
  }
  const auto decoded = core::base64_decode(base64_data);
  if (!decoded) return std::unexpected(AttachmentError::UnsupportedFile);
  const std::string_view content(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!accepted(content, declared_type)) return std::unexpected(AttachmentError::UnsupportedFile);

  auto locked = LockedIndex::lock(*shared_);
  if (!locked) return std::unexpected(AttachmentError::StagingFailed);
  VZ_TRY(prepare(*locked));
  VZ_TRY(capacity(locked->index(), content.size()));
  auto snapshot = allocate(*locked);
  if (!snapshot) {
    locked->index().loaded = false;
    return std::unexpected(snapshot.error());
  }
  const std::string display_name(name);
  auto view = [&]() -> std::expected<ChatAttachmentView, AttachmentError> {
    if (auto written = write_new(snapshot->content.get(), display_name, content); !written) {
      return std::unexpected(written.error());
    }
    Manifest manifest = new_manifest(*locked, snapshot->id, owner_key, thread, display_name, false);
    manifest.files.push_back({.relative = display_name, .bytes = content.size(), .digest = core::sha256_hex(content)});
    return finish(*locked, *snapshot, manifest);
  }();
  if (!view) discard_new(*locked, snapshot->id);
  return view;
}

std::expected<Views, AttachmentError> ChatAttachmentStore::stage_paths(std::string_view owner_key,
                                                                       const core::Uuid& thread,
                                                                       std::span<const std::filesystem::path> paths,
                                                                       FolderMode mode) const {
  if (!owner_key_valid(owner_key) || thread.is_nil() || paths.empty() || paths.size() > kMaxStagedPaths ||
      (mode == FolderMode::Folder && paths.size() != 1)) {
    return std::unexpected(AttachmentError::StagingFailed);
  }
  auto locked = LockedIndex::lock(*shared_);
  if (!locked) return std::unexpected(AttachmentError::StagingFailed);
  VZ_TRY(prepare(*locked));
  Views views;
  for (const std::filesystem::path& path : paths) {
    auto view = stage_one(*locked, path, owner_key, thread, mode);
    if (!view) {
      roll_back(*locked, views);
      return std::unexpected(view.error());
    }
    views.push_back(std::move(*view));
  }
  return views;
}

std::expected<Views, AttachmentError> ChatAttachmentStore::stage_dropped(
    std::string_view owner_key, const core::Uuid& thread, std::span<const std::filesystem::path> paths) const {
  bool any_folder = false;
  for (const std::filesystem::path& path : paths) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(AttachmentError::StagingFailed);
    any_folder = any_folder || S_ISDIR(info.st_mode);
  }
  if (paths.size() > 1 && any_folder) return std::unexpected(AttachmentError::MixedDrop);
  return stage_paths(owner_key, thread, paths, any_folder ? FolderMode::Folder : FolderMode::Files);
}

}  // namespace vz::chat
