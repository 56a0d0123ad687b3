/*
 * Reads, writes, renames and deletes entries below directory descriptors that are already open,
 * and reports a conflict when an entry changes midway. Entries are opened without following links,
 * and the device and inode of the open descriptor are then compared with what the name refers to;
 * writes and tombstones repeat that comparison after their renames. New content goes to a
 * temporary file that is then renamed into place, and a folder is renamed to a tombstone before it
 * is emptied, so a later sweep can finish an interrupted deletion. Most system calls go through
 * sys_, which returns failures as negative errno values that become AgentMindError results.
 */
#include "agents/mind/agent_home_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {
namespace {

using Kind = AgentMindErrorKind;

// Pass the system call itself as the argument, so that nothing can overwrite errno before it is
// read here. A call failing with ENOENT (2) yields -2, and a successful descriptor such as 7 comes
// back unchanged.
int negated_errno(int result) { return result < 0 ? -errno : result; }

AgentMindError unsafe() { return AgentMindError::of(Kind::UnsafePath); }
AgentMindError conflict() { return AgentMindError::of(Kind::Conflict); }

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// The name check every operation starts with: UnsafePath for anything but
// one normal component, EINVAL for a NUL byte.
std::expected<std::string, AgentMindError> checked_name(std::string_view name) {
  if (!is_single_component(name)) return std::unexpected(unsafe());
  if (has_nul(name)) return std::unexpected(AgentMindError::io(EINVAL));
  return std::string(name);
}

struct Metadata {
  std::uint64_t len = 0;
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
};

// Modification times compare as optional values: a nanosecond part out of
// range counts as absent.
std::optional<std::pair<std::int64_t, std::int64_t>> comparable_time(std::int64_t sec, std::int64_t nsec) {
  // Two out-of-range times both become nullopt and so compare equal, which leaves the size check
  // in read_regular_utf8 as the only test for a change.
  if (nsec < 0 || nsec >= 1'000'000'000) return std::nullopt;
  return std::pair{sec, nsec};
}

// Well-formed UTF-8, with ASCII runs checked eight bytes at a time: skill
// and memory files are mostly ASCII, and a refresh checks megabytes.
bool well_formed_text(std::string_view text) {
  // The index stands at the start of a character on every pass, because ASCII advances by one or
  // eight bytes and other characters advance by their decoded length.
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes, which is clear only in ASCII, so
      // byte order does not matter. For "ab" followed by the bytes C3 A9 the test fails, the loop
      // steps over "a" and "b" singly, and the decoder then takes both bytes together.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const core::Utf8Step step = core::decode_utf8(text, i);
    if (!step.well_formed) return false;
    i += step.length;
  }
  return true;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::InvalidAgent: return "InvalidAgent";
    case Kind::InvalidSkillId: return "InvalidSkillId";
    case Kind::InvalidMemoryLimit: return "InvalidMemoryLimit";
    case Kind::UnsafePath: return "UnsafePath";
    case Kind::Unreadable: return "Unreadable";
    case Kind::TooLarge: return "TooLarge";
    case Kind::OverBudget: return "OverBudget";
    case Kind::EmptySkillOverwrite: return "EmptySkillOverwrite";
    case Kind::Conflict: return "Conflict";
    case Kind::TooManySkills: return "TooManySkills";
    case Kind::CredentialRefused: return "CredentialRefused";
    case Kind::InvalidSkill: return "InvalidSkill";
    case Kind::Io: return "Io";
    case Kind::BackgroundTask: return "BackgroundTask";
  }
  // Reached only for a value outside the listed enumerators.
  return "Io";
}

}  // namespace

std::string_view name(AgentMindErrorKind kind) { return kind_name(kind); }

std::string AgentMindError::debug_text() const {
  if (kind == Kind::OverBudget) {
    return "OverBudget { attempted: " + std::to_string(attempted) + ", limit: " + std::to_string(limit) + " }";
  }
  if (kind == Kind::Io) {
    // A zero os_error marks an Io error that came with a message of its own instead of an errno.
    if (os_error != 0) {
      return "Io(Os { code: " + std::to_string(os_error) + ", message: \"" + std::strerror(os_error) + "\" })";
    }
    return "Io(Custom { kind: Other, error: \"" + io_message + "\" })";
  }
  return std::string(kind_name(kind));
}

// --- system calls --------------------------------------------------------------

