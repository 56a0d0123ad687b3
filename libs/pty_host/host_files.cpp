#include "libs/pty_host/host_files.hpp"

#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "libs/process/process_tree.hpp"

namespace vz::pty {
namespace {

// The system error class of each check, as callers branch on it.
int error_class(HostIoErrorKind kind) {
  switch (kind) {
    case HostIoErrorKind::NotAbsolute:
    case HostIoErrorKind::NotDirectory:
    case HostIoErrorKind::NoParent:
    case HostIoErrorKind::NoName:
    case HostIoErrorKind::EndpointNoParent:
    case HostIoErrorKind::NameTooLong:
      return EINVAL;
    case HostIoErrorKind::ForeignDirectory:
    case HostIoErrorKind::TokenNotPrivate:
    case HostIoErrorKind::PeerOtherUser:
      return EACCES;
    case HostIoErrorKind::InfoEncode:
    case HostIoErrorKind::InfoTooLarge:
    case HostIoErrorKind::InfoMalformed:
    case HostIoErrorKind::TokenMalformed:
    case HostIoErrorKind::MetaEncode:
    case HostIoErrorKind::MetaMalformed:
    case HostIoErrorKind::CheckpointMalformed:
    case HostIoErrorKind::HistoryFileUnbounded:
      return EBADMSG;
    case HostIoErrorKind::AnotherHostListening:
      return EADDRINUSE;
    case HostIoErrorKind::NotOurSocket:
      return EEXIST;
    case HostIoErrorKind::UnexpectedEnd:
    case HostIoErrorKind::NoRandomness:
    case HostIoErrorKind::Os:
      return EIO;
  }
  return EIO;
}

HostIoError os_error(int error_number) { return HostIoError::from_errno(error_number); }

std::unexpected<HostIoError> fail(HostIoErrorKind kind) { return std::unexpected(HostIoError::of(kind)); }
std::unexpected<HostIoError> fail_errno() { return std::unexpected(os_error(errno)); }

// Creates `path` and its missing parents, each 0700 (the umask may narrow it).
HostIoResult<> create_folders(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno();
  }
  return {};
}

constexpr std::string_view kHostInfoFields[] = {"pid",           "startedAt",   "appVersion", "protocolMajor",
                                                "protocolMinor", "launchNonce", "bootId"};

}  // namespace

// -- HostIoError ----------------------------------------------------------------------

HostIoError HostIoError::of(HostIoErrorKind kind) {
  return HostIoError{kind, std::error_code(error_class(kind), std::system_category())};
}

HostIoError HostIoError::from_errno(int error_number) {
  return HostIoError{HostIoErrorKind::Os, std::error_code(error_number, std::system_category())};
}

HostIoError HostIoError::from(std::error_code error) { return HostIoError{HostIoErrorKind::Os, error}; }

std::string_view HostIoError::code() const {
  switch (kind) {
    case HostIoErrorKind::Os:
      return "os_error";
    case HostIoErrorKind::NotAbsolute:
      return "data_dir_not_absolute";
    case HostIoErrorKind::NotDirectory:
      return "data_dir_not_directory";
    case HostIoErrorKind::ForeignDirectory:
      return "data_dir_foreign_owner";
    case HostIoErrorKind::NoParent:
      return "path_no_parent";
    case HostIoErrorKind::NoName:
      return "path_no_name";
    case HostIoErrorKind::NoRandomness:
      return "no_randomness";
    case HostIoErrorKind::InfoEncode:
      return "host_info_encode";
    case HostIoErrorKind::InfoTooLarge:
      return "host_info_too_large";
    case HostIoErrorKind::InfoMalformed:
      return "host_info_malformed";
    case HostIoErrorKind::TokenMalformed:
      return "token_malformed";
    case HostIoErrorKind::TokenNotPrivate:
      return "token_not_private";
    case HostIoErrorKind::UnexpectedEnd:
      return "unexpected_end";
    case HostIoErrorKind::PeerOtherUser:
      return "peer_other_user";
    case HostIoErrorKind::EndpointNoParent:
      return "endpoint_no_parent";
    case HostIoErrorKind::AnotherHostListening:
      return "another_host_listening";
    case HostIoErrorKind::NotOurSocket:
      return "endpoint_not_our_socket";
    case HostIoErrorKind::NameTooLong:
      return "socket_name_too_long";
    case HostIoErrorKind::MetaEncode:
      return "meta_encode";
    case HostIoErrorKind::MetaMalformed:
      return "meta_malformed";
    case HostIoErrorKind::CheckpointMalformed:
      return "checkpoint_malformed";
    case HostIoErrorKind::HistoryFileUnbounded:
      return "history_file_unbounded";
  }
  return "os_error";
}

