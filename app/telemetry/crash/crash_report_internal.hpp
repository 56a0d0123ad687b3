#pragma once

// Pieces of the crash report that the fatal-signal path shares with the
// ordinary one. Everything here is async-signal-safe: fixed buffers, plain
// system calls, no allocation, no locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/types.h>

#include "app/telemetry/crash/crash_report.hpp"

namespace vz::app::crash_report::internal {

// Appends into a caller-provided buffer; text that does not fit is dropped.
class FixedText {
 public:
  FixedText(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  void append(std::string_view text);
  void append_decimal(std::uint64_t value, int min_digits = 1);
  void append_hex(std::uint64_t value);  // "0x..." in lower case
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// The wall clock now; false when it cannot be read.
bool now(ReportTime& out);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (fraction in 3, 6 or 9 digits, only when
// not zero) and "YYYYMMDDTHHMMSSZ".
void append_iso_time(FixedText& out, ReportTime time);
void append_compact_time(FixedText& out, ReportTime time);

// The report file name into `out` (NUL-terminated); its length.
std::size_t format_file_name(char* out, std::size_t capacity, const ReportTime* time, std::uint32_t pid);

bool save_report_at(int folder_fd, const char* name, std::string_view text);
void prune_reports_at(int folder_fd, std::size_t kept);

// The lock that lets one report at a time be written. Reentered: the calling
// thread (`tid`) already holds it. TimedOut: another thread held it for
// longer than the patience (5 s unless a test sets it); the caller then
// writes no report.
enum class Lock : std::uint8_t { Taken, Reentered, TimedOut };
Lock take_report_lock(pid_t tid);
void release_report_lock(Lock lock);
void set_report_lock_patience(std::chrono::milliseconds patience);

}  // namespace vz::app::crash_report::internal
