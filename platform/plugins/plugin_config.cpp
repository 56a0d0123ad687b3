/*
 * Hands a secret text to one reader through a named pipe in a fresh folder. `create` makes folder
 * and pipe, moves the text into a shared Task and starts `serve`, which waits for a reader, writes
 * and removes the folder. Handle and coroutine share the Task, and the handle's abort flag is
 * checked together with one deadline before each try. The last owner to let go of the Task runs
 * its destructor, which cleans up again however far the coroutine got.
 */
#include "platform/plugins/plugin_config.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vz::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Otherwise the folder would be made relative to the working
  // directory.
  if (tmpdir != nullptr && *tmpdir != '\0') return fs::path(tmpdir);
  return fs::path("/tmp");
}

// Errors are dropped because the folder is often gone already: `serve` removes it and the Task's
// destructor tries again.
void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// One write of a pipe whose reader may be gone: EPIPE instead of the signal
// that would end the process.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The mask belongs to this thread, and the SIGPIPE of a failed write is sent to the writing
  // thread, so it stays pending here and does not end the process.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  // The pending signal must be taken before the old mask returns, or it would be delivered at that
  // moment. The zero timeout makes this a check without waiting.
  if (written < 0 && saved == EPIPE) {
    const timespec now{};
    (void)sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The calls above may change errno, and `write_all` chooses between retrying and giving up by
  // its value.
  errno = saved;
  return written;
}

}  // namespace

struct NativePluginConfig::Task {
  fs::path folder;
  fs::path pipe;
  core::SecretText text;
  std::atomic<bool> aborted{false};

  Task(fs::path folder_path, fs::path pipe_path, core::SecretText secret)
      : folder(std::move(folder_path)), pipe(std::move(pipe_path)), text(std::move(secret)) {}
  // A copy would remove the folder in its destructor while the other Task still serves it.
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Reached on every path, the coroutine's frame dropped unrun included.
  ~Task() {
    remove_folder(folder);
    text.wipe();
  }
};

namespace {

using Task = NativePluginConfig::Task;

// False once the task must stop: aborted or out of time.
bool may_go_on(const Task& task, const core::Clock& clock, core::SteadyTime deadline) {
  return !task.aborted.load(std::memory_order_acquire) && clock.now_monotonic() < deadline;
}

asio::awaitable<int> open_for_reader(const Task& task, const core::Clock& clock, core::SteadyTime deadline) {
  while (may_go_on(task, clock, deadline)) {
    // Opening a pipe for writing without blocking fails with ENXIO while nobody reads. Only that
    // is retried, every 20 ms, so at most about 1,500 times in 30 s. Any other error ends the
    // attempt.
    const int fd = ::open(task.pipe.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) co_return fd;
    if (errno != ENXIO) co_return -1;
    auto sleeping = clock.sleep_for(kPluginConfigRetry);
    co_await std::move(sleeping);
  }
  co_return -1;
}

asio::awaitable<void> write_all(int fd, const Task& task, const core::Clock& clock, core::SteadyTime deadline) {
  const std::string_view text = task.text.reveal();
  std::size_t done = 0;
  while (done < text.size() && may_go_on(task, clock, deadline)) {
    // A write may take only part of the text. If 4,096 of 16,384 bytes fit, the next one starts at
    // 4,096 with 12,288 to go. A full pipe gives EAGAIN and is tried again after a sleep.
    const ssize_t written = write_without_sigpipe(fd, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto sleeping = clock.sleep_for(kPluginConfigRetry);
      co_await std::move(sleeping);
    } else {
      co_return;
    }
  }
}

asio::awaitable<void> serve(std::shared_ptr<Task> task, const core::Clock& clock) {
  // Opening and writing share this deadline: a reader that arrives after 29 s leaves one second
  // for the text.
  const core::SteadyTime deadline = clock.now_monotonic() + kPluginConfigServing;
  auto opening = open_for_reader(*task, clock, deadline);
  const int fd = co_await std::move(opening);
  if (fd >= 0) {
    auto writing = write_all(fd, *task, clock, deadline);
    co_await std::move(writing);
    ::close(fd);
  }
  // The one writer is done: the pipe goes with its folder at once.
  remove_folder(task->folder);
}

}  // namespace

std::expected<NativePluginConfig, PluginConfigError> NativePluginConfig::create(core::TaskSet& tasks,
                                                                                const core::Clock& clock,
                                                                                core::SecretText text) {
  if (text.size() > kPluginConfigMaxBytes) {
    text.wipe();
    return std::unexpected(PluginConfigError::TooLarge);
  }
  // mkdtemp replaces the six X in place, so the string must be writable and holds the real name
  // afterwards.
  std::string pattern = (temporary_folder() / "vzen-mcp-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    text.wipe();
    return std::unexpected(PluginConfigError::Unavailable);
  }
  const fs::path folder(pattern);
  const fs::path pipe = folder / kPluginConfigPipeName;
  if (pipe.native().find('\0') != std::string::npos) {
    remove_folder(folder);
    text.wipe();
    return std::unexpected(PluginConfigError::TooLarge);
  }
  // The umask can take bits away from the mode given to mkfifo. The chmod sets exactly 0600.
  if (::mkfifo(pipe.c_str(), 0600) != 0 || ::chmod(pipe.c_str(), 0600) != 0) {
    remove_folder(folder);
    text.wipe();
    return std::unexpected(PluginConfigError::Unavailable);
  }
  // From here on the Task owns folder and text, so no clean-up by hand follows.
  auto task = std::make_shared<Task>(folder, pipe, std::move(text));
  tasks.start(serve(task, clock), "platform.plugin_config");
  return NativePluginConfig(pipe, std::move(task));
}

void NativePluginConfig::abort() const {
  // The pointer is null in a handle that was moved from, and an abort then does nothing.
  if (task_) task_->aborted.store(true, std::memory_order_release);
}

}  // namespace vz::platform
