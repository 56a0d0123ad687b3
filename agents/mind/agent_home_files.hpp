#pragma once

// The file operations every change to an Agent's home goes through. They
// work relative to an open directory handle and never by a full path, never
// follow a symbolic link, trust only directories and single-link regular
// files on their parent's device, read under byte bounds, publish files with
// a create-only rename or an atomic exchange (rolled back when the displaced
// file is not the expected one), and delete directories by renaming them to a
// tombstone first. Every decision that another process could undercut is
// checked again by device and inode right before it is acted on; a
// difference is reported, never repaired.
//
// The operating system is reached only through `HomeSyscalls`, so that tests
// can put a swap, a refusal or a failing flush between a check and its use.
// Everything here blocks; the mind service runs it on the blocking pool.
// Nothing holds a lock or shares state: each call owns what it opens.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/files/unique_fd.hpp"

namespace vz::agents {

enum class AgentMindErrorKind : std::uint8_t {
  InvalidAgent,
  InvalidSkillId,
  InvalidMemoryLimit,
  UnsafePath,
  Unreadable,
  TooLarge,
  OverBudget,
  EmptySkillOverwrite,
  Conflict,
  TooManySkills,
  InvalidSkill,
  Io,
  BackgroundTask,
  CredentialRefused,  // a builder edit or skill source holds a credential
};

// The failure of every Agent home operation.
struct AgentMindError {
  AgentMindErrorKind kind = AgentMindErrorKind::Io;
  std::size_t attempted = 0;  // OverBudget
  std::size_t limit = 0;      // OverBudget
  int os_error = 0;           // Io: the error number; 0 for an error of kind "other"
  std::string io_message;     // Io of kind "other"
  std::string_view refusal;   // CredentialRefused: a fixed sentence naming the kind of secret

  static AgentMindError of(AgentMindErrorKind kind) {
    AgentMindError error;
    error.kind = kind;
    return error;
  }
  static AgentMindError io(int error_number) {
    AgentMindError error;
    error.os_error = error_number;
    return error;
  }
  static AgentMindError io_other(std::string message) {
    AgentMindError error;
    error.io_message = std::move(message);
    return error;
  }
  static AgentMindError over_budget(std::size_t attempted, std::size_t limit) {
    AgentMindError error = of(AgentMindErrorKind::OverBudget);
    error.attempted = attempted;
    error.limit = limit;
    return error;
  }
  bool is(AgentMindErrorKind k) const { return kind == k; }
  bool is_os(int error_number) const { return kind == AgentMindErrorKind::Io && os_error == error_number; }
  // "Conflict", "OverBudget { attempted: 5, limit: 3 }", "Io(...)".
  std::string debug_text() const;
  friend bool operator==(const AgentMindError&, const AgentMindError&) = default;
};

std::string_view name(AgentMindErrorKind kind);

template <typename T>
using MindResult = std::expected<T, AgentMindError>;

// The system calls of this layer. Each answers the call's result, or the
// negated error number. Tests derive from it and override single calls.
class HomeSyscalls {
 public:
  virtual ~HomeSyscalls() = default;
  virtual int openat(int dir, const char* name, int flags, unsigned mode) const;
  virtual int fstat(int fd, struct stat& out) const;
  virtual int fstatat(int dir, const char* name, struct stat& out, int flags) const;
  virtual int mkdirat(int dir, const char* name, unsigned mode) const;
  virtual int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) const;
  virtual int unlinkat(int dir, const char* name, int flags) const;
  virtual int fchmod(int fd, unsigned mode) const;
  // Changes the mode of `name` without following a link at it.
  virtual int chmod_entry_nofollow(int dir, const char* name, unsigned mode) const;
  virtual int fsync(int fd) const;
  virtual long read(int fd, void* buffer, std::size_t size) const;
  virtual long write(int fd, const void* buffer, std::size_t size) const;
  virtual long lseek(int fd, long offset, int whence) const;
  virtual int dup_cloexec(int fd) const;
  // The calls as the kernel answers them.
  static const HomeSyscalls& native();
};

struct UnixFileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const UnixFileIdentity&, const UnixFileIdentity&) = default;
};

// An open directory with the identity fstat gave for it.
struct DirectoryGuard {
  core::UniqueFd fd;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  UnixFileIdentity identity() const { return {dev, ino}; }
};

// A managed file read whole under a bound, with the descriptor that proves
// later that the name still denotes the very same file.
struct ManagedText {
  std::string text;
  std::string revision;  // SHA-256 of the bytes read, lower-case hex
  std::int64_t modified_at_unix_ms = 0;
  std::uint64_t len = 0;
  UnixFileIdentity identity;
  core::UniqueFd fd;
};

struct ReadFailure {
  std::optional<std::uint64_t> size;
  AgentMindError error;
  std::optional<std::string> raw_revision;
};

struct TombstoneExpectation {
  std::string file_name;
  const ManagedText* text = nullptr;
  UnixFileIdentity directory;
};

