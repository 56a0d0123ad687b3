/*
 * Turns measured durations into JSON lines and gets them into a size-limited file without making
 * the measuring thread touch the disk. record_duration formats the line, loads the process-wide
 * sink and queues the line there; the writer thread takes lines in order and passes each to the
 * file object, which rotates, writes and counts bytes. The sink's mutex guards the queue and its
 * three state flags. The file object is moved into the writer thread and used only there, so it
 * needs no lock. Until initialize has succeeded, record_duration drops what it is given.
 */
#include "app/perf_log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "libs/core/log.hpp"

namespace vz::app::perf {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

// Compares b with the room left, so the sum cannot wrap: with a at kMax - 5 and b at 10 the result
// is kMax. A wrapped total would look small and skip a rotation.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Never deleted, so it stays usable while other statics are destroyed at exit.
std::mutex& process_sink_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Leaked on purpose: the writer runs until the process ends, and lines still
// queued at exit are lost.
std::atomic<PerformanceSink*> process_sink{nullptr};

}  // namespace

// The accepted characters need no JSON escaping, which lets format_line insert the id as it is.
bool is_valid_id(std::string_view id) {
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
  });
}

std::optional<std::string> format_line(std::string_view id, std::chrono::nanoseconds elapsed) {
  if (!is_valid_id(id)) return std::nullopt;
  auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  // Both values are the whole duration, rounded down: 1,999,999 ns gives 1 ms and 1999 us.
  std::uint64_t milliseconds = nanoseconds / 1'000'000;
  std::uint64_t microseconds = nanoseconds / 1'000;
  return "{\"schemaVersion\":1,\"id\":\"" + std::string(id) + "\",\"durationMs\":" + std::to_string(milliseconds) +
         ",\"durationMicros\":" + std::to_string(microseconds) + "}\n";
}

// --- NativePerformanceFile ----------------------------------------------------

NativePerformanceFile NativePerformanceFile::open(std::filesystem::path folder) {
  NativePerformanceFile file(std::move(folder));
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(file.folder_ / kCurrentFileName, ec);
  // A size that cannot be read, as for a missing file, counts as 0.
  file.bytes_ = ec ? 0 : static_cast<std::uint64_t>(size);
  if (file.bytes_ > kRotateBytes && !file.rotate()) core::log_warn("performance.native_sink_rotate_failed");
  return file;
}

std::expected<void, std::error_code> NativePerformanceFile::rotate() {
  std::filesystem::path current = folder_ / kCurrentFileName;
  std::filesystem::path previous = folder_ / kPreviousFileName;
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (::rename(current.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // Reached only when neither step failed. After a failure the old count stays, so the next append
  // that would pass the limit tries again.
  bytes_ = 0;
  return {};
}

std::expected<void, std::error_code> NativePerformanceFile::write_line(std::string_view line) {
  std::filesystem::path current = folder_ / kCurrentFileName;
  // Owner-only from the first byte, never through a link or into a FIFO; a
  // file an older build left readable to others is narrowed first.
  auto opened = core::open_no_follow(current, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0600);
  if (!opened) return std::unexpected(opened.error().io);
  const int fd = opened->get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Any group or other bit triggers the change: 0644 & 077 is 044, while 0600 & 077 is 0.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  std::error_code failure;
  while (!line.empty()) {
    ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as an error, since retrying it could loop forever.
    if (written <= 0) {
      failure =
          written < 0 ? std::error_code(errno, std::system_category()) : std::make_error_code(std::errc::io_error);
      break;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  if (failure) return std::unexpected(failure);
  return {};
}

void NativePerformanceFile::append(std::string_view line) {
  // A line that lands exactly on the limit still fits: at 524,200 bytes, 88 more are appended, but
  // 89 rotate first.
  if (saturating_add(bytes_, line.size()) > kRotateBytes && !rotate()) {
    core::log_warn("performance.native_sink_write_failed");
    return;
  }
  if (!write_line(line)) {
    core::log_warn("performance.native_sink_write_failed");
    return;
  }
  bytes_ = saturating_add(bytes_, line.size());
}

// --- PerformanceSink ----------------------------------------------------------

std::unique_ptr<PerformanceSink> PerformanceSink::start(std::filesystem::path folder) {
  NativePerformanceFile file = NativePerformanceFile::open(std::move(folder));
  std::unique_ptr<PerformanceSink> sink(new PerformanceSink());
  try {
    // The thread keeps a raw pointer to the sink, which stays valid because the sink lives on the
    // heap and its destructor joins the thread.
    sink->writer_ = std::thread(&PerformanceSink::run, sink.get(), std::move(file));
  } catch (const std::system_error&) {
    core::log_warn("performance.native_sink_unavailable");
    return nullptr;
  }
  return sink;
}

PerformanceSink::~PerformanceSink() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the writer cannot miss it between testing its condition and going to
    // sleep.
    closed_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void PerformanceSink::run(NativePerformanceFile file) {
  // Thread names hold 15 characters.
  ::pthread_setname_np(::pthread_self(), "velmora-perform");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    // An empty queue here means the sink was closed, so lines still queued at closing are written
    // first.
    if (queue_.empty()) break;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    // Set before unlocking; otherwise drain could see an empty queue and return while this line is
    // still unwritten.
    writing_ = true;
    lock.unlock();
    // An exception leaving the thread function would end the process.
    try {
      file.append(line);
    } catch (...) {
      core::log_warn("performance.native_sink_write_failed");
    }
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
  writer_gone_ = true;
  changed_.notify_all();
}

void PerformanceSink::record(std::string line) {
  bool gone = false;
  {
    std::lock_guard lock(mutex_);
    if (writer_gone_ || closed_) {
      gone = true;
    } else if (queue_.size() < kQueueCapacity) {
      queue_.push_back(std::move(line));
    }
  }
  // Logged after the mutex is released, so other threads do not wait on the log.
  if (gone) {
    core::log_warn("performance.native_sink_unavailable");
    return;
  }
  changed_.notify_one();
}

std::size_t PerformanceSink::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void PerformanceSink::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return (queue_.empty() && !writing_) || writer_gone_; });
}

// --- The process's log --------------------------------------------------------

void initialize(const std::filesystem::path& folder) {
  // Keeps two simultaneous callers from starting two writers over the same files.
  std::lock_guard lock(process_sink_mutex());
  if (process_sink.load() != nullptr) return;
  std::unique_ptr<PerformanceSink> started = PerformanceSink::start(folder);
  if (started) process_sink.store(started.release());
}

void record_duration(std::string_view id, std::chrono::nanoseconds elapsed) {
  std::optional<std::string> line = format_line(id, elapsed);
  if (!line) return;
  // Needs no lock: once stored, the sink is never replaced or deleted.
  PerformanceSink* target = process_sink.load();
  if (target == nullptr) return;
  target->record(std::move(*line));
}

PerformanceSink* sink() { return process_sink.load(); }

}  // namespace vz::app::perf
