#include "updates/installer_stream.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "libs/core/files/leftover_files.hpp"
#include "libs/core/files/unique_fd.hpp"

namespace vz::updates {
namespace {

constexpr std::size_t kChunkBytes = 1u << 20;
// Chunks gathered ahead of the slowest lane at most: enough for the stream
// and the hashes to go on while the write lane forces its file to disk.
constexpr std::size_t kSlots = 16;
// The write lane forces the file to disk once this much more is written
// and it has caught up with the stream, so that the device's own
// write-back runs alongside the download and `sync` finds little left to
// do; a lane held up by a slow disk leaves it to `sync`.
constexpr std::uint64_t kForcedEvery = 16u << 20;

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

// The chunks stand in a ring of slots: the stream fills one, hands it on,
// and the three lanes (the file's writes, the signature's hash and the
// digest, each on a thread of its own) take it in place, in order. A slot
// is filled again only once every lane has taken it, so each piece is
// copied once, into memory that is never given back while the stream
// lives. A write that failed stops the writes; the stream asks.
class InstallerStream::Lanes {
 public:
  Lanes(int fd, MinisignVerifier& verifier)
      : fd_(fd), verifier_(verifier), slots_(std::make_unique_for_overwrite<char[]>(kSlots * kChunkBytes)) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) threads_[lane] = std::jthread([this, lane] { run(lane); });
  }
  // The threads are stopped and joined before the members go.
  ~Lanes() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    handed_on_.notify_all();
    for (std::jthread& thread : threads_) thread.join();
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Copies `piece` into the chunk being filled, handing each full one on;
  // false once a write failed.
  bool append(std::string_view piece);
  // Hands on what is gathered and waits until every lane has taken all
  // it was handed; false when a write failed.
  bool drain();
  // After `drain`.
  core::Sha256Digest digest() { return sha256_.finish(); }

 private:
  enum : std::size_t { kWrite, kSignature, kDigest, kLanes };

  char* slot(std::uint64_t chunk) const { return slots_.get() + (chunk % kSlots) * kChunkBytes; }
  std::uint64_t slowest() const { return *std::ranges::min_element(taken_); }
  void wait_for_room();
  bool hand_on();
  void run(std::size_t lane);
  void take(std::size_t lane, std::string_view chunk, bool caught_up);
  bool write_chunk(std::string_view chunk, bool caught_up);

  int fd_;
  MinisignVerifier& verifier_;
  core::Sha256 sha256_;
  std::uint64_t written_ = 0;  // the write lane's own
  std::uint64_t forced_ = 0;
  std::unique_ptr<char[]> slots_;
  std::array<std::size_t, kSlots> sizes_{};
  std::size_t filled_ = 0;  // bytes in the chunk being filled, number `handed_`
  std::atomic<bool> failed_ = false;

  std::mutex mutex_;
  std::condition_variable handed_on_;  // the lanes wait on it
  std::condition_variable taken_on_;   // the stream waits on it
  std::uint64_t handed_ = 0;           // chunks handed on
  std::array<std::uint64_t, kLanes> taken_{};
  std::size_t lanes_waiting_ = 0;
  bool stream_waiting_ = false;
  bool stopping_ = false;
  std::array<std::jthread, kLanes> threads_;
};

bool InstallerStream::Lanes::append(std::string_view piece) {
  while (!piece.empty()) {
    if (filled_ == 0) wait_for_room();
    const std::size_t part = std::min(kChunkBytes - filled_, piece.size());
    std::copy_n(piece.data(), part, slot(handed_) + filled_);
    filled_ += part;
    piece.remove_prefix(part);
    if (filled_ == kChunkBytes && !hand_on()) return false;
  }
  return true;
}

bool InstallerStream::Lanes::drain() {
  const bool handed = filled_ == 0 || hand_on();
  std::unique_lock lock(mutex_);
  stream_waiting_ = true;
  taken_on_.wait(lock, [this] { return slowest() == handed_; });
  stream_waiting_ = false;
  return handed && !failed_;
}

// The slot of the next chunk is free once the slowest lane took the chunk
// that was in it.
void InstallerStream::Lanes::wait_for_room() {
  std::unique_lock lock(mutex_);
  stream_waiting_ = true;
  taken_on_.wait(lock, [this] { return handed_ - slowest() < kSlots; });
  stream_waiting_ = false;
}

bool InstallerStream::Lanes::hand_on() {
  if (failed_) return false;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    sizes_[handed_ % kSlots] = std::exchange(filled_, 0);
    ++handed_;
    wake = lanes_waiting_ > 0;
  }
  if (wake) handed_on_.notify_all();
  return true;
}