struct OpenedFile {
  core::UniqueFd fd;
  std::uint64_t len = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

struct DirectoryListing {
  std::vector<std::string> names;  // raw bytes
  bool truncated = false;
};

inline constexpr unsigned kPrivateDirectoryMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr std::size_t kHashChunkBytes = 16'384;
inline constexpr std::uint64_t kLargestHashedFile = 67'108'864;
inline constexpr std::size_t kTreeRemovalBudget = 262'144;
inline constexpr int kDeepestRemovalLevel = 31;
inline constexpr std::size_t kTombstoneSweepCap = 8'192;
inline constexpr std::string_view kTemporaryPrefix = ".velmora-temp-";
inline constexpr std::string_view kTombstonePrefix = ".velmora-deleted-";
inline constexpr std::string_view kHoistedPrefix = "hoisted-";

// 32 lower-case hex digits of a fresh version 4 UUID.
std::string fresh_hex32();
// 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string sha256_revision(std::string_view bytes);
// 64 characters of 0-9 and a-f.
bool is_revision_text(std::string_view text);
// Exactly one normal path component.
bool is_single_component(std::string_view name);
MindResult<std::int64_t> metadata_modified_at_unix_ms(std::int64_t seconds, std::int64_t nanoseconds);

// The operations, over one set of system calls.
class HomeFiles {
 public:
  // `removal_budget` is lowered only by tests, which cannot afford to make
  // a quarter of a million entries.
  explicit HomeFiles(const HomeSyscalls& sys = HomeSyscalls::native(), std::size_t removal_budget = kTreeRemovalBudget)
      : sys_(&sys), removal_budget_(removal_budget) {}
  const HomeSyscalls& sys() const { return *sys_; }

  MindResult<DirectoryGuard> open_directory_relative(const DirectoryGuard& parent, std::string_view name,
                                                     bool same_device) const;
  MindResult<DirectoryGuard> open_child(const DirectoryGuard& parent, std::string_view name) const {
    return open_directory_relative(parent, name, true);
  }
  // 0 when `name` exists (a link counts), else the negated error number;
  // an unacceptable name is -EINVAL.
  int entry_metadata(int dir, std::string_view name) const;
  MindResult<OpenedFile> open_regular_file_relative(const DirectoryGuard& dir, std::string_view name) const;
  MindResult<UnixFileIdentity> verify_open_regular_file(std::uint64_t dir_dev, int dir, std::string_view name,
                                                        int fd) const;
  // None above 64 MiB.
  MindResult<std::optional<std::string>> hash_open_file_bounded(int fd) const;
  std::expected<ManagedText, ReadFailure> read_regular_utf8(std::size_t limit, const DirectoryGuard& dir,
                                                            std::string_view name) const;
  MindResult<ManagedText> read_existing_utf8_for_overwrite(std::size_t limit, const DirectoryGuard& dir,
                                                           std::string_view name) const;
  MindResult<void> verify_expected_managed_text(const DirectoryGuard& dir, std::string_view name,
                                                const ManagedText& expected) const;
  MindResult<void> atomic_write_relative(const DirectoryGuard& dir, std::string_view name, std::string_view data,
                                         const ManagedText* expected) const;
  MindResult<void> atomic_replace(const DirectoryGuard& dir, std::string_view name, std::string_view data,
                                  ManagedText expected) const;
  bool rollback_atomic_exchange(const DirectoryGuard& dir, std::string_view name, std::string_view temporary,
                                int own_fd, UnixFileIdentity own) const;
  void finish_committed_write(int fd, int dir) const;
  MindResult<DirectoryGuard> ensure_private_child_directory(const DirectoryGuard& parent, std::string_view name) const;
  MindResult<void> ensure_empty_regular_file(const DirectoryGuard& dir, std::string_view name) const;
  MindResult<void> rename_managed_entry(const DirectoryGuard& dir, std::string_view from, std::string_view to) const;
  void restore_managed_entry_if_absent(const DirectoryGuard& dir, std::string_view from, std::string_view to) const;
  // True when the tombstone tree was removed as well.
  MindResult<bool> tombstone_directory(std::string_view name, const DirectoryGuard& parent,
                                       const TombstoneExpectation* expectation) const;
  // True when any tombstone of `component` was removed.
  MindResult<bool> sweep_component_tombstones(const DirectoryGuard& parent, std::string_view component) const;
  MindResult<DirectoryListing> list_directory_bounded(int dir, std::size_t max) const;
  MindResult<void> remove_directory_tree(const DirectoryGuard& parent, std::string_view name,
                                         const DirectoryGuard& directory) const;
  MindResult<DirectoryGuard> open_directory_for_cleanup(const DirectoryGuard& parent, std::string_view name) const;

 private:
  struct Removal;
  void remove_directory_contents(Removal& removal, int top, int current, int depth) const;

  const HomeSyscalls* sys_;
  std::size_t removal_budget_;
};

// ".velmora-deleted-" + SHA-256 hex of the name + "-"; UnsafePath when the
// name is not UTF-8.
MindResult<std::string> tombstone_prefix_for(std::string_view component);

}  // namespace vz::agents
