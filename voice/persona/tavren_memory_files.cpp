#include "voice/persona/tavren_memory_files.hpp"

#include <array>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "domain/terminal_assist/command_redaction.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_file.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/log.hpp"
#include "libs/core/uuid.hpp"

namespace vz::voice {
namespace {

namespace fs = std::filesystem;

const std::unexpected<TavrenMemoryError> kSaveFailed{TavrenMemoryError::of(TavrenMemoryErrorKind::SaveFailed)};

// ".<name>.tmp-" and a fresh random version-4 UUID as 32 hex digits.
std::string temporary_name(std::string_view name) {
  std::string id = core::Uuid::v4().to_string();
  std::erase(id, '-');
  std::string out = ".";
  out += name;
  out += ".tmp-";
  out += id;
  return out;
}

bool sync_folder(const fs::path& folder) {
  core::UniqueFd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return handle && ::fsync(handle.get()) == 0;
}

// Creates the temporary file 0600 (exclusive, no link followed), fills and
// flushes it.
bool write_temporary(const fs::path& temporary, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  core::UniqueFd file(fd);
  int synced;
  if (!core::write_all(file.get(), bytes)) return false;
  do {
    synced = ::fsync(file.get());
  } while (synced != 0 && errno == EINTR);
  return synced == 0;
}

}  // namespace

std::expected<std::string, MemoryReadFailure> read_memory_file(const fs::path& path) {
  struct stat parent {};
  if (::lstat(path.parent_path().c_str(), &parent) != 0) {
    return std::unexpected(errno == ENOENT ? MemoryReadFailure::NotFound : MemoryReadFailure::Other);
  }
  if (!S_ISDIR(parent.st_mode)) return std::unexpected(MemoryReadFailure::Other);
  auto source = core::preflight_private_file(path, kPersonaFileMaxBytes);
  if (!source) return std::unexpected(MemoryReadFailure::Other);
  if (!*source) return std::unexpected(MemoryReadFailure::NotFound);
  auto bytes = core::read_private_file(**source, path);
  if (!bytes) return std::unexpected(MemoryReadFailure::Other);
  return std::move(*bytes);
}

std::string quarantine_name(std::string_view name, std::int64_t unix_seconds) {
  const fs::path file(name);
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  std::array<char, 32> stamp{};
  const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
  return file.stem().string() + ".corrupt-" + std::string(stamp.data(), length) + ".json";
}

bool quarantine(const fs::path& folder, std::string_view name, std::int64_t unix_seconds) {
  const fs::path aside = folder / quarantine_name(name, unix_seconds);
  struct stat taken {};
  const bool moved =
      ::lstat(aside.c_str(), &taken) != 0 && errno == ENOENT && ::rename((folder / name).c_str(), aside.c_str()) == 0;
  if (!moved) core::log_warn("tavren_memory.quarantine_failed", {{"file", std::string(name)}});
  return moved;
}

std::expected<void, TavrenMemoryError> write_atomically(const fs::path& folder, std::string_view name,
                                                        std::string_view bytes) {
  // Created owner-only from the start; an existing folder is narrowed below.
  if (!core::create_private_directories(folder)) return kSaveFailed;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kSaveFailed;
  if (!core::harden_private_path(folder, core::PathKind::Directory, core::MissingPolicy::Refuse)) return kSaveFailed;
  const fs::path temporary = folder / temporary_name(name);
  if (!write_temporary(temporary, bytes) || ::rename(temporary.c_str(), (folder / name).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return kSaveFailed;
  }
  sync_folder(folder);  // the rename stands either way
  return {};
}

std::expected<void, TavrenMemoryError> require_safe_memory(std::string_view text) {
  const std::unexpected<TavrenMemoryError> refused{TavrenMemoryError::of(TavrenMemoryErrorKind::InvalidRequest)};
  if (text.find("PRIVATE KEY-----") != std::string_view::npos) return refused;
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != '"' && c != '\'') joined.push_back(c);
  }
  if (domain::should_redact(joined)) return refused;
  return {};
}

}  // namespace vz::voice
