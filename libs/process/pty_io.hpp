#pragma once

// The two streams over a pseudo-terminal's master: `PtyReader` for the
// output forwarder and `PtyWriter` for input. Both own their own duplicate of
// the master descriptor; the master's file status is non-blocking, so nobody
// blocks in the kernel: the forwarder waits for readability in the reaper's
// event loop, and a writer facing a full terminal waits with poll(2) on the
// master and on the session's stop state at once.
//
// A stream is used by one thread at a time; the writer also reads the
// session's stop state, which other threads change at any time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/files/unique_fd.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/process/stop_state.hpp"

namespace vz::pty {

// A failed read or write: the errno value, and for the terminal's own
// refusals a fixed sentence ("Terminal stopped.", "Terminal closed.").
struct IoError {
  int number = 0;
  std::string_view sentence;

  // The sentence when there is one, else the system's description.
  std::string message() const;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// A byte source that can be asked for what is ready without waiting.
class ReadReady {
 public:
  virtual ~ReadReady() = default;
  // nullopt when nothing is ready; otherwise a count, 0 being the end.
  virtual IoResult<std::optional<std::size_t>> read_ready(std::span<std::uint8_t> buffer) = 0;
};

class PtyReader final : public ReadReady {
 public:
  explicit PtyReader(core::UniqueFd fd) : fd_(std::move(fd)) {}
  PtyReader(PtyReader&&) noexcept = default;
  PtyReader& operator=(PtyReader&&) noexcept = default;

  // EIO (the slave side is closed) reads as the end of output.
  IoResult<std::optional<std::size_t>> read_ready(std::span<std::uint8_t> buffer) override;

  // For waiting on readability; still owned by the reader.
  int descriptor() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

class PtyWriter {
 public:
  PtyWriter(core::UniqueFd fd, std::shared_ptr<const StopState> stop) : fd_(std::move(fd)), stop_(std::move(stop)) {}
  PtyWriter(PtyWriter&&) noexcept = default;
  PtyWriter& operator=(PtyWriter&&) noexcept = default;

  // One write; the count may be short. While the terminal's input buffer is
  // full it waits for room or for a stop request, whichever comes first: a
  // stop request ends the wait at once ("Terminal stopped."), a hang-up of
  // the other side fails with "Terminal closed.".
  IoResult<std::size_t> write(core::ByteView bytes);
  // One write that never waits: what the terminal takes at once (0 when its
  // input buffer is full); fails as `write` does.
  IoResult<std::size_t> write_ready(core::ByteView bytes);
  // Nothing is buffered here.
  IoResult<void> flush() { return {}; }

 private:
  core::UniqueFd fd_;
  std::shared_ptr<const StopState> stop_;
};

// Writes every byte: continues after short writes, repeats interrupted ones.
IoResult<void> write_all(PtyWriter& writer, core::ByteView bytes);

struct MasterStreams {
  PtyReader reader;
  PtyWriter writer;
};

// Two fresh close-on-exec duplicates of `master`; the master's file status
// (shared by every duplicate) becomes non-blocking.
IoResult<MasterStreams> master_streams(int master, std::shared_ptr<const StopState> stop);

}  // namespace vz::pty