std::string_view HostIoError::message() const {
  switch (kind) {
    case HostIoErrorKind::Os:
      return "operating system error";
    case HostIoErrorKind::NotAbsolute:
      return "data directory must be absolute";
    case HostIoErrorKind::NotDirectory:
      return "data directory is not a directory";
    case HostIoErrorKind::ForeignDirectory:
      return "data directory belongs to another user";
    case HostIoErrorKind::NoParent:
      return "path has no parent";
    case HostIoErrorKind::NoName:
      return "path has no name";
    case HostIoErrorKind::NoRandomness:
      return "no randomness";
    case HostIoErrorKind::InfoEncode:
      return "host.json encode";
    case HostIoErrorKind::InfoTooLarge:
      return "host.json too large";
    case HostIoErrorKind::InfoMalformed:
      return "host.json malformed";
    case HostIoErrorKind::TokenMalformed:
      return "token file is malformed";
    case HostIoErrorKind::TokenNotPrivate:
      return "token file is not private";
    case HostIoErrorKind::UnexpectedEnd:
      return "file ended early";
    case HostIoErrorKind::PeerOtherUser:
      return "peer is another user";
    case HostIoErrorKind::EndpointNoParent:
      return "no parent";
    case HostIoErrorKind::AnotherHostListening:
      return "another host is listening";
    case HostIoErrorKind::NotOurSocket:
      return "endpoint path is not our socket";
    case HostIoErrorKind::NameTooLong:
      return "abstract socket name is too long";
    case HostIoErrorKind::MetaEncode:
      return "meta encode";
    case HostIoErrorKind::MetaMalformed:
      return "meta malformed";
    case HostIoErrorKind::CheckpointMalformed:
      return "checkpoint malformed";
    case HostIoErrorKind::HistoryFileUnbounded:
      return "history file is not a bounded regular file";
  }
  return "operating system error";
}

std::string HostIoError::describe() const {
  if (kind == HostIoErrorKind::Os) return os.message();
  return std::string(message());
}

// -- Private folders and files ------------------------------------------------------------

HostIoResult<> ensure_private_dir(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(HostIoErrorKind::NotAbsolute);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail_errno();
    VZ_TRY(create_folders(path));
  }
  // The checks and the mode change go through one descriptor of the folder
  // itself (O_PATH: no read permission needed), so a link swapped in
  // meanwhile cannot redirect them.
  core::UniqueFd folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ENOTDIR || errno == ELOOP) return fail(HostIoErrorKind::NotDirectory);
    return fail_errno();
  }
  if (::fstat(folder.get(), &info) != 0) return fail_errno();
  if (!S_ISDIR(info.st_mode)) return fail(HostIoErrorKind::NotDirectory);
  if (info.st_uid != ::geteuid()) return fail(HostIoErrorKind::ForeignDirectory);
  // fchmod refuses O_PATH descriptors; the descriptor's /proc entry does not.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(folder.get());
  if ((info.st_mode & 07777) != 0700 && ::chmod(by_descriptor.c_str(), 0700) != 0) return fail_errno();
  return {};
}

HostIoResult<> write_private_atomic(const std::filesystem::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return fail(HostIoErrorKind::NoParent);
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) {
    return fail(HostIoErrorKind::NoName);
  }
  auto written = core::atomic_write(path, bytes, core::FileMode::Private);
  if (!written) return std::unexpected(HostIoError::from(written.error().io));
  return {};
}

// -- host.json --------------------------------------------------------------------------

core::Json to_json(const HostInfo& info) {
  core::Json out = core::Json::object();
  out["pid"] = info.pid;
  out["startedAt"] = info.started_at;
  out["appVersion"] = info.app_version;
  out["protocolMajor"] = info.protocol_major;
  out["protocolMinor"] = info.protocol_minor;
  out["launchNonce"] = info.launch_nonce ? core::Json(*info.launch_nonce) : core::Json(nullptr);
  out["bootId"] = info.boot_id;
  return out;
}

std::expected<HostInfo, core::JsonError> read_host_info(const core::Json& value) {
  if (!value.is_object()) return std::unexpected(core::JsonError{"$", "expected an object"});
  core::JsonObjectReader r(value, "$", "struct HostInfo");
  HostInfo info;
  info.pid = r.integer_as<std::int32_t>("pid");
  info.started_at = r.integer_as<std::uint64_t>("startedAt");
  info.app_version = r.string("appVersion");
  info.protocol_major = r.integer_as<std::uint16_t>("protocolMajor");
  info.protocol_minor = r.integer_as<std::uint16_t>("protocolMinor");
  info.launch_nonce = r.optional_string("launchNonce");
  info.boot_id = r.string("bootId");
  VZ_TRY(r.finish(core::UnknownMembers::Refuse));
  return info;
}