void InstallerStream::Lanes::run(std::size_t lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++lanes_waiting_;
    handed_on_.wait(lock, [&] { return stopping_ || taken_[lane] < handed_; });
    --lanes_waiting_;
    if (stopping_) return;
    const std::uint64_t chunk = taken_[lane];
    const std::size_t size = sizes_[chunk % kSlots];
    const bool caught_up = chunk + 1 == handed_;
    lock.unlock();
    take(lane, std::string_view(slot(chunk), size), caught_up);
    lock.lock();
    taken_[lane] = chunk + 1;
    if (stream_waiting_) taken_on_.notify_one();
  }
}

void InstallerStream::Lanes::take(std::size_t lane, std::string_view chunk, bool caught_up) {
  switch (lane) {
    case kWrite:
      if (!failed_ && !write_chunk(chunk, caught_up)) failed_ = true;
      return;
    case kSignature:
      verifier_.update(chunk);
      return;
    case kDigest:
      sha256_.update(chunk);
      return;
  }
}

// Each chunk's write-back is started once it is written; that is only a
// hint, whose errors the next forcing reports. A forcing's failure is the
// write's: the error it reports is not reported again by a later one.
bool InstallerStream::Lanes::write_chunk(std::string_view chunk, bool caught_up) {
  if (!write_all(fd_, chunk)) return false;
  ::sync_file_range(fd_, static_cast<off_t>(written_), static_cast<off_t>(chunk.size()), SYNC_FILE_RANGE_WRITE);
  written_ += chunk.size();
  if (written_ - forced_ < kForcedEvery || !caught_up) return true;
  forced_ = written_;
  return ::fdatasync(fd_) == 0;
}

InstallerStream::InstallerStream(std::shared_ptr<InstallerFile> file, core::UniqueFd fd, std::uint64_t bound,
                                 MinisignVerifier& verifier)
    : file_(std::move(file)), fd_(std::move(fd)), bound_(bound), lanes_(std::make_unique<Lanes>(fd_.get(), verifier)) {}
InstallerStream::InstallerStream(InstallerStream&&) noexcept = default;
InstallerStream& InstallerStream::operator=(InstallerStream&&) noexcept = default;
InstallerStream::~InstallerStream() = default;

std::optional<InstallerStream> InstallerStream::create(const std::filesystem::path& folder, std::uint64_t bound,
                                                       MinisignVerifier& verifier) {
  std::string name = (folder / "velmora-update-XXXXXX.bin").string();
  // mkostemps creates the file O_EXCL with mode 0600 from the start.
  core::UniqueFd fd(::mkostemps(name.data(), 4, O_CLOEXEC));
  if (!fd) return std::nullopt;
  // A copy of the descriptor keeps the lock once the stream has closed its own.
  core::UniqueFd in_use(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!in_use || !core::hold_in_use(in_use.get())) {
    ::unlink(name.c_str());
    return std::nullopt;
  }
  return InstallerStream(std::make_shared<InstallerFile>(std::move(name), std::move(in_use)), std::move(fd), bound,
                         verifier);
}

std::expected<void, InstallerStream::Refusal> InstallerStream::take(std::string_view piece) {
  if (count_ > UINT64_MAX - piece.size()) return std::unexpected(Refusal::Overflow);
  const std::uint64_t after = count_ + piece.size();
  count_ = after;
  if (after > bound_) return std::unexpected(Refusal::Exceeded);
  if (!lanes_->append(piece)) return std::unexpected(Refusal::Write);
  return {};
}

bool InstallerStream::sync() { return lanes_->drain() && ::fsync(fd_.get()) == 0; }

std::optional<core::Sha256Digest> InstallerStream::finish() {
  lanes_->drain();
  const core::Sha256Digest digest = lanes_->digest();
  if (::close(fd_.release()) != 0) return std::nullopt;
  return digest;
}

bool is_installer_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "velmora-update-";
  constexpr std::string_view kSuffix = ".bin";
  constexpr std::size_t kRandom = 6;  // mkstemp's letters and digits
  if (name.size() != kPrefix.size() + kRandom + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  return std::ranges::all_of(name.substr(kPrefix.size(), kRandom), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::size_t remove_left_installers(const std::filesystem::path& folder) {
  const core::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return 0;
  return core::remove_leftovers(directory.get(), is_installer_file_name);
}

}  // namespace vz::updates
