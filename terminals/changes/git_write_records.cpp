/*
 * Keeps one small JSON record per lock path while a git write step runs, and uses a leftover
 * record to decide whether a lock file found later may be deleted. `begin` writes the record and
 * enters the step's id in the shared state; dropping the `Step` undoes both. After a kill the file
 * remains but the id is in no live set, which is what `clear_interrupted` looks for. One mutex
 * covers the shared maps and the record files, so these operations never interleave within a run.
 */
#include "terminals/changes/git_write_records.hpp"

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"

namespace vz::terminals::changes {
namespace {

namespace codec = core::codec;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A record with another number reads as no record, so the lock it names stays in place.
constexpr std::uint16_t kRecordSchema = 1;
constexpr std::size_t kRecordBytes = 16'384;
// File times come from a coarse clock that may lag the one the record was
// stamped with; git may still be killed a moment after its time limit.
constexpr std::int64_t kMadeBeforeSlackMs = 2'000;
constexpr std::int64_t kMadeAfterSlackMs = 5'000;

struct GitWriteRecord {
  std::uint16_t schema_version = kRecordSchema;
  core::Uuid step;
  std::string lock;
  std::int64_t started_at_unix_ms = 0;
  std::int64_t limit_ms = 0;
};

// Records can outlive the run that wrote them, so these names and their meanings must hold across
// runs for a given schema number.
constexpr auto kGitWriteRecord = codec::record<GitWriteRecord>(
    "GitWriteRecord", codec::field("schemaVersion", &GitWriteRecord::schema_version),
    codec::field("step", &GitWriteRecord::step), codec::field("lock", &GitWriteRecord::lock),
    codec::field("startedAtUnixMs", &GitWriteRecord::started_at_unix_ms),
    codec::field("limitMs", &GitWriteRecord::limit_ms));

// The real wall clock, not the program's Clock: what it is compared with
// are the file system's own times.
std::int64_t wall_now_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing, oversized, malformed or other-schema record all give nullopt, which the caller treats
// as no proof of ownership.
std::optional<GitWriteRecord> read_record(const fs::path& path) {
  auto text = core::read_bounded(path, kRecordBytes);
  if (!text) return std::nullopt;
  auto json = core::parse_json(*text);
  if (!json) return std::nullopt;
  auto record = kGitWriteRecord.read(*json, "$");
  if (!record || record->schema_version != kRecordSchema) return std::nullopt;
  return std::move(*record);
}

// When the lock was made: its birth where the file system keeps one, else
// its last change, in milliseconds since the epoch.
std::int64_t made_at_ms(const struct statx& facts) {
  // Asking statx for the birth time does not guarantee it; the returned mask tells whether the
  // field was filled.
  const statx_timestamp& stamp = (facts.stx_mask & STATX_BTIME) != 0 ? facts.stx_btime : facts.stx_mtime;
  return static_cast<std::int64_t>(stamp.tv_sec) * 1000 + stamp.tv_nsec / 1'000'000;
}

// Compares text, not the file system. The added slash keeps siblings apart: for "/work/app",
// "/work/app/src" is inside and "/work/app2" is not. The root is used as it stands, since "//"
// would match nothing.
bool within(const fs::path& path, const fs::path& folder) {
  const std::string& inside = path.native();
  std::string base = folder.lexically_normal().native();
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  return inside == base || inside.starts_with(base == "/" ? base : base + "/");
}

}  // namespace

struct GitWriteRecords::Shared {
  fs::path folder;
  std::mutex mutex;
  std::set<core::Uuid> live;              // steps of this run under way
  std::map<fs::path, core::Uuid> latest;  // the step each record file holds
};

GitWriteRecords::GitWriteRecords(fs::path folder) : shared_(std::make_shared<Shared>()) {
  shared_->folder = std::move(folder);
}

GitWriteRecords::Step::~Step() {
  // A moved-from Step has a null pointer here and must not end the step it handed over.
  if (!shared_) return;
  std::lock_guard guard(shared_->mutex);
  shared_->live.erase(id_);
  const auto held = shared_->latest.find(record_);
  // If step B began on the same lock before step A ended, the file now holds B's record; A leaves
  // it for B to remove.
  if (held == shared_->latest.end() || held->second != id_) return;
  shared_->latest.erase(held);
  ::unlink(record_.c_str());
}

std::optional<GitWriteRecords::Step> GitWriteRecords::begin(const fs::path& lock,
                                                            std::chrono::steady_clock::duration limit) const {
  std::lock_guard guard(shared_->mutex);
  // Hashing turns a path of any length, slashes included, into one fixed-length file name.
  const fs::path record = shared_->folder / core::sha256_hex(lock.native());
  const GitWriteRecord written{.schema_version = kRecordSchema,
                               .step = core::Uuid::v4(),
                               .lock = lock.native(),
                               .started_at_unix_ms = wall_now_ms(),
                               .limit_ms = std::chrono::duration_cast<milliseconds>(limit).count()};
  const std::string text = core::write_json(kGitWriteRecord.write(written));
  const bool kept =
      core::create_private_directories(shared_->folder) && core::atomic_write(record, text, core::FileMode::Private);
  if (!kept) {
    core::log_warn("workspace_changes.write_record_failed");
    return std::nullopt;
  }
  // Entered before the mutex is released, so `clear_interrupted` cannot mistake this new record
  // for an interrupted step's.
  shared_->live.insert(written.step);
  shared_->latest[record] = written.step;
  return Step(shared_, written.step, record);
}

GitWriteRecords::Lock GitWriteRecords::clear_interrupted(const fs::path& lock, const fs::path& top) const {
  std::lock_guard guard(shared_->mutex);
  struct statx facts {};
  if (::statx(AT_FDCWD, lock.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_UID | STATX_MTIME | STATX_BTIME,
              &facts) != 0) {
    // Other errors, such as a folder that can't be searched, don't prove the lock absent.
    return errno == ENOENT ? Lock::Free : Lock::Held;
  }
  // The link itself was examined, so a symbolic link fails the regular-file test.
  if (!S_ISREG(facts.stx_mode) || facts.stx_uid != ::geteuid()) return Lock::Held;
  const fs::path record_path = shared_->folder / core::sha256_hex(lock.native());
  const std::optional<GitWriteRecord> record = read_record(record_path);
  if (!record || record->lock != lock.native() || shared_->live.contains(record->step)) return Lock::Held;
  const std::int64_t made = made_at_ms(facts);
  // With a start at 100,000 ms and a limit of 15,000 ms, times from 98,000 to 120,000 inclusive
  // pass.
  if (made < record->started_at_unix_ms - kMadeBeforeSlackMs ||
      made > record->started_at_unix_ms + record->limit_ms + kMadeAfterSlackMs) {
    return Lock::Held;
  }
  if (git_at_work_in(top, lock.parent_path())) return Lock::Held;
  // The lock goes before the record: if removal fails, the record survives as proof for the next
  // attempt. A lock already gone counts as removed.
  if (::unlink(lock.c_str()) != 0 && errno != ENOENT) return Lock::Held;
  ::unlink(record_path.c_str());
  shared_->latest.erase(record_path);
  core::log_info("workspace_changes.interrupted_lock_removed");
  return Lock::Cleared;
}

bool git_at_work_in(const fs::path& first, const fs::path& second) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().native();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;  // another user's process, or one that has just ended
    const std::string program = fs::read_symlink(entry.path() / "exe", unreadable).filename().native();
    // The prefix also catches helper programs that git runs under their own names, such as
    // git-remote-https.
    if (unreadable || !(program == "git" || program.starts_with("git-"))) continue;
    const fs::path folder = fs::read_symlink(entry.path() / "cwd", unreadable);
    if (!unreadable && (within(folder, first) || within(folder, second))) return true;
  }
  return false;
}

}  // namespace vz::terminals::changes