HostIoResult<HostInfo> HostInfo::read(const std::filesystem::path& path) {
  auto text = core::read_bounded(path, kMaxHostInfoBytes);
  if (!text) {
    if (text.error().kind == core::FileErrorKind::TooLarge) return fail(HostIoErrorKind::InfoTooLarge);
    return std::unexpected(HostIoError::from(text.error().io));
  }
  auto parsed = core::parse_json(*text, {.max_bytes = kMaxHostInfoBytes, .max_depth = 4});
  if (!parsed) return fail(HostIoErrorKind::InfoMalformed);
  auto info = read_host_info(*parsed);
  if (!info) return fail(HostIoErrorKind::InfoMalformed);
  return std::move(*info);
}

HostIoResult<> HostInfo::write(const HostInfo& info, const std::filesystem::path& path) {
  std::string text;
  try {
    text = to_json(info).dump(2, ' ', false, core::Json::error_handler_t::strict);
  } catch (const core::Json::exception&) {
    return fail(HostIoErrorKind::InfoEncode);
  }
  return write_private_atomic(path, text);
}

// -- host.token ----------------------------------------------------------------------------

HostToken::~HostToken() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

HostIoResult<HostToken> HostToken::generate() {
  Bytes bytes{};
  if (!core::fill_random(bytes)) return fail(HostIoErrorKind::NoRandomness);
  HostToken token(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

HostIoResult<> HostToken::write_new(const HostToken& token, const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_errno();
  core::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail_errno();
  // The umask may have narrowed the mode; the owner must still read it.
  if (::fchmod(file.get(), 0600) != 0 || !core::write_all(file.get(), token.bytes_) || ::fsync(file.get()) != 0) {
    return fail_errno();
  }
  if (::close(file.release()) != 0) return fail_errno();
  return {};
}

namespace {

// What is wrong with a token file by its kind, size, mode and owner, if anything.
std::optional<HostIoErrorKind> token_file_fault(const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(sizeof(HostToken::Bytes))) {
    return HostIoErrorKind::TokenMalformed;
  }
  if ((info.st_mode & 0077) != 0 || info.st_uid != ::geteuid()) return HostIoErrorKind::TokenNotPrivate;
  return std::nullopt;
}

}  // namespace

HostIoResult<HostToken> HostToken::read(const std::filesystem::path& path) {
  // One descriptor for the checks and the read; a link is not followed and a
  // FIFO does not block the open.
  core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    const int open_error = errno;
    if (open_error == ELOOP) return fail(HostIoErrorKind::TokenMalformed);
    // Another user's file or a socket cannot be opened at all: say what is
    // wrong with it rather than hand on the bare refusal.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      if (auto fault = token_file_fault(info)) return fail(*fault);
    }
    return std::unexpected(os_error(open_error));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno();
  if (auto fault = token_file_fault(info)) return fail(*fault);
  Bytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno();
    if (got == 0) return fail(HostIoErrorKind::UnexpectedEnd);
    filled += static_cast<std::size_t>(got);
  }
  HostToken token(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::string HostToken::to_hex() const { return core::hex_encode(bytes_); }

bool HostToken::matches_hex(std::string_view text) const {
  if (text.size() != 2 * sizeof(Bytes)) return false;
  auto decoded = core::hex_decode(text, core::HexCase::Any);
  if (!decoded) return false;
  const bool equal = core::constant_time_equal(*decoded, bytes_);
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return equal;
}

// -- Host lock --------------------------------------------------------------------------

HostIoResult<std::optional<HostLock>> HostLock::try_acquire(const std::filesystem::path& path) {
  core::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail_errno();
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<HostLock>();
    return fail_errno();
  }
  return std::optional<HostLock>(HostLock(std::move(file)));
}

// -- Facts ------------------------------------------------------------------------------

std::string boot_id() { return boot_id_from(kBootIdPath); }

std::string boot_id_from(const std::filesystem::path& path) { return read_boot_id(path).value_or("unknown"); }

std::uint64_t now_ms() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(now.tv_sec);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > kMax / 1000) return kMax;
  const std::uint64_t millis = static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  return seconds * 1000 > kMax - millis ? kMax : seconds * 1000 + millis;
}

std::uint32_t effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

std::string to_hex(core::ByteView bytes) { return core::hex_encode(bytes); }

}  // namespace vz::pty
