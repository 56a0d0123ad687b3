// A writer killed with SIGKILL in the middle of its writes: the test program
// starts itself again as the writer through the child reaper (one test of
// its own, chosen by a gtest filter, which finds its database in an
// environment variable), reads the writer's acknowledgements on a socket
// that is the writer's standard input, kills it and checks the file it left.
// Header-only; tests only.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libs/core/clock.hpp"
#include "libs/core/unique_fd.hpp"
#include "libs/pty_host/child_reaper.hpp"

extern char** environ;

namespace vz::testing {

// The descriptor the writer acknowledges its commits on: its standard
// input, one end of a socket pair (a test program writes nothing else there;
// its output and log go to the other two).
inline constexpr int kAckDescriptor = STDIN_FILENO;

inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads exactly `size` bytes; false at the end of the stream.
inline bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::read(fd, bytes + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// A writer process and the read end of its acknowledgements.
class KillableWriter {
 public:
  // Starts this program again running the tests `gtest_filter` names, with
  // `variable` set to `database` and one end of a socket pair as
  // kAckDescriptor. started() is false when it could not start.
  KillableWriter(std::string_view gtest_filter, std::string_view variable, const std::filesystem::path& database) {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) return;
    acks_ = core::UniqueFd(ends[0]);
    core::UniqueFd ack_write(ends[1]);
    std::vector<std::pair<std::string, std::string>> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t equals = text.find('=');
      if (equals != std::string_view::npos) environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    environment.emplace_back(std::string(variable), database.string());
    auto started = reaper_->handle().start_piped_child(
        pty::PipedChildStart{.command = {.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                                         .arguments = {"--gtest_filter=" + std::string(gtest_filter)},
                                         .working_directory = std::filesystem::current_path().string(),
                                         .environment = std::move(environment)},
                             .stdio = {.input = ack_write.get(), .output = STDOUT_FILENO, .error = STDERR_FILENO},
                             .stop = pty::StopState::create()});
    // Only the writer holds the other end now, so its death ends the stream.
    if (started) child_ = *started;
  }
  KillableWriter(const KillableWriter&) = delete;
  KillableWriter& operator=(const KillableWriter&) = delete;

  bool started() const { return child_.pid > 0 && acks_.get() >= 0; }

  // Reads one acknowledgement; false at the end of the stream.
  template <typename Ack>
  bool read_ack(Ack& ack) {
    return read_all(acks_.get(), &ack, sizeof ack);
  }

  void kill() { ::kill(child_.pid, SIGKILL); }

  // Kills the writer (a writer that stopped acknowledging early is still
  // ended here), waits for the reaper to reap it, and tells whether SIGKILL
  // is what ended it.
  bool kill_and_reap() {
    if (!child_.exit) return false;
    kill();
    return child_.exit->wait_blocking().signal == "Killed";
  }

 private:
  core::SystemClock clock_;
  // Kills and reaps a writer that still runs when the test ends.
  std::unique_ptr<pty::ChildReaper> reaper_ = std::make_unique<pty::ChildReaper>(clock_);
  pty::WatchedChild child_;
  core::UniqueFd acks_;
};

}  // namespace vz::testing
