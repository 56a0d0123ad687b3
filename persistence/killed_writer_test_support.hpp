#pragma once

// A writer killed with SIGKILL in the middle of its writes: the test program
// starts itself again as the writer (one test of its own, chosen by a gtest
// filter, which finds its database in an environment variable), reads the
// writer's acknowledgements through a pipe, kills it and checks the file it
// left. Header-only; tests only.

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vz::persistence::testing {

// The descriptor the writer acknowledges its commits on.
inline constexpr int kAckDescriptor = 3;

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
  // `variable` set to `database` and the write end of a pipe as
  // kAckDescriptor. started() is false when it could not start.
  KillableWriter(std::string_view gtest_filter, std::string_view variable, const std::filesystem::path& database) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return;
    // Both ends above the descriptor the writer gets, both closed on exec:
    // a dup2 of the acknowledgement descriptor onto itself would leave its
    // close-on-exec flag set.
    acks_ = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
    const int ack_write = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[0]);
    ::close(ends[1]);
    if (acks_ < 0 || ack_write < 0) {
      if (ack_write >= 0) ::close(ack_write);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ack_write, kAckDescriptor);
    std::string filter = "--gtest_filter=" + std::string(gtest_filter);
    std::string program = "/proc/self/exe";
    std::vector<char*> argv{program.data(), filter.data(), nullptr};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(variable) + "=" + database.string());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Only the writer holds the write end now, so its death ends the stream.
    ::close(ack_write);
  }
  KillableWriter(const KillableWriter&) = delete;
  KillableWriter& operator=(const KillableWriter&) = delete;
  ~KillableWriter() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (acks_ >= 0) ::close(acks_);
  }

  bool started() const { return pid_ > 0 && acks_ >= 0; }

  // Reads one acknowledgement; false at the end of the stream.
  template <typename Ack>
  bool read_ack(Ack& ack) {
    return read_all(acks_, &ack, sizeof ack);
  }

  void kill() { ::kill(pid_, SIGKILL); }

  // Kills the writer (a writer that stopped acknowledging early is still
  // ended here), reaps it, and tells whether SIGKILL is what ended it.
  bool kill_and_reap() {
    kill();
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    reaped_ = waited;
    return waited && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int acks_ = -1;
  bool reaped_ = false;
};

}  // namespace vz::persistence::testing
