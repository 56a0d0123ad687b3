/*
 * Writes crash reports as text files in a folder and deletes the oldest ones beyond a limit. The
 * internal namespace formats names and times and scans the folder in fixed buffers, without the
 * heap, so that it can serve a signal handler; the functions outside it build strings and wrap the
 * internal ones. File names carry the UTC time in fixed-width digits, so sorting by name sorts by
 * age, and pruning depends on that. Scanning and pruning use static buffers, so callers must hold
 * the report lock.
 */
#include "app/telemetry/crash/crash_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/telemetry/crash/crash_report_internal.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::app::crash_report {
namespace internal {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Counts from 1 March of year 0, which puts the leap day at the end of the counted year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year, month
  // index 10, which gives 1 January, and 369 + 1600 + 1 = 1970.
  days += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // shifted first to round down.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March = 0, so 10 and 11 are January and February, which belong to the next
  // calendar year; the line below adds that year.
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civil(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest. Second -1
  // becomes day -1 with rest 86399, which is 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  Civil out{};
  civil_from_days(days, out.year, out.month, out.day);
  out.hour = static_cast<unsigned>(rest / 3600);
  out.minute = static_cast<unsigned>(rest % 3600 / 60);
  out.second = static_cast<unsigned>(rest % 60);
  return out;
}

bool is_report_name(const char* name) {
  std::string_view text(name);
  if (!text.starts_with("crash-") || !text.ends_with(".log")) return false;
  // Names are compared as UTF-8 text; anything else is not ours.
  return core::is_valid_utf8(text);
}

// Linux directory entries (struct linux_dirent64), read without the C
// library's allocating readdir: the record length sits at byte 16, the
// NUL-terminated name from byte 19.
constexpr std::size_t kDirentLengthOffset = 16;
constexpr std::size_t kDirentNameOffset = 19;

// Calls visit(name) for each report file (regular, links followed) in the folder.
template <typename Visit>
void for_each_report(int folder_fd, Visit&& visit) {
  // Static rather than on the stack: a signal handler may run on a small
  // alternate stack. Callers hold the report lock.
  alignas(8) static char buffer[8192];
  // Pruning scans the same descriptor several times, and each scan must start at the first entry.
  if (::lseek(folder_fd, 0, SEEK_SET) < 0) return;
  for (;;) {
    long got = ::syscall(SYS_getdents64, folder_fd, buffer, sizeof buffer);
    // Zero is the end of the folder and a negative value an error; both end the scan.
    if (got <= 0) return;
    for (long offset = 0; offset < got;) {
      unsigned short length = 0;
      std::memcpy(&length, buffer + offset + kDirentLengthOffset, sizeof length);
      const char* name = buffer + offset + kDirentNameOffset;
      offset += length;
      // A zero length would leave the offset where it is and loop forever.
      if (length == 0) return;
      if (!is_report_name(name)) continue;
      struct stat info {};
      if (::fstatat(folder_fd, name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
      // The name points into the static buffer, which the next read overwrites. A visitor must
      // copy what it keeps and must not start another scan.
      visit(name);
    }
  }
}

}  // namespace

// Text beyond the capacity is cut off without notice, and no NUL is added; format_file_name writes
// its own.
void FixedText::append(std::string_view text) {
  std::size_t room = capacity_ - size_;
  std::size_t count = text.size() < room ? text.size() : room;
  std::memcpy(data_ + size_, text.data(), count);
  size_ += count;
}

// Digits come out lowest first and are then reversed. The value 7 with min_digits 2 is collected
// as '7', '0' and appended as "07". The do loop makes zero print as "0", and 24 places hold the 20
// digits of the largest value.
void FixedText::append_decimal(std::uint64_t value, int min_digits) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 24);
  while (count < min_digits && count < 24) digits[count++] = '0';
  char ordered[24];
  for (int i = 0; i < count; ++i) ordered[i] = digits[count - 1 - i];
  append(std::string_view(ordered, static_cast<std::size_t>(count)));
}

// Sixteen digits hold 64 bits at four bits each, so the loop needs no bound; 255 becomes "0xff".
void FixedText::append_hex(std::uint64_t value) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  append("0x");
  char ordered[16];
  for (int i = 0; i < count; ++i) ordered[i] = digits[count - 1 - i];
  append(std::string_view(ordered, static_cast<std::size_t>(count)));
}

bool now(ReportTime& out) {
  timespec spec{};
  if (::clock_gettime(CLOCK_REALTIME, &spec) != 0) return false;
  out.seconds = spec.tv_sec;
  out.nanoseconds = static_cast<std::uint32_t>(spec.tv_nsec);
  return true;
}

