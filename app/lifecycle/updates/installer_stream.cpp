#include "app/lifecycle/updates/installer_stream.hpp"

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace vz::app::lifecycle::updates {
namespace {

bool write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t wrote = ::write(fd, piece.data(), piece.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    piece.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

std::optional<InstallerStream> InstallerStream::create(const std::filesystem::path& folder, std::uint64_t bound,
                                                       MinisignVerifier& verifier) {
  std::string name = (folder / "velmora-update-XXXXXX.bin").string();
  // mkostemps creates the file O_EXCL with mode 0600 from the start.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return InstallerStream(std::make_shared<InstallerFile>(std::move(name)), core::UniqueFd(fd), bound, verifier);
}

std::expected<void, InstallerStream::Refusal> InstallerStream::take(std::string_view piece) {
  if (count_ > UINT64_MAX - piece.size()) return std::unexpected(Refusal::Overflow);
  const std::uint64_t after = count_ + piece.size();
  if (after > bound_) {
    count_ = after;
    return std::unexpected(Refusal::Exceeded);
  }
  if (!write_all(fd_.get(), piece)) return std::unexpected(Refusal::Write);
  verifier_->update(piece);
  sha256_.update(piece);
  count_ = after;
  return {};
}

bool InstallerStream::sync() const { return ::fsync(fd_.get()) == 0; }

std::optional<core::Sha256Digest> InstallerStream::finish() {
  const core::Sha256Digest digest = sha256_.finish();
  if (::close(fd_.release()) != 0) return std::nullopt;
  return digest;
}

}  // namespace vz::app::lifecycle::updates