int HomeSyscalls::openat(int dir, const char* name, int flags, unsigned mode) const {
  return negated_errno(::openat(dir, name, flags, static_cast<mode_t>(mode)));
}
int HomeSyscalls::fstat(int fd, struct stat& out) const { return negated_errno(::fstat(fd, &out)); }
int HomeSyscalls::fstatat(int dir, const char* name, struct stat& out, int flags) const {
  return negated_errno(::fstatat(dir, name, &out, flags));
}
int HomeSyscalls::mkdirat(int dir, const char* name, unsigned mode) const {
  return negated_errno(::mkdirat(dir, name, static_cast<mode_t>(mode)));
}
int HomeSyscalls::renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) const {
  // Called by number, with the result narrowed from long to int; the call returns only 0 or -1, so
  // nothing is lost.
  return negated_errno(static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags)));
}
int HomeSyscalls::unlinkat(int dir, const char* name, int flags) const {
  return negated_errno(::unlinkat(dir, name, flags));
}
int HomeSyscalls::fchmod(int fd, unsigned mode) const { return negated_errno(::fchmod(fd, static_cast<mode_t>(mode))); }
// Lets open_directory_for_cleanup repair a folder whose mode forbids opening it, since an O_PATH
// open needs no permission on the entry itself.
int HomeSyscalls::chmod_entry_nofollow(int dir, const char* name, unsigned mode) const {
  // A path-only descriptor of the entry itself, never of a link's target; a
  // link is refused rather than changed.
  const int path_fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path_fd < 0) return -errno;
  core::UniqueFd owned(path_fd);
  struct stat st {};
  if (::fstat(path_fd, &st) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) return -ELOOP;
  // fchmod does not accept an O_PATH descriptor, so the change goes through the /proc link to it.
  // The descriptor has to stay open until chmod returns, because the path is built from its
  // number.
  const std::string proc = "/proc/self/fd/" + std::to_string(path_fd);
  return negated_errno(::chmod(proc.c_str(), static_cast<mode_t>(mode)));
}
int HomeSyscalls::fsync(int fd) const { return negated_errno(::fsync(fd)); }
// May return fewer bytes than asked for, or -EINTR; the loops in the callers handle both.
long HomeSyscalls::read(int fd, void* buffer, std::size_t size) const {
  const ssize_t got = ::read(fd, buffer, size);
  return got < 0 ? -errno : got;
}
long HomeSyscalls::write(int fd, const void* buffer, std::size_t size) const {
  const ssize_t put = ::write(fd, buffer, size);
  return put < 0 ? -errno : put;
}
long HomeSyscalls::lseek(int fd, long offset, int whence) const {
  const off_t at = ::lseek(fd, offset, whence);
  return at < 0 ? -errno : at;
}
// The 3 is the lowest number the copy may get, which keeps it off standard input, output and
// error.
int HomeSyscalls::dup_cloexec(int fd) const { return negated_errno(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

const HomeSyscalls& HomeSyscalls::native() {
  static const HomeSyscalls calls;
  return calls;
}

// --- helpers -------------------------------------------------------------------

std::string fresh_hex32() {
  std::string text = core::Uuid::v4().to_string();
  std::erase(text, '-');
  return text;
}

std::string sha256_revision(std::string_view bytes) { return core::sha256_hex(bytes); }

bool is_revision_text(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Keeps an operation inside the directory it was given: "..", "a/b" and the empty name are
// refused, while ".hidden" and "a..b" pass. NUL bytes are not looked for here, so callers handing
// the name to a system call check has_nul as well.
bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Drops the part below a millisecond: 1 second and 500,999,999 nanoseconds give 1500. Times before
// 1970 become 0, and a nanosecond part out of range is an error.
MindResult<std::int64_t> metadata_modified_at_unix_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= 1'000'000'000) return std::unexpected(AgentMindError::io_other("invalid timestamp"));
  if (seconds < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Tests the bound by division before multiplying, since signed overflow is undefined. The
  // milliseconds count too: 9223372036854775 seconds pass with 807 ms, which gives exactly the
  // largest value, but fail with 808 ms.
  if (seconds > (kMax - nanoseconds / 1'000'000) / 1'000) return std::unexpected(AgentMindError::of(Kind::Unreadable));
  return seconds * 1'000 + nanoseconds / 1'000'000;
}

// Hashing gives a prefix of fixed length however long the component is, and keeps one component's
// prefix from being the start of another's, as could happen with plain names such as "a" and
// "a-b".
MindResult<std::string> tombstone_prefix_for(std::string_view component) {
  if (!core::is_valid_utf8(component)) return std::unexpected(unsafe());
  return std::string(kTombstonePrefix) + sha256_revision(component) + "-";
}

// --- opening -------------------------------------------------------------------

MindResult<DirectoryGuard> HomeFiles::open_directory_relative(const DirectoryGuard& parent, std::string_view name,
                                                              bool same_device) const {
  auto checked = VZ_TRY(checked_name(name));
  // O_NOFOLLOW with O_DIRECTORY makes a link or a plain file fail with ELOOP or ENOTDIR, which the
  // next check turns into UnsafePath rather than an I/O error.
  const int fd =
      sys_->openat(parent.fd.get(), checked.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd == -ELOOP || fd == -ENOTDIR) return std::unexpected(unsafe());
  if (fd < 0) return std::unexpected(AgentMindError::io(-fd));
  DirectoryGuard guard{core::UniqueFd(fd)};
  struct stat opened {};
  if (const int r = sys_->fstat(fd, opened); r < 0) return std::unexpected(AgentMindError::io(-r));
  if (!S_ISDIR(opened.st_mode)) return std::unexpected(unsafe());
  struct stat named {};
  // The name is looked up again after the open, and its device and inode must match the
  // descriptor's. This catches a folder that was renamed away or replaced in between.
  if (const int r = sys_->fstatat(parent.fd.get(), checked.c_str(), named, AT_SYMLINK_NOFOLLOW); r < 0) {
    return std::unexpected(AgentMindError::io(-r));
  }
  if (!S_ISDIR(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return std::unexpected(unsafe());
  }
  // With same_device set, a folder on which another filesystem is mounted is refused, because its
  // device differs from the parent's.
  if (same_device && opened.st_dev != parent.dev) return std::unexpected(unsafe());
  guard.dev = opened.st_dev;
  guard.ino = opened.st_ino;
  return guard;
}

// Returns 0 if the entry exists, whatever its type, and a negative errno otherwise. A bad name
// gives -EINVAL and not -ENOENT, so callers cannot mistake it for a free name and go on to create
// it.
int HomeFiles::entry_metadata(int dir, std::string_view name) const {
  if (!is_single_component(name) || has_nul(name)) return -EINVAL;
  struct stat st {};
  const std::string owned(name);
  const int r = sys_->fstatat(dir, owned.c_str(), st, AT_SYMLINK_NOFOLLOW);
  return r < 0 ? r : 0;
}

// Proves that `fd` and `name` are the same regular file on the directory's device, and returns its
// identity for later comparison. A link count of exactly 1 is required: a second hard link would
// let the content change through another name, and a count of 0 means the file has already been
// unlinked.
MindResult<UnixFileIdentity> HomeFiles::verify_open_regular_file(std::uint64_t dir_dev, int dir, std::string_view name,
                                                                 int fd) const {
  auto checked = VZ_TRY(checked_name(name));
  struct stat opened {};
  if (const int r = sys_->fstat(fd, opened); r < 0) return std::unexpected(AgentMindError::io(-r));
  struct stat named {};
  if (const int r = sys_->fstatat(dir, checked.c_str(), named, AT_SYMLINK_NOFOLLOW); r < 0) {
    return std::unexpected(AgentMindError::io(-r));
  }
  if (!S_ISREG(opened.st_mode) || !S_ISREG(named.st_mode) || opened.st_nlink != 1 || named.st_nlink != 1 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || opened.st_dev != dir_dev) {
    return std::unexpected(unsafe());
  }
  return UnixFileIdentity{opened.st_dev, opened.st_ino};
}

MindResult<OpenedFile> HomeFiles::open_regular_file_relative(const DirectoryGuard& dir, std::string_view name) const {
  auto checked = VZ_TRY(checked_name(name));
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO with no writer; the regular-file
  // check that follows then refuses it.
  const int fd = sys_->openat(dir.fd.get(), checked.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd == -ELOOP || fd == -ENOTDIR) return std::unexpected(unsafe());
  if (fd < 0) return std::unexpected(AgentMindError::io(-fd));
  OpenedFile file{core::UniqueFd(fd)};
  VZ_TRY(verify_open_regular_file(dir.dev, dir.fd.get(), name, fd));
  struct stat st {};
  if (const int r = sys_->fstat(fd, st); r < 0) return std::unexpected(AgentMindError::io(-r));
  // Size and time are taken from the open descriptor and serve as the baseline that
  // read_regular_utf8 compares with after its last read.
  file.len = static_cast<std::uint64_t>(st.st_size);
  file.mtime_sec = st.st_mtim.tv_sec;
  file.mtime_nsec = st.st_mtim.tv_nsec;
  return file;
}

// --- reading -------------------------------------------------------------------

MindResult<std::optional<std::string>> HomeFiles::hash_open_file_bounded(int fd) const {
  if (const long at = sys_->lseek(fd, 0, SEEK_SET); at < 0) return std::unexpected(AgentMindError::io(static_cast<int>(-at)));
  core::Sha256 digest;
  std::uint64_t total = 0;
  auto chunk = std::make_unique<std::uint8_t[]>(kHashChunkBytes);
  for (;;) {
    const long got = sys_->read(fd, chunk.get(), kHashChunkBytes);
    if (got == -EINTR) continue;
    if (got < 0) return std::unexpected(AgentMindError::io(static_cast<int>(-got)));
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // Counts the bytes really read instead of trusting the reported size, so a file that grows
    // during hashing still ends the loop. A file of exactly the limit is hashed.
    if (total > kLargestHashedFile) return std::optional<std::string>();
    digest.update(core::ByteView(chunk.get(), static_cast<std::size_t>(got)));
  }
  const core::Sha256Digest bytes = digest.finish();
  return std::optional<std::string>(core::hex_encode(core::ByteView(bytes.data(), bytes.size())));
}

// Returns the text only if the file held still during the read: size, time and identity are
// checked again after the last byte. Failures carry a size and hash where these are known, so a
// caller can still identify content that was too large or not UTF-8. On success the descriptor
// moves into the result, where verify_expected_managed_text uses it later.
std::expected<ManagedText, ReadFailure> HomeFiles::read_regular_utf8(std::size_t limit, const DirectoryGuard& dir,
                                                                     std::string_view name) const {
  auto failure = [](AgentMindError error, std::optional<std::uint64_t> size = std::nullopt,
                    std::optional<std::string> raw = std::nullopt) {
    return std::unexpected(ReadFailure{size, std::move(error), std::move(raw)});
  };
  auto opened = open_regular_file_relative(dir, name);
  if (!opened) return failure(opened.error());
  const int fd = opened->fd.get();
  auto too_large = [&](std::uint64_t size) -> std::unexpected<ReadFailure> {
    auto hashed = hash_open_file_bounded(fd);
    if (!hashed) return failure(AgentMindError::io(hashed.error().os_error));
    return failure(AgentMindError::of(Kind::TooLarge), size, *hashed);
  };
  if (opened->len > limit) return too_large(opened->len);

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(opened->len, limit + 1)));
  {
    char chunk[16'384];
    // Reads at most one byte past the limit, enough to notice a file that grew after it was
    // opened. With a limit of 20,000 the first read asks for 16,384 bytes and, if that is filled,
    // the second for 3,617, making 20,001. The reported size is then limit + 1, not the full
    // length.
    while (bytes.size() <= limit) {
      const std::size_t want = std::min(sizeof chunk, limit + 1 - bytes.size());
      const long got = sys_->read(fd, chunk, want);
      if (got == -EINTR) continue;
      if (got < 0) return failure(AgentMindError::io(static_cast<int>(-got)));
      if (got == 0) break;
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
  }
  if (bytes.size() > limit) return too_large(bytes.size());

  struct stat after {};
  if (const int r = sys_->fstat(fd, after); r < 0) return failure(AgentMindError::io(-r));
  // A writer that touched the file during the loop may have left a mix of old and new bytes in the
  // buffer, so a changed size or time discards it.
  if (static_cast<std::uint64_t>(after.st_size) != opened->len ||
      comparable_time(after.st_mtim.tv_sec, after.st_mtim.tv_nsec) !=
          comparable_time(opened->mtime_sec, opened->mtime_nsec)) {
    return failure(AgentMindError::of(Kind::Unreadable), static_cast<std::uint64_t>(after.st_size));
  }
  // The name may have been pointed at another file during the read, so it is matched with the
  // descriptor once more.
  auto identity = verify_open_regular_file(dir.dev, dir.fd.get(), name, fd);
  if (!identity) return failure(identity.error());
  std::string revision = sha256_revision(bytes);
  // The hash is computed before this test so that a file that is not valid UTF-8 still reports its
  // revision.
  if (!well_formed_text(bytes)) return failure(AgentMindError::of(Kind::Unreadable), opened->len, revision);
  auto modified = metadata_modified_at_unix_ms(after.st_mtim.tv_sec, after.st_mtim.tv_nsec);
  if (!modified) return failure(modified.error());
  return ManagedText{std::move(bytes), std::move(revision), *modified, opened->len, *identity, std::move(opened->fd)};
}

MindResult<ManagedText> HomeFiles::read_existing_utf8_for_overwrite(std::size_t limit, const DirectoryGuard& dir,
                                                                    std::string_view name) const {
  auto read = read_regular_utf8(limit, dir, name);
  if (read) return std::move(*read);
  const Kind kind = read.error().error.kind;
  if (kind == Kind::UnsafePath || kind == Kind::TooLarge) return std::unexpected(AgentMindError::of(kind));
  // Every other failure is reduced to Unreadable, including a file that does not exist, so callers
  // cannot tell a missing file from a failed read here.
  return std::unexpected(AgentMindError::of(Kind::Unreadable));
}

// Confirms that `name` still holds the very file and bytes that were read earlier. The hash finds
// edits made in place, which keep the inode, and the identity checks on both sides of it find a
// replacement made before or during hashing. A failed identity check of any sort is reported as
// Conflict.
MindResult<void> HomeFiles::verify_expected_managed_text(const DirectoryGuard& dir, std::string_view name,
                                                         const ManagedText& expected) const {
  auto before = verify_open_regular_file(dir.dev, dir.fd.get(), name, expected.fd.get());
  if (!before || *before != expected.identity) return std::unexpected(conflict());
  // The copy shares its file offset with the original, so hashing moves both. That does no harm
  // here, because hash_open_file_bounded seeks to the start first.
  const int dup = sys_->dup_cloexec(expected.fd.get());
  if (dup < 0) return std::unexpected(AgentMindError::io(-dup));
  core::UniqueFd copy(dup);
  const auto hashed = VZ_TRY(hash_open_file_bounded(copy.get()));
  if (!hashed) return std::unexpected(AgentMindError::of(Kind::TooLarge));
  if (*hashed != expected.revision) return std::unexpected(conflict());
  auto after = verify_open_regular_file(dir.dev, dir.fd.get(), name, expected.fd.get());
  if (!after || *after != expected.identity) return std::unexpected(conflict());
  return {};
}

// --- writing -------------------------------------------------------------------

MindResult<void> HomeFiles::atomic_write_relative(const DirectoryGuard& dir, std::string_view name,
                                                  std::string_view data, const ManagedText* expected) const {
  auto checked = VZ_TRY(checked_name(name));
  const std::string temporary = std::string(kTemporaryPrefix) + fresh_hex32();
  // O_EXCL guarantees that the temporary is a new file and never one already there. It is created
  // in the target directory because a rename cannot cross filesystems.
  const int raw = sys_->openat(dir.fd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               kPrivateFileMode);
  if (raw < 0) return std::unexpected(AgentMindError::io(-raw));
  core::UniqueFd fd(raw);
  // A temporary not proven ours keeps its name (nothing unlinks it).
  const auto own = VZ_TRY(verify_open_regular_file(dir.dev, dir.fd.get(), temporary, fd.get()));

  // Set when the temporary name may hold the displaced original instead of our data; fail then
  // leaves it in place, since unlinking it could destroy the only copy.
  bool keep_temporary = false;
  auto fail = [&](AgentMindError error) -> std::unexpected<AgentMindError> {
    if (!keep_temporary) sys_->unlinkat(dir.fd.get(), temporary.c_str(), 0);
    return std::unexpected(std::move(error));
  };

  std::size_t written = 0;
  // One write may take only part of the data, so the loop goes on from the bytes already accepted.
  // A result of 0 is an error, as it would otherwise repeat without end.
  while (written < data.size()) {
    const long put = sys_->write(fd.get(), data.data() + written, data.size() - written);
    if (put == -EINTR) continue;
    if (put < 0) return fail(AgentMindError::io(static_cast<int>(-put)));
    if (put == 0) return fail(AgentMindError::io_other("failed to write whole buffer"));
    written += static_cast<std::size_t>(put);
  }
  // The data is flushed before the rename, so that a crash cannot leave the name pointing at a
  // file whose content never reached the disk.
  if (const int r = sys_->fsync(fd.get()); r < 0) return fail(AgentMindError::io(-r));
  auto again = verify_open_regular_file(dir.dev, dir.fd.get(), temporary, fd.get());
  if (!again) return fail(again.error());
  if (*again != own) return fail(conflict());

  if (expected == nullptr) {
    if (const int r = sys_->renameat2(dir.fd.get(), temporary.c_str(), dir.fd.get(), checked.c_str(), RENAME_NOREPLACE);
        r < 0) {
      return fail(AgentMindError::io(-r));
    }
  } else {
    if (auto unchanged = verify_expected_managed_text(dir, name, *expected); !unchanged) return fail(unchanged.error());
    // The entry can still change between the check above and this call. An exchange keeps whatever
    // was displaced under the temporary name, where it can be examined and put back; a plain
    // rename would delete it.
    if (const int r = sys_->renameat2(dir.fd.get(), temporary.c_str(), dir.fd.get(), checked.c_str(), RENAME_EXCHANGE);
        r < 0) {
      return fail(AgentMindError::io(-r));
    }
    auto published = verify_open_regular_file(dir.dev, dir.fd.get(), name, fd.get());
    // After the exchange the old file sits under the temporary name, so that is where the expected
    // text has to be found.
    const bool displaced_ok = verify_expected_managed_text(dir, temporary, *expected).has_value();
    if (!published || *published != own || !displaced_ok) {
      keep_temporary = !rollback_atomic_exchange(dir, name, temporary, fd.get(), own);
      return fail(conflict());
    }
    if (sys_->unlinkat(dir.fd.get(), temporary.c_str(), 0) < 0) {
      // The new content is already in place by now, so a leftover old file is logged and does not
      // fail the write.
      core::log_warn("a displaced managed-file revision awaits later cleanup");
    }
  }
  // By this point the temporary name is no longer ours to remove, so a failure returns directly
  // and does not go through fail.
  auto final_check = VZ_TRY(verify_open_regular_file(dir.dev, dir.fd.get(), name, fd.get()));
  if (final_check != own) return std::unexpected(conflict());
  finish_committed_write(fd.get(), dir.fd.get());
  return {};
}

MindResult<void> HomeFiles::atomic_replace(const DirectoryGuard& dir, std::string_view name, std::string_view data,
                                           ManagedText expected) const {
  // Takes over the descriptor held by `expected`, which closes on return whether or not the write
  // succeeded.
  ManagedText consumed = std::move(expected);
  return atomic_write_relative(dir, name, data, &consumed);
}

// Undoes the exchange and returns true only if both files are proven back under their earlier
// names. On false the caller keeps the temporary entry. Before swapping, `name` must still be our
// own file, so that a third file put there meanwhile is not moved away.
bool HomeFiles::rollback_atomic_exchange(const DirectoryGuard& dir, std::string_view name, std::string_view temporary,
                                         int own_fd, UnixFileIdentity own) const {
  auto displaced = open_regular_file_relative(dir, temporary);
  if (!displaced) return false;
  auto displaced_identity = verify_open_regular_file(dir.dev, dir.fd.get(), temporary, displaced->fd.get());
  if (!displaced_identity) return false;
  auto ours = verify_open_regular_file(dir.dev, dir.fd.get(), name, own_fd);
  if (!ours || *ours != own) return false;
  const std::string name_text(name);
  const std::string temporary_text(temporary);
  if (sys_->renameat2(dir.fd.get(), name_text.c_str(), dir.fd.get(), temporary_text.c_str(), RENAME_EXCHANGE) < 0) {
    return false;
  }
  auto restored = verify_open_regular_file(dir.dev, dir.fd.get(), name, displaced->fd.get());
  auto moved = verify_open_regular_file(dir.dev, dir.fd.get(), temporary, own_fd);
  return restored && *restored == *displaced_identity && moved && *moved == own;
}

// Returns nothing because the rename has already taken effect: an error here would tell the caller
// that the write had not happened. Flushing the directory is what makes the new name itself
// durable.
void HomeFiles::finish_committed_write(int fd, int dir) const {
  int r = 0;
  do {
    r = sys_->fsync(fd);
  } while (r == -EINTR);
  if (r < 0) core::log_warn("a committed managed-file handle could not be flushed");
  if (sys_->fsync(dir) < 0) core::log_warn("a committed managed-file directory could not be flushed");
}

MindResult<DirectoryGuard> HomeFiles::ensure_private_child_directory(const DirectoryGuard& parent,
                                                                     std::string_view name) const {
  auto checked = VZ_TRY(checked_name(name));
  const int probe = entry_metadata(parent.fd.get(), name);
  if (probe == -ENOENT) {
    const int made = sys_->mkdirat(parent.fd.get(), checked.c_str(), kPrivateDirectoryMode);
    // EEXIST means someone else made the entry after the probe. That is accepted, because the open
    // below still checks that it is a real folder on the parent's device.
    if (made < 0 && made != -EEXIST) return std::unexpected(AgentMindError::io(-made));
  } else if (probe < 0) {
    return std::unexpected(AgentMindError::io(-probe));
  }
  return open_directory_relative(parent, name, true);
}

// Creates an empty file only where none exists. An existing regular file is accepted with its
// content untouched, and its length is not looked at.
MindResult<void> HomeFiles::ensure_empty_regular_file(const DirectoryGuard& dir, std::string_view name) const {
  auto check_existing = [&]() -> MindResult<void> {
    VZ_TRY(open_regular_file_relative(dir, name));
    return {};
  };
  const int probe = entry_metadata(dir.fd.get(), name);
  if (probe == 0) return check_existing();
  if (probe != -ENOENT) return std::unexpected(AgentMindError::io(-probe));
  auto created = atomic_write_relative(dir, name, {}, nullptr);
  // The file appeared between the probe and the rename, so it is judged by the same rules as one
  // found at the start.
  if (!created && created.error().is_os(EEXIST)) return check_existing();
  return created;
}

MindResult<void> HomeFiles::rename_managed_entry(const DirectoryGuard& dir, std::string_view from,
                                                 std::string_view to) const {
  auto from_name = VZ_TRY(checked_name(from));
  auto to_name = VZ_TRY(checked_name(to));
  if (const int r = sys_->renameat2(dir.fd.get(), from_name.c_str(), dir.fd.get(), to_name.c_str(), RENAME_NOREPLACE);
      r < 0) {
    return std::unexpected(AgentMindError::io(-r));
  }
  return {};
}

void HomeFiles::restore_managed_entry_if_absent(const DirectoryGuard& dir, std::string_view from,
                                                std::string_view to) const {
  // An early exit only. The rename itself also refuses to replace an entry, so one created after
  // this check is kept, and a failed restore is ignored.
  if (entry_metadata(dir.fd.get(), to) != -ENOENT) return;
  (void)rename_managed_entry(dir, from, to);
}

// --- removal -------------------------------------------------------------------

MindResult<bool> HomeFiles::tombstone_directory(std::string_view name, const DirectoryGuard& parent,
                                                const TombstoneExpectation* expectation) const {
  auto prefix = VZ_TRY(tombstone_prefix_for(name));
  auto guard = VZ_TRY(open_directory_relative(parent, name, true));
  if (expectation != nullptr) {
    if (guard.identity() != expectation->directory) return std::unexpected(conflict());
    VZ_TRY(verify_expected_managed_text(guard, expectation->file_name, *expectation->text));
  }
  const std::string tombstone = prefix + fresh_hex32();
  VZ_TRY(rename_managed_entry(parent, name, tombstone));
  auto moved = open_directory_relative(parent, tombstone, true);
  // The guard opened before the rename still refers to the original folder, so equal identities
  // show that the tombstone is that folder and not one swapped in just before the rename.
  const bool proved = moved && moved->identity() == guard.identity() &&
                      (expectation == nullptr ||
                       verify_expected_managed_text(*moved, expectation->file_name, *expectation->text).has_value());
  if (!proved) {
    restore_managed_entry_if_absent(parent, tombstone, name);
    return std::unexpected(conflict());
  }
  // Flushes the rename before anything is deleted, so that a crash does not bring back a
  // half-emptied folder under its old name.
  if (sys_->fsync(parent.fd.get()) < 0) core::log_warn("a committed managed-directory tombstone could not be flushed");
  if (auto removed = remove_directory_tree(parent, tombstone, *moved); !removed) {
    core::log_warn("a managed-directory tombstone awaits later cleanup");
    return false;
  }
  if (sys_->fsync(parent.fd.get()) < 0) core::log_warn("a cleaned managed-directory tombstone could not be flushed");
  return true;
}

// Removes what earlier deletions of `component` left behind. A failure on one tombstone does not
// stop the others, but the first one is returned at the end, even if some were removed.
MindResult<bool> HomeFiles::sweep_component_tombstones(const DirectoryGuard& parent, std::string_view component) const {
  auto prefix = VZ_TRY(tombstone_prefix_for(component));
  auto listing = VZ_TRY(list_directory_bounded(parent.fd.get(), kTombstoneSweepCap));
  // An incomplete listing could hide tombstones, so the sweep gives up before removing any.
  if (listing.truncated) return std::unexpected(AgentMindError::of(Kind::TooManySkills));
  std::optional<AgentMindError> first;
  bool removed_any = false;
  for (const std::string& entry : listing.names) {
    if (!core::is_valid_utf8(entry) || !entry.starts_with(prefix)) continue;
    const std::string_view suffix = std::string_view(entry).substr(prefix.size());
    // After kTombstonePrefix a match has 64 digits of hash, a dash and these 32 digits, 97
    // characters in all. Anything else that shares the prefix is left alone.
    if (suffix.size() != 32 ||
        !std::ranges::all_of(suffix, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      continue;
    }
    auto guard = open_directory_for_cleanup(parent, entry);
    if (!guard) {
      if (!first) first = guard.error();
      continue;
    }
    if (auto removed = remove_directory_tree(parent, entry, *guard); !removed) {
      if (!first) first = removed.error();
      continue;
    }
    if (const int r = sys_->fsync(parent.fd.get()); r < 0 && !first) first = AgentMindError::io(-r);
    removed_any = true;
  }
  if (first) return std::unexpected(*first);
  return removed_any;
}

MindResult<DirectoryListing> HomeFiles::list_directory_bounded(int dir, std::size_t max) const {
  // Opening "." gives the stream a read position of its own and a descriptor that closedir may
  // close, so the caller's `dir` is not disturbed.
  const int raw = sys_->openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (raw < 0) return std::unexpected(AgentMindError::io(-raw));
  DIR* stream = ::fdopendir(raw);
  if (stream == nullptr) {
    const int error = errno;
    ::close(raw);
    return std::unexpected(AgentMindError::io(error));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
  DirectoryListing listing;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(AgentMindError::io(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Tested only once a further entry has been read, so with max 3 a folder of three entries is
    // complete, while a fourth sets truncated and is not listed.
    if (listing.names.size() == max) {
      listing.truncated = true;
      break;
    }
    listing.names.emplace_back(name);
  }
  return listing;
}

// One removal of a tree: its budget of entries, its first failure (the
// removal goes on past a failure and reports the first), and whether a
// round hoisted folders too deep to descend into up to the top.
struct HomeFiles::Removal {
  const HomeFiles& files;
  // Counts down once per entry met and is not refilled between rounds, so a hoisted folder costs
  // one when it is moved and another when it is found at the top.
  std::size_t budget = 0;
  std::optional<AgentMindError> failure;
  bool hoisted = false;
  void record(AgentMindError error) {
    // Later errors are often results of the first: when the budget runs out, removing the
    // unfinished parent folders fails too, and TooLarge must remain the answer.
    if (!failure) failure = std::move(error);
  }

  // A file of `current`, unlinked if it is still the entry that was seen.
  void remove_file(int current, const std::string& name, const struct stat& seen) {
    struct stat again {};
    if (const int r = files.sys_->fstatat(current, name.c_str(), again, AT_SYMLINK_NOFOLLOW);
        r < 0 || again.st_dev != seen.st_dev || again.st_ino != seen.st_ino) {
      return record(conflict());
    }
    if (const int r = files.sys_->unlinkat(current, name.c_str(), 0); r < 0) record(AgentMindError::io(-r));
  }

  // A folder of `current`, opened as the entry that was seen, emptied and
  // removed if its name still names it.
  void remove_folder(int top, int current, int depth, const std::string& name, const struct stat& seen) {
    struct stat here {};
    if (const int r = files.sys_->fstat(current, here); r < 0) return record(AgentMindError::io(-r));
    // A borrowed view of `current`: its descriptor is handed back unclosed.
    DirectoryGuard parent_view{core::UniqueFd(current), here.st_dev, here.st_ino};
    auto child = files.open_directory_for_cleanup(parent_view, name);
    (void)parent_view.fd.release();
    if (!child) return record(child.error());
    if (child->dev != seen.st_dev || child->ino != seen.st_ino) return record(conflict());
    // Each level of this recursion holds the child's descriptor and a directory stream open, which
    // is why the depth is capped and deeper folders are hoisted.
    files.remove_directory_contents(*this, top, child->fd.get(), depth + 1);
    struct stat after {};
    if (const int r = files.sys_->fstatat(current, name.c_str(), after, AT_SYMLINK_NOFOLLOW);
        r < 0 || !S_ISDIR(after.st_mode) || after.st_dev != seen.st_dev || after.st_ino != seen.st_ino) {
      return record(conflict());
    }
    if (const int r = files.sys_->unlinkat(current, name.c_str(), AT_REMOVEDIR); r < 0) record(AgentMindError::io(-r));
  }

  // A folder too deep to descend into, moved up to the top under a fresh
  // name for the next round.
  void hoist(int top, int current, const std::string& name) {
    const std::string hoisted_name = std::string(kHoistedPrefix) + fresh_hex32();
    if (const int r = files.sys_->renameat2(current, name.c_str(), top, hoisted_name.c_str(), 0); r < 0) {
      return record(AgentMindError::io(-r));
    }
    hoisted = true;
  }

  // One entry of `current`, whatever it is.
  void remove_entry(int top, int current, int depth, const std::string& name) {
    struct stat seen {};
    if (const int r = files.sys_->fstatat(current, name.c_str(), seen, AT_SYMLINK_NOFOLLOW); r < 0) {
      return record(AgentMindError::io(-r));
    }
    if (!S_ISDIR(seen.st_mode)) return remove_file(current, name, seen);
    // The top's own entries are seen at depth 0, and a folder found at depth d is emptied at d +
    // 1. One that would go past the deepest level is moved without being opened.
    if (depth + 1 <= kDeepestRemovalLevel) return remove_folder(top, current, depth, name, seen);
    hoist(top, current, name);
  }
};

// Empties `directory` and then removes it from `parent` under `name`. The mode is widened first
// because listing needs read, unlinking needs write, and reaching entries needs search permission.
MindResult<void> HomeFiles::remove_directory_tree(const DirectoryGuard& parent, std::string_view name,
                                                  const DirectoryGuard& directory) const {
  auto checked = VZ_TRY(checked_name(name));
  struct stat st {};
  if (const int r = sys_->fstat(directory.fd.get(), st); r < 0) return std::unexpected(AgentMindError::io(-r));
  if ((st.st_mode & 0700) != 0700) {
    // Only the owner's bits are raised: 0555 masked with 07077 gives 0055, and adding 0700 makes
    // 0755. The mask also drops the file-type bits found in st_mode.
    if (const int r = sys_->fchmod(directory.fd.get(), (st.st_mode & 07077) | 0700); r < 0) {
      return std::unexpected(AgentMindError::io(-r));
    }
  }
  Removal removal{.files = *this, .budget = removal_budget_};
  // Every round rescans the top, where hoisted folders now lie at depth 0. The rounds must end, as
  // each hoist uses up budget and a failure, including an empty budget, returns at once.
  do {
    removal.hoisted = false;
    remove_directory_contents(removal, directory.fd.get(), directory.fd.get(), 0);
    if (removal.failure) return std::unexpected(*removal.failure);
  } while (removal.hoisted);
  struct stat named {};
  if (const int r = sys_->fstatat(parent.fd.get(), checked.c_str(), named, AT_SYMLINK_NOFOLLOW); r < 0) {
    return std::unexpected(AgentMindError::io(-r));
  }
  // Emptying may take long, so the name is compared with the open folder once more before it is
  // removed.
  if (!S_ISDIR(named.st_mode) || named.st_dev != directory.dev || named.st_ino != directory.ino) {
    return std::unexpected(conflict());
  }
  if (const int r = sys_->unlinkat(parent.fd.get(), checked.c_str(), AT_REMOVEDIR); r < 0) {
    return std::unexpected(AgentMindError::io(-r));
  }
  return {};
}

void HomeFiles::remove_directory_contents(Removal& removal, int top, int current, int depth) const {
  const int raw = sys_->openat(current, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (raw < 0) return removal.record(AgentMindError::io(-raw));
  DIR* stream = ::fdopendir(raw);
  if (stream == nullptr) {
    removal.record(AgentMindError::io(errno));
    ::close(raw);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) removal.record(AgentMindError::io(errno));
      return;
    }
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Each enclosing level also stops here at its next entry, so a spent budget unwinds the whole
    // recursion.
    if (removal.budget == 0) return removal.record(AgentMindError::of(Kind::TooLarge));
    --removal.budget;
    removal.remove_entry(top, current, depth, name);
  }
}

MindResult<DirectoryGuard> HomeFiles::open_directory_for_cleanup(const DirectoryGuard& parent,
                                                                 std::string_view name) const {
  auto opened = open_directory_relative(parent, name, true);
  // A folder whose mode denies its owner access cannot be opened, so its mode is changed by name
  // and the open is tried once more. The second open repeats every check, in case the entry was
  // replaced in between.
  if (!opened && (opened.error().is_os(EACCES) || opened.error().is_os(EPERM))) {
    const std::string owned(name);
    if (const int r = sys_->chmod_entry_nofollow(parent.fd.get(), owned.c_str(), kPrivateDirectoryMode); r < 0) {
      return std::unexpected(AgentMindError::io(-r));
    }
    opened = open_directory_relative(parent, name, true);
  }
  if (!opened) return std::unexpected(opened.error());
  struct stat st {};
  if (const int r = sys_->fstat(opened->fd.get(), st); r < 0) return std::unexpected(AgentMindError::io(-r));
  // An open needs only read permission, so a folder with mode 0500 gets this far and still could
  // not have its entries unlinked.
  if ((st.st_mode & 0700) != 0700) {
    if (const int r = sys_->fchmod(opened->fd.get(), (st.st_mode & 07077) | 0700); r < 0) {
      return std::unexpected(AgentMindError::io(-r));
    }
  }
  return opened;
}

}  // namespace vz::agents
