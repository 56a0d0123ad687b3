#pragma once

// An installer as its body arrives: each piece counted against the size
// bound (before it is kept), gathered into chunks of 1 MiB that are written
// whole to a private temporary file and fed to the signature's BLAKE2b-512
// hash and to the SHA-256 digest. The file is "velmora-update-XXXXXX.bin"
// in the given folder, created exclusively and owner-only, and held in use
// (libs/core/files/leftover_files.hpp) from its creation; it is deleted
// with its owner unless that is kept (staged). A file that outlived its run
// (a kill, a restart into the update) is removed by a later start's
// `remove_left_installers`.
//
// The writes and the two hashes run on three threads of the stream's own,
// side by side, so that neither they nor the client receiving the next
// piece wait for each other; at most 16 chunks stand gathered ahead of the
// slowest, and all three read each chunk where the stream gathered it. As
// it is written, the file is forced to disk piecemeal, so that `sync`
// finds little left. A failed write is the refusal of a later piece, or
// `sync`'s failure. `sync` writes and hashes what is left before it forces
// the file to disk: the verifier is complete only after it. Dropping the
// stream stops and joins the threads.
//
// One thread at a time (the HTTP client's, while it streams).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/crypto.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "updates/app_update_state.hpp"
#include "updates/minisign.hpp"

namespace vz::updates {

// Whether `name` is a staged installer's: "velmora-update-", six of
// mkstemp's letters and digits, ".bin".
bool is_installer_file_name(std::string_view name);

// Removes the staged installers in `folder` that no running instance holds:
// this user's, of the exact name form. How many went. Blocks.
std::size_t remove_left_installers(const std::filesystem::path& folder);

class InstallerStream {
 public:
  enum class Refusal : std::uint8_t { Overflow, Exceeded, Write };

  // None when the file cannot be created.
  static std::optional<InstallerStream> create(const std::filesystem::path& folder, std::uint64_t bound,
                                               MinisignVerifier& verifier);
  InstallerStream(InstallerStream&&) noexcept;
  InstallerStream& operator=(InstallerStream&&) noexcept;
  ~InstallerStream();

  std::expected<void, Refusal> take(std::string_view piece);
  // Bytes taken so far; past the bound, the count that overstepped it.
  std::uint64_t count() const { return count_; }
  // Writes and hashes what is gathered, then forces the file to disk.
  bool sync();
  // The SHA-256 of everything taken, the file closed; none when closing
  // failed. After `sync`.
  std::optional<core::Sha256Digest> finish();
  std::shared_ptr<InstallerFile> file() const { return file_; }

 private:
  class Lanes;
  InstallerStream(std::shared_ptr<InstallerFile> file, core::UniqueFd fd, std::uint64_t bound,
                  MinisignVerifier& verifier);

  std::shared_ptr<InstallerFile> file_;
  core::UniqueFd fd_;
  std::uint64_t bound_ = 0;
  std::uint64_t count_ = 0;
  std::unique_ptr<Lanes> lanes_;
};

}  // namespace vz::updates
