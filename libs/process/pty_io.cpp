/*
 * Moves bytes through a terminal's master end, using two duplicated descriptors that share one
 * non-blocking open file. `read_ready` and `write_ready` leave the waiting to their caller, while
 * `write` sleeps in `poll` until there is room or the stop state changes. Both ways of writing
 * look at the stop state before each attempt, so a stop ends them with EPIPE.
 */
#include "libs/process/pty_io.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "libs/core/try.hpp"

namespace vz::pty {
namespace {

IoError last_error() { return IoError{errno, {}}; }

// Waits until the terminal takes input again, hangs up, or the stop state
// changes. Answers the master's revents (0 when only the stop state woke us).
IoResult<short> wait_writable(int fd, const StopState& stop) {
  pollfd entries[2] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                       {.fd = stop.change_descriptor(), .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(entries, 2, -1) >= 0) break;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  // `poll` succeeds even when a descriptor is not open and reports that only in revents.
  if ((entries[0].revents & POLLNVAL) != 0) return std::unexpected(IoError{EBADF, {}});
  return entries[0].revents;
}

}  // namespace

std::string IoError::message() const {
  if (!sentence.empty()) return std::string(sentence);
  return std::strerror(number);
}

IoResult<std::optional<std::size_t>> PtyReader::read_ready(std::span<std::uint8_t> buffer) {
  ssize_t count = ::read(fd_.get(), buffer.data(), buffer.size());
  if (count >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(count));
  if (errno == EAGAIN) return std::optional<std::size_t>();
  // Linux answers EIO on the master once no process holds the slave, so it is reported as 0, the
  // end of output. The empty optional above means only that nothing is there yet.
  if (errno == EIO) return std::optional<std::size_t>(0);
  return std::unexpected(last_error());
}

IoResult<std::size_t> PtyWriter::write_ready(core::ByteView bytes) {
  for (;;) {
    if (!stop_->running()) return std::unexpected(IoError{EPIPE, "Terminal stopped."});
    ssize_t count = ::write(fd_.get(), bytes.data(), bytes.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EAGAIN) return std::size_t{0};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

IoResult<std::size_t> PtyWriter::write(core::ByteView bytes) {
  for (;;) {
    if (!stop_->running()) return std::unexpected(IoError{EPIPE, "Terminal stopped."});
    ssize_t count = ::write(fd_.get(), bytes.data(), bytes.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EAGAIN) return std::unexpected(last_error());
    auto waited = VZ_TRY(wait_writable(fd_.get(), *stop_));
    // When only the stop state woke the wait, neither flag is set and the loop goes round to the
    // `running` check.
    if ((waited & (POLLHUP | POLLERR)) != 0) return std::unexpected(IoError{EPIPE, "Terminal closed."});
  }
}

IoResult<void> write_all(PtyWriter& writer, core::ByteView bytes) {
  while (!bytes.empty()) {
    auto written = writer.write(bytes);
    if (!written) {
      // `write` hands EINTR back instead of retrying; no bytes were taken, so the same span is
      // offered again.
      if (written.error().number == EINTR) continue;
      return std::unexpected(written.error());
    }
    // Without this, a write that takes nothing would repeat forever, as the span would never
    // shrink.
    if (*written == 0) return std::unexpected(IoError{EIO, "The terminal accepted no input."});
    bytes = bytes.subspan(*written);
  }
  return writer.flush();
}

IoResult<MasterStreams> master_streams(int master, std::shared_ptr<const StopState> stop) {
  // The 3 is the lowest number the duplicate may get, which keeps it off the standard streams.
  core::UniqueFd read_fd(::fcntl(master, F_DUPFD_CLOEXEC, 3));
  if (!read_fd) return std::unexpected(last_error());
  core::UniqueFd write_fd(::fcntl(master, F_DUPFD_CLOEXEC, 3));
  if (!write_fd) return std::unexpected(last_error());
  int flags = ::fcntl(master, F_GETFL);
  // O_NONBLOCK belongs to the open file, not to the descriptor, so setting it through `master`
  // covers both duplicates and makes the caller's own descriptor non-blocking as well.
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(last_error());
  return MasterStreams{PtyReader(std::move(read_fd)), PtyWriter(std::move(write_fd), std::move(stop))};
}

}  // namespace vz::pty
