#pragma once

// An installer as its body arrives: each piece counted against the size
// bound (before it is written), written whole to a private temporary file,
// fed to the signature's BLAKE2b-512 hash and to the SHA-256 digest. The
// file is "velmora-update-XXXXXX.bin" in the given folder, created
// exclusively and owner-only; it is deleted with its owner unless that is
// kept (staged).
//
// One thread at a time (the HTTP client's, while it streams).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/lifecycle/updates/app_update_state.hpp"
#include "app/lifecycle/updates/minisign.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/unique_fd.hpp"

namespace vz::app::lifecycle::updates {

class InstallerStream {
 public:
  enum class Refusal : std::uint8_t { Overflow, Exceeded, Write };

  // None when the file cannot be created.
  static std::optional<InstallerStream> create(const std::filesystem::path& folder, std::uint64_t bound,
                                               MinisignVerifier& verifier);

  std::expected<void, Refusal> take(std::string_view piece);
  // Bytes taken so far; past the bound, the count that overstepped it.
  std::uint64_t count() const { return count_; }
  // Forces the file to disk.
  bool sync() const;
  // The SHA-256 of everything taken, the file closed; none when closing failed.
  std::optional<core::Sha256Digest> finish();
  std::shared_ptr<InstallerFile> file() const { return file_; }

 private:
  InstallerStream(std::shared_ptr<InstallerFile> file, core::UniqueFd fd, std::uint64_t bound,
                  MinisignVerifier& verifier)
      : file_(std::move(file)), fd_(std::move(fd)), bound_(bound), verifier_(&verifier) {}

  std::shared_ptr<InstallerFile> file_;
  core::UniqueFd fd_;
  std::uint64_t bound_ = 0;
  std::uint64_t count_ = 0;
  MinisignVerifier* verifier_;
  core::Sha256 sha256_;
};

}  // namespace vz::app::lifecycle::updates
