#pragma once

// The terminal host's data folder: its layout, host.json, host.token, the
// per-major host lock, the private-folder and private-file rules every host
// file follows, and the small facts a host records (boot id, wall clock in
// milliseconds, effective user).
//
// Everything here is private to one user: folders exactly 0700 and owned
// by the effective user, files 0600, created new or written through a
// synced temporary file and a rename. The functions block on the file
// system (call them from a blocking pool, not from the runtime's workers),
// keep no state and may be called from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/core/files/unique_fd.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"

namespace vz::pty {

// Failures of the host's files, socket and history. Kinds other than Os are
// the checks of this library; `os` always holds the system error class a
// caller branches on (not found, permission denied, address in use ...).
enum class HostIoErrorKind : std::uint8_t {
  Os,                    // the operating system's error, in `os`
  NotAbsolute,           // "data directory must be absolute"
  NotDirectory,          // "data directory is not a directory"
  ForeignDirectory,      // "data directory belongs to another user"
  NoParent,              // "path has no parent"
  NoName,                // "path has no name"
  NoRandomness,          // "no randomness"
  InfoEncode,            // "host.json encode"
  InfoTooLarge,          // "host.json too large"
  InfoMalformed,         // "host.json malformed"
  TokenMalformed,        // "token file is malformed"
  TokenNotPrivate,       // "token file is not private"
  UnexpectedEnd,         // a file ended before its expected size
  PeerOtherUser,         // "peer is another user"
  EndpointNoParent,      // "no parent"
  AnotherHostListening,  // "another host is listening"
  NotOurSocket,          // "endpoint path is not our socket"
  NameTooLong,           // an abstract socket name of more than 107 bytes
  MetaEncode,            // "meta encode"
  MetaMalformed,         // "meta malformed"
  CheckpointMalformed,   // "checkpoint malformed"
  HistoryFileUnbounded,  // "history file is not a bounded regular file"
};

struct HostIoError {
  HostIoErrorKind kind = HostIoErrorKind::Os;
  std::error_code os;

  static HostIoError of(HostIoErrorKind kind);  // with the kind's system error class
  static HostIoError from_errno(int error_number);
  static HostIoError from(std::error_code error);

  // Stable snake_case code.
  std::string_view code() const;
  // The fixed lower-case text of the check, or "operating system error".
  std::string_view message() const;
  // For logs: the message, and for Os the system's own text.
  std::string describe() const;

  bool operator==(const HostIoError&) const = default;
};

template <typename T = void>
using HostIoResult = std::expected<T, HostIoError>;

// -- Layout --------------------------------------------------------------------------

inline constexpr std::string_view kHostInfoFileName = "host.json";
inline constexpr std::string_view kHostTokenFileName = "host.token";
inline constexpr std::string_view kHostLockFileName = "host-h1.lock";
inline constexpr std::string_view kSessionsFolderName = "pty-sessions";
inline constexpr std::size_t kMaxHostInfoBytes = 16'384;

// Paths derived from a data folder; creates nothing.
class HostPaths {
 public:
  explicit HostPaths(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path info() const { return root_ / kHostInfoFileName; }
  std::filesystem::path token() const { return root_ / kHostTokenFileName; }
  std::filesystem::path lock() const { return root_ / kHostLockFileName; }
  std::filesystem::path sessions() const { return root_ / kSessionsFolderName; }
  // pty-sessions/<lower-case hyphenated id>
  std::filesystem::path session(const core::Uuid& id) const { return sessions() / id.to_string(); }

 private:
  std::filesystem::path root_;
};

// -- Private folders and files ------------------------------------------------------------

// An absolute path to a real folder (not a link) owned by the effective
// user with permission bits exactly 0700: created with missing parents when
// absent, narrowed to 0700 when wider.
HostIoResult<> ensure_private_dir(const std::filesystem::path& path);

// Writes `bytes` to a new 0600 sibling temporary file, syncs it and renames
// it over `path`; on failure the temporary file is removed and the target is
// untouched.
HostIoResult<> write_private_atomic(const std::filesystem::path& path, std::string_view bytes);

// -- host.json --------------------------------------------------------------------------

struct HostInfo {
  std::int32_t pid = 0;  // process ids are signed 32-bit, as the system has them
  std::uint64_t started_at = 0;
  std::string app_version;
  std::uint16_t protocol_major = 1;
  std::uint16_t protocol_minor = 1;
  std::optional<std::string> launch_nonce;
  std::string boot_id;

  // At most 16,384 bytes of one strict object; a missing file keeps its
  // not-found error.
  static HostIoResult<HostInfo> read(const std::filesystem::path& path);
  // Pretty-printed (two spaces, no final line break), written privately.
  static HostIoResult<> write(const HostInfo& info, const std::filesystem::path& path);

  bool operator==(const HostInfo&) const = default;
};

core::Json to_json(const HostInfo& info);
std::expected<HostInfo, core::JsonError> read_host_info(const core::Json& value);

// -- host.token ----------------------------------------------------------------------------

// 32 random bytes a client proves in its hello. Never logged; on the wire
// only as its hex text. The destructor wipes the bytes.
class HostToken {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  explicit HostToken(const Bytes& bytes) : bytes_(bytes) {}
  ~HostToken();
  HostToken(const HostToken&) = default;
  HostToken& operator=(const HostToken&) = default;

  static HostIoResult<HostToken> generate();
  // Replaces the file in place: remove, then create new (0600), write, sync.
  static HostIoResult<> write_new(const HostToken& token, const std::filesystem::path& path);
  // A regular file (not a link) of exactly 32 bytes, owned by the effective
  // user with no group or other permission bits.
  static HostIoResult<HostToken> read(const std::filesystem::path& path);

  // 64 lower-case hex digits.
  std::string to_hex() const;
  // True only for exactly 32 bytes of hex (either case) equal to the token,
  // compared in constant time.
  bool matches_hex(std::string_view text) const;

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// -- Host lock --------------------------------------------------------------------------

// An exclusive whole-file flock held for the host's life; released when the
// object goes away or the process ends. The file is never removed.
class HostLock {
 public:
  // The held lock, nullopt when another open file holds it, or an error.
  static HostIoResult<std::optional<HostLock>> try_acquire(const std::filesystem::path& path);

 private:
  explicit HostLock(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

// -- Facts ------------------------------------------------------------------------------

// The kernel's boot id, trimmed; "unknown" when unreadable, empty or longer
// than 64 bytes.
std::string boot_id();
std::string boot_id_from(const std::filesystem::path& path);

// Wall clock in milliseconds since the epoch; 0 before it, saturating.
std::uint64_t now_ms();

std::uint32_t effective_uid();

// Lower-case hex, two digits per byte.
std::string to_hex(core::ByteView bytes);

}  // namespace vz::pty