void append_iso_time(FixedText& out, ReportTime time) {
  Civil c = civil(time.seconds);
  out.append_decimal(static_cast<std::uint64_t>(c.year), 4);
  out.append("-");
  out.append_decimal(c.month, 2);
  out.append("-");
  out.append_decimal(c.day, 2);
  out.append("T");
  out.append_decimal(c.hour, 2);
  out.append(":");
  out.append_decimal(c.minute, 2);
  out.append(":");
  out.append_decimal(c.second, 2);
  std::uint32_t nanos = time.nanoseconds;
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 120'000'000 gives
  // ".120", 1'500'000 gives ".001500" and 1'500 gives ".000001500". Zero nanoseconds print no
  // fraction.
  if (nanos != 0) {
    out.append(".");
    if (nanos % 1'000'000 == 0) {
      out.append_decimal(nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      out.append_decimal(nanos / 1'000, 6);
    } else {
      out.append_decimal(nanos, 9);
    }
  }
  out.append("Z");
}

void append_compact_time(FixedText& out, ReportTime time) {
  Civil c = civil(time.seconds);
  out.append_decimal(static_cast<std::uint64_t>(c.year), 4);
  out.append_decimal(c.month, 2);
  out.append_decimal(c.day, 2);
  out.append("T");
  out.append_decimal(c.hour, 2);
  out.append_decimal(c.minute, 2);
  out.append_decimal(c.second, 2);
  out.append("Z");
}

std::size_t format_file_name(char* out, std::size_t capacity, const ReportTime* time, std::uint32_t pid) {
  if (capacity == 0) return 0;
  // One byte is held back so the terminating NUL fits even when the name is cut. Second 0 with pid
  // 7 gives "crash-19700101T000000Z-7.log"; the returned length leaves out the NUL.
  FixedText text(out, capacity - 1);
  text.append("crash-");
  if (time != nullptr && time->seconds >= 0) {
    append_compact_time(text, *time);
  } else {
    text.append("unknown-time");
  }
  text.append("-");
  text.append_decimal(pid);
  text.append(".log");
  out[text.size()] = '\0';
  return text.size();
}

bool save_report_at(int folder_fd, const char* name, std::string_view text) {
  // O_EXCL makes an existing name an error, so an earlier report is never overwritten, and
  // O_NOFOLLOW refuses a symbolic link in its place. Mode 0600 gives access to the owner alone.
  int fd = ::openat(folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = core::write_all(fd, text);
  ::close(fd);
  return written;
}

void prune_reports_at(int folder_fd, std::size_t kept) {
  std::size_t count = 0;
  for_each_report(folder_fd, [&](const char*) { ++count; });
  // Delete the oldest names one by one: each pass takes the smallest name
  // after the one deleted before, so a file that cannot be deleted is
  // passed over like the others (no list to allocate).
  static char previous[256];
  previous[0] = '\0';
  // With 5 reports and 3 to keep, the loop makes two passes. The first test also keeps the
  // unsigned subtraction from wrapping when there are fewer reports than the limit.
  for (std::size_t deleted = 0; count > kept && deleted < count - kept; ++deleted) {
    static char smallest[256];
    smallest[0] = '\0';
    bool found = false;
    for_each_report(folder_fd, [&](const char* name) {
      // Names that do not fit are skipped, which is what makes the strcpy below stay within its
      // buffer.
      if (std::strlen(name) >= sizeof smallest) return;
      // Skips names up to the one handled in the last pass; an empty previous means this is the
      // first pass.
      if (previous[0] != '\0' && std::strcmp(name, previous) <= 0) return;
      if (!found || std::strcmp(name, smallest) < 0) {
        std::strcpy(smallest, name);
        found = true;
      }
    });
    // No candidate is left, for instance because files vanished after the count.
    if (!found) return;
    ::unlinkat(folder_fd, smallest, 0);
    std::strcpy(previous, smallest);
  }
}

}  // namespace internal

// One field per line, with placeholders for a missing time or location. The message is truncated
// before it is sanitized, so its budget counts raw bytes and the escaped text can be longer.
std::string CrashReport::render() const {
  std::string out = "Velmora Zenth crash report\n";
  out += "version: " + version + "\n";
  out += "platform: " + os + "-" + arch + "\n";
  if (time) {
    char buffer[64];
    internal::FixedText text(buffer, sizeof buffer);
    internal::append_iso_time(text, *time);
    out += "time: " + std::string(text.view()) + "\n";
  } else {
    out += "time: <unavailable>\n";
  }
  out += "pid: " + std::to_string(pid) + "\n";
  out += "thread: " + sanitize_field(thread) + "\n";
  out += "location: " + (location ? sanitize_field(*location) : std::string("<unknown>")) + "\n";
  out += "message: " + sanitize_field(truncate_bytes(message, kMessageBudget)) + "\n";
  out += "environment:\n";
  for (const auto& [name, value] : environment) out += "  " + name + "=" + value + "\n";
  out += "backtrace:\n";
  out += truncate_bytes(backtrace, kBacktraceBudget);
  // A non-empty backtrace may lack a final newline, and a truncated one ends with the marker.
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

std::string sanitize_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    core::Utf8Step step = core::decode_utf8(text, offset);
    std::string_view raw = text.substr(offset, step.length);
    offset += step.length;
    char32_t c = step.scalar;
    if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (step.well_formed && core::is_control(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += raw;
    }
  }
  return out;
}

// The limit applies to the kept text; the marker is added on top. Cutting the three bytes 61 C3 A9
// at 2 would split the second character, so the cut moves back to 1 and just the first is kept.
std::string truncate_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6[truncated]";
}

// Shows values only from the fixed list; another value becomes "<omitted>", so free text from the
// environment stays out of the report. The second group tells just whether a variable is set. A
// value that is not valid UTF-8 counts as unset.
std::vector<std::pair<std::string, std::string>> crash_environment(const EnvironmentLookup& lookup) {
  static constexpr std::string_view kKnownValues[] = {"0",    "1",    "x11",   "tty",     "KDE",      "niri",
                                                      "XFCE", "sway", "GNOME", "wayland", "Hyprland", "broadway"};
  static constexpr const char* kValued[] = {"XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "GDK_BACKEND",
                                            "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"};
  static constexpr const char* kPresence[] = {"APPIMAGE", "DISPLAY", "WAYLAND_DISPLAY"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name : kValued) {
    const char* value = lookup(name);
    std::string shown = "unset";
    if (value != nullptr && core::is_valid_utf8(value)) {
      std::string_view text(value);
      shown = std::ranges::find(kKnownValues, text) != std::end(kKnownValues) ? std::string(text) : "<omitted>";
    }
    out.emplace_back(name, std::move(shown));
  }
  for (const char* name : kPresence) {
    const char* value = lookup(name);
    out.emplace_back(name, value != nullptr && core::is_valid_utf8(value) ? "set" : "unset");
  }
  return out;
}

// Keeps the last path component: "/src/app/main.cpp" at 10 and 5 gives "main.cpp:10:5". A path
// ending in a slash has an empty last component and gives "unknown:10:5".
std::string location_text(std::string_view file, std::uint32_t line, std::uint32_t column) {
  std::string_view last = file;
  if (std::size_t cut = file.find_last_of('/'); cut != std::string_view::npos) last = file.substr(cut + 1);
  bool plain = !last.empty() && last != "." && last != ".." && core::is_valid_utf8(last);
  return fmt::format("{}:{}:{}", plain ? last : std::string_view("unknown"), line, column);
}

// Drops each line that holds a slash or backslash and joins the rest without a final newline:
// "a\n/x\nb\n" becomes "a\nb".
std::string strip_path_lines(std::string_view backtrace) {
  std::string out;
  bool first = true;
  while (!backtrace.empty()) {
    std::size_t end = backtrace.find('\n');
    std::string_view line = backtrace.substr(0, end);
    backtrace = end == std::string_view::npos ? std::string_view() : backtrace.substr(end + 1);
    if (line.find_first_of("/\\") != std::string_view::npos) continue;
    // The flag follows kept lines rather than testing whether out is empty, so a kept blank first
    // line still gets its separator.
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::string report_file_name(std::optional<ReportTime> time, std::uint32_t pid) {
  char buffer[128];
  std::size_t length = internal::format_file_name(buffer, sizeof buffer, time ? &*time : nullptr, pid);
  return std::string(buffer, length);
}

bool save_report(int folder_fd, std::string_view name, std::string_view text) {
  // The copy supplies the terminating NUL that openat needs and a string_view does not promise.
  return internal::save_report_at(folder_fd, std::string(name).c_str(), text);
}

// Callers need the report lock here too, since the scan buffer and the name buffers are shared by
// the whole process.
void prune_reports(int folder_fd, std::size_t kept) { internal::prune_reports_at(folder_fd, kept); }

}  // namespace vz::app::crash_report
