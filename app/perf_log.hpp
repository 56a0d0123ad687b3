#pragma once

// The performance log: named durations appended as JSON lines to
// "native-performance.jsonl" in the private "performance" folder, rotated to
// "native-performance.previous.jsonl" when a line would take the file past
// 512 KiB. Recording never blocks on the disk and never fails visibly: a
// line goes to a bounded queue of 256 that one writer thread drains; a full
// queue, an invalid id or a log that was never started drop the line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace vz::app::perf {

inline constexpr std::string_view kCurrentFileName = "native-performance.jsonl";
inline constexpr std::string_view kPreviousFileName = "native-performance.previous.jsonl";
inline constexpr std::uint64_t kRotateBytes = 524'288;
inline constexpr std::size_t kQueueCapacity = 256;

// ASCII letters and digits, "." and "_" only (the empty id passes).
bool is_valid_id(std::string_view id);

// {"schemaVersion":1,"id":"<id>","durationMs":<ms>,"durationMicros":<us>}
// and a line feed; nullopt for an invalid id. A negative duration counts as 0.
std::optional<std::string> format_line(std::string_view id, std::chrono::nanoseconds elapsed);

// The log file as the writer thread owns it: the folder and the size of the
// current file. Not thread-safe; one writer.
class NativePerformanceFile {
 public:
  // Starts from the current file's size, rotating first when it is already
  // past the limit (a failed rotation is logged and the size kept).
  static NativePerformanceFile open(std::filesystem::path folder);

  // Replaces the previous generation with the current file; a missing file
  // is no error. Resets the size to 0.
  std::expected<void, std::error_code> rotate();
  // Rotates when the line would take the file past the limit, then appends
  // the line (opening and closing the file). Failures are logged and the
  // line is dropped.
  void append(std::string_view line);

  std::uint64_t bytes() const { return bytes_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  explicit NativePerformanceFile(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::expected<void, std::error_code> write_line(std::string_view line);

  std::filesystem::path folder_;
  std::uint64_t bytes_ = 0;
};

// The queue and its writer thread. Thread-safe; the destructor closes the
// queue, lets the writer finish what is queued and joins it.
class PerformanceSink {
 public:
  // nullptr when the writer thread cannot be started (logged).
  static std::unique_ptr<PerformanceSink> start(std::filesystem::path folder);
  ~PerformanceSink();
  PerformanceSink(const PerformanceSink&) = delete;
  PerformanceSink& operator=(const PerformanceSink&) = delete;

  // Queues one line without waiting; dropped when the queue is full.
  void record(std::string line);
  // Lines queued and not yet taken by the writer.
  std::size_t pending() const;
  // Waits until every line queued so far has been written or dropped.
  void drain();

 private:
  PerformanceSink() = default;
  void run(NativePerformanceFile file);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool writer_gone_ = false;
  std::thread writer_;
};

// Starts the process's log once, in `folder` (the setup step's private
// "performance" folder). After a call that could not start the writer, the
// next call tries again. Any thread.
void initialize(const std::filesystem::path& folder);

// Records one measurement; any thread, never blocks on the disk.
void record_duration(std::string_view id, std::chrono::nanoseconds elapsed);

// The process's sink; nullptr until `initialize` succeeded.
PerformanceSink* sink();

}  // namespace vz::app::perf
