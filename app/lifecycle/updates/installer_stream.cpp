/*
 * Writes an installer's bytes to a temporary file and hashes them twice on the way, with the write
 * and each hash on a thread of its own. `take` collects pieces into chunks of 1 MiB, and `flush`
 * hands a full chunk to all three lanes, which share it without copying. `sync` passes on the
 * last, partly filled chunk and waits for the lanes; it has to come before `finish`, which does
 * not flush. The verifier is updated from a lane, so it must not be read until the lanes are
 * drained.
 */
#include "app/lifecycle/updates/installer_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace vz::app::lifecycle::updates {
namespace {

constexpr std::size_t kChunkBytes = 1u << 20;
// Chunks a lane may have waiting before the stream waits for it.
constexpr std::size_t kWaitingChunks = 4;

bool write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t wrote = ::write(fd, piece.data(), piece.size());
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (wrote < 0 && errno == EINTR) continue;
    // Zero counts as failure as well; otherwise a descriptor that accepts no bytes would keep this
    // loop turning forever.
    if (wrote <= 0) return false;
    piece.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

using Chunk = std::shared_ptr<const std::string>;

// One stage of the stream on a thread of its own, taking chunks in the
// order given.
class Lane {
 public:
  explicit Lane(std::function<void(std::string_view)> take)
      : take_(std::move(take)), thread_([this](std::stop_token stop) { run(stop); }) {}
  // The thread is stopped and joined before the members go.
  ~Lane() {
    // Stopping does not drop chunks: the worker leaves once its queue is empty, so the join can
    // take as long as the work still waiting.
    thread_.request_stop();
    thread_.join();
  }

  // Waits while the lane has its fill of chunks waiting.
  void add(Chunk chunk) {
    std::unique_lock lock(mutex_);
    // This is what bounds memory: a lane holds at most four waiting chunks and one being taken, or
    // 5 MiB.
    changed_.wait(lock, [this] { return waiting_.size() < kWaitingChunks; });
    waiting_.push_back(std::move(chunk));
    // The worker, `add` and `drain` all wait on this one condition, so waking a single waiter
    // could pick the wrong one.
    changed_.notify_all();
  }
  // Waits until every chunk added is taken.
  void drain() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, since the worker removes a chunk before it takes it; `taking_`
    // covers that gap.
    changed_.wait(lock, [this] { return waiting_.empty() && !taking_; });
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      // On a stop request this wait returns its predicate, so it still yields true while chunks
      // are waiting and false once there are none.
      if (!changed_.wait(lock, stop, [this] { return !waiting_.empty(); })) return;
      Chunk chunk = std::move(waiting_.front());
      waiting_.pop_front();
      taking_ = true;
      // The lock is released for the slow part, so that the stream can queue further chunks
      // meanwhile.
      lock.unlock();
      take_(*chunk);
      lock.lock();
      taking_ = false;
      changed_.notify_all();
    }
  }

  std::function<void(std::string_view)> take_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Chunk> waiting_;
  bool taking_ = false;
  std::jthread thread_;  // last: it starts once the rest exists
};

}  // namespace

// The file's writes, the signature's hash and the digest, each on its
// lane. A write that failed stops the writes; the stream asks.
class InstallerStream::Lanes {
 public:
  Lanes(int fd, MinisignVerifier& verifier)
      : write_([this, fd](std::string_view piece) {
          // After a failure the lane goes on accepting chunks and discards them, so `add` and
          // `drain` do not get stuck.
          if (!failed_ && !write_all(fd, piece)) failed_ = true;
        }),
        signature_([&verifier](std::string_view piece) { verifier.update(piece); }),
        digest_([this](std::string_view piece) { sha256_.update(piece); }) {}

  void add(const Chunk& chunk) {
    write_.add(chunk);
    signature_.add(chunk);
    digest_.add(chunk);
  }
  void drain() {
    write_.drain();
    signature_.drain();
    digest_.drain();
  }
  bool failed() const { return failed_; }
  core::Sha256Digest finish() {
    // The digest belongs to its lane's thread until the lane is drained; finishing it earlier
    // would race with an update.
    drain();
    return sha256_.finish();
  }

 private:
  // This and `failed_` are declared before the lanes, so they exist when the threads start and are
  // destroyed after the threads are joined.
  core::Sha256 sha256_;
  std::atomic<bool> failed_ = false;
  Lane write_;
  Lane signature_;
  Lane digest_;
};

InstallerStream::InstallerStream(std::shared_ptr<InstallerFile> file, core::UniqueFd fd, std::uint64_t bound,
                                 MinisignVerifier& verifier)
    : file_(std::move(file)), fd_(std::move(fd)), bound_(bound), lanes_(std::make_unique<Lanes>(fd_.get(), verifier)) {
  chunk_.reserve(kChunkBytes);
}
// Defined here because `Lanes` is complete only in this file. It sits behind a pointer, so a move
// leaves the address its threads captured unchanged.
InstallerStream::InstallerStream(InstallerStream&&) noexcept = default;
InstallerStream& InstallerStream::operator=(InstallerStream&&) noexcept = default;
InstallerStream::~InstallerStream() = default;

std::optional<InstallerStream> InstallerStream::create(const std::filesystem::path& folder, std::uint64_t bound,
                                                       MinisignVerifier& verifier) {
  std::string name = (folder / "velmora-update-XXXXXX.bin").string();
  // mkostemps creates the file O_EXCL with mode 0600 from the start.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return InstallerStream(std::make_shared<InstallerFile>(std::move(name)), core::UniqueFd(fd), bound, verifier);
}

std::expected<void, InstallerStream::Refusal> InstallerStream::take(std::string_view piece) {
  // Compared by subtraction, because the sum itself could wrap around and slip under the bound.
  if (count_ > UINT64_MAX - piece.size()) return std::unexpected(Refusal::Overflow);
  const std::uint64_t after = count_ + piece.size();
  // With a bound of 100 and 90 bytes taken, a piece of 20 sets the count to 110 and none of its
  // bytes reach a chunk.
  if (after > bound_) {
    count_ = after;
    return std::unexpected(Refusal::Exceeded);
  }
  count_ = after;
  while (!piece.empty()) {
    // With 1,048,570 bytes gathered, a piece of 10 has room for 6; those fill the chunk, which is
    // flushed, and the other 4 begin the next.
    const std::size_t room = kChunkBytes - chunk_.size();
    chunk_.append(piece.substr(0, room));
    piece.remove_prefix(std::min(room, piece.size()));
    if (chunk_.size() == kChunkBytes && !flush()) return std::unexpected(Refusal::Write);
  }
  return {};
}

bool InstallerStream::flush() {
  // Writes happen on another thread, so a failure surfaces here at a later chunk, not at the piece
  // that caused it.
  if (lanes_->failed()) return false;
  if (chunk_.empty()) return true;
  lanes_->add(std::make_shared<const std::string>(std::exchange(chunk_, {})));
  chunk_.reserve(kChunkBytes);
  return true;
}

bool InstallerStream::sync() {
  // The lanes are drained even if the flush was refused, and the failure is asked for again
  // afterwards, since the last chunks may fail during the drain.
  const bool handed = flush();
  lanes_->drain();
  return handed && !lanes_->failed() && ::fsync(fd_.get()) == 0;
}

std::optional<core::Sha256Digest> InstallerStream::finish() {
  const core::Sha256Digest digest = lanes_->finish();
  // The descriptor is released first, so that `fd_` does not close it a second time, even when
  // this close reports an error.
  if (::close(fd_.release()) != 0) return std::nullopt;
  return digest;
}

}  // namespace vz::app::lifecycle::updates
