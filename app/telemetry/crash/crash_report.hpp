#pragma once

// Local crash reports and the panic hook.
//
// A "panic" here is a thread ending the process unrecoverably: an exception
// escaping to std::terminate, an unrecoverable failure reported through
// `report_unrecoverable`, or a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT). On each, the hook writes a short report to standard
// error and, once the crash log folder is known, to a new owner-only file
// "crash-<UTC time>-<pid>.log" there, keeping the ten newest.
//
// A report holds the build's identity, the time, the process id, "main" or
// "worker", the source file name and position (when known), an allow-listed
// picture of the graphical environment and a backtrace without file paths.
// Never the panic message, thread names, folders or free-form environment
// values.
//
// Fatal signals take a separate path that does only async-signal-safe work,
// on an alternate signal stack so that a stack overflow is reported too:
// the report is assembled in fixed buffers from parts prepared at
// installation and written with write(2); its backtrace lists addresses
// (relative to the executable where they fall inside it) instead of names.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pthread.h>

namespace vz::app::crash_report {

inline constexpr std::string_view kOmittedMessage = "<omitted for privacy>";
inline constexpr std::size_t kMessageBudget = 4096;
inline constexpr std::size_t kBacktraceBudget = 65536;
inline constexpr std::size_t kKeptReports = 10;

// What the hook learns about a panic. The message, if any, is never kept.
struct PanicInfo {
  enum class Cause : std::uint8_t { UncaughtException, Unrecoverable };
  Cause cause = Cause::Unrecoverable;
  std::optional<std::source_location> location;
  std::string exception_type;  // demangled type of an uncaught exception
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The process panic hook: set, or take (leaving none). Wrappers take the hook
// in force and set one that calls it. Any thread.
void set_panic_hook(PanicHook hook);
PanicHook take_panic_hook();

// Installs the crash-report hook as the panic hook (replacing any), the
// std::terminate handler and the fatal-signal handlers; the terminate and
// signal paths run the hook once per process and then end it as before.
// Call once, early, on the main thread.
void install_panic_hook();

// pthread_create, with the new thread given an alternate signal stack of its
// own for its whole life, so that a stack overflow on it still gets a
// report. The desktop program routes every pthread_create through this (see
// app/startup/main.cpp): its own threads, the runtime's and the toolkit's. Any thread.
int create_thread(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) noexcept;

// Runs the panic hook for an unrecoverable failure at `where` and returns;
// the caller then ends the process. The message stays with the caller.
void report_unrecoverable(std::source_location where = std::source_location::current());

// The crash log folder: filled once with a canonical, hardened folder.
// Later calls change nothing; false when the folder cannot be opened (the
// slot then stays empty). Any thread.
bool set_crash_log_directory(const std::filesystem::path& canonical_folder);
std::optional<std::filesystem::path> crash_log_directory();

// Calendar time with nanoseconds, UTC.
struct ReportTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

struct CrashReport {
  std::string version;
  std::string os = "linux";
  std::string arch = "x86_64";
  std::optional<ReportTime> time;
  std::uint32_t pid = 0;
  std::string thread;
  std::optional<std::string> location;
  std::string message = std::string(kOmittedMessage);
  std::vector<std::pair<std::string, std::string>> environment;
  std::string backtrace;

  std::string render() const;
};

// Tab, line feed and carriage return as \t, \n, \r; other control characters
// (U+0000-U+001F, U+007F-U+009F) as \u{<hex>}; everything else unchanged.
std::string sanitize_field(std::string_view text);

// `text` unchanged when it fits in `limit` bytes; otherwise cut back to a
// character boundary at or before `limit` and followed by "…[truncated]".
std::string truncate_bytes(std::string_view text, std::size_t limit);

// The recorded environment: five toolkit variables with their values kept
// only when they are one of a few known words ("<omitted>" otherwise,
// "unset" when absent or not UTF-8), then APPIMAGE, DISPLAY and
// WAYLAND_DISPLAY as "set" or "unset".
using EnvironmentLookup = std::function<const char*(const char*)>;
std::vector<std::pair<std::string, std::string>> crash_environment(const EnvironmentLookup& lookup);

// "<file name>:<line>:<column>"; the file part is "unknown" when the path's
// last component is not a plain UTF-8 name.
std::string location_text(std::string_view file, std::uint32_t line, std::uint32_t column);

// The backtrace's display form without any line that holds "/" or "\".
std::string strip_path_lines(std::string_view backtrace);

// "crash-20251216T003508Z-<pid>.log", "crash-unknown-time-<pid>.log" without a time.
std::string report_file_name(std::optional<ReportTime> time, std::uint32_t pid);

// Creates `name` new in the folder (mode 0600, never over an existing file)
// and writes `text`; false on any failure.
bool save_report(int folder_fd, std::string_view name, std::string_view text);

// Deletes the oldest report files (by name) until `kept` remain; files of
// other names are never touched. Errors are ignored.
void prune_reports(int folder_fd, std::size_t kept = kKeptReports);

}  // namespace vz::app::crash_report
