/*
 * Formats log records as single lines and writes them to standard output or to a replaceable sink.
 * log() drops a record below the filter, builds the full line without holding a lock, then takes
 * the sink's mutex to deliver it. Filter and colour are process-wide atomics that can change at
 * any time, while the sink may be touched only under its mutex. Values pass through
 * append_escaped, which keeps hostile or broken text from splitting a line or steering a terminal.
 */
#include "libs/core/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>

namespace vz::core {
namespace {

// These defaults hold until init_logging_from_environment or a setter runs. Relaxed access is
// enough, because no other data is published through them.
std::atomic<LogFilter> g_filter{LogFilter::Info};
std::atomic<LogColour> g_colour{LogColour::Off};
std::atomic<bool> g_initialized{false};

// The sink and the write to standard output share one lock, so a record is
// always written whole.
struct SinkSlot {
  std::mutex mutex;
  // Runs with the mutex held, so a sink must not log or replace the sink itself: the mutex is not
  // recursive.
  std::function<void(std::string_view)> sink;
};

SinkSlot& sink_slot() {
  // Built on first use, so logging from another file's static initialiser finds it ready.
  static SinkSlot slot;
  return slot;
}

// No word may be longer than six characters, because format_log_line subtracts its length from 6
// without a sign.
std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "\x1b[35m";
    case LogLevel::Debug:
      return "\x1b[34m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Error:
      return "\x1b[31m";
  }
  return "";
}

// Length of the well-formed UTF-8 sequence at the start of `text` and its
// code point, or 0 when the bytes are not well-formed UTF-8.
std::size_t decode_log_utf8(std::string_view text, char32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // A lead in 0x80..0xBF is a continuation byte and gives 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) {
    return 0;
  }
  // Keeps the payload bits of the lead: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
  // C3 A9 that gives 3, and then 3 << 6 | 0x29 = 0xE9.
  char32_t value = lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // Indexed by length, to refuse overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two
  // bytes must reach.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  code_point = value;
  return length;
}

// Escapes what must not reach a terminal or split a line: control characters
// (C0, DEL, C1), the Unicode line and paragraph separators and bytes that are
// not UTF-8. Sets `quote` when the value needs quotes to stay one token.
void append_escaped(std::string& out, std::string_view text, bool& quote) {
  for (std::size_t i = 0; i < text.size();) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the ASCII test below.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          quote = true;
          break;
        case '\\':
          out += "\\\\";
          quote = true;
          break;
        case '\n':
          out += "\\n";
          quote = true;
          break;
        case '\r':
          out += "\\r";
          quote = true;
          break;
        case '\t':
          out += "\\t";
          quote = true;
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{:04x}", c);
            quote = true;
          } else {
            // A blank or an equals sign is written as it stands, but outside quotes it would look
            // like the start of another field.
            quote = quote || c == ' ' || c == '=';
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t code_point = 0;
    std::size_t length = decode_log_utf8(text.substr(i), code_point);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", c);
      quote = true;
      // Skips one byte only, so that the good text after a stray byte is still decoded.
      ++i;
    } else if (code_point <= 0x9F || code_point == 0x2028 || code_point == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code_point));
      quote = true;
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

void append_text_value(std::string& out, std::string_view text) {
  std::string escaped;
  // Empty text gets quotes, so a field reads name="" and not a bare name=. Other text is escaped
  // into its own string first, because the need for quotes is known only at the end.
  bool quote = text.empty();
  append_escaped(escaped, text, quote);
  if (quote) {
    out += '"';
    out += escaped;
    out += '"';
  } else {
    out += escaped;
  }
}

void append_value(std::string& out, const LogField::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_text_value(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
}

char log_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (log_ascii_lower(a[i]) != log_ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  // A non-blank character exists by now, so the second search finds one too. " Warn\n" gives first
  // 1, last 4 and a length of 4.
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  constexpr std::pair<std::string_view, LogFilter> kWords[] = {
      {"trace", LogFilter::Trace}, {"debug", LogFilter::Debug}, {"info", LogFilter::Info},
      {"warn", LogFilter::Warn},   {"error", LogFilter::Error}, {"off", LogFilter::Off},
  };
  for (const auto& [word, filter] : kWords) {
    if (equals_ignoring_case(text, word)) {
      return filter;
    }
  }
  return std::nullopt;
}

LogFilter log_filter_for(const char* variable_value) {
  // Must come first, since a string_view cannot be made from a null pointer.
  if (variable_value == nullptr) {
    return LogFilter::Info;
  }
  return parse_log_filter(variable_value).value_or(LogFilter::Info);
}

LogColour log_colour_for(const char* no_color_value, bool output_is_terminal) {
  bool refused = no_color_value != nullptr && no_color_value[0] != '\0';
  return (!refused && output_is_terminal) ? LogColour::On : LogColour::Off;
}

bool init_logging_from_environment() {
  // Reads and sets the flag in one step, so only one of several racing calls goes on. That call
  // overwrites a filter or colour set earlier; later setters still work.
  if (g_initialized.exchange(true)) {
    return false;
  }
  set_log_filter(log_filter_for(std::getenv("VELMORA_LOG")));
  set_log_colour(log_colour_for(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1));
  return true;
}

void set_log_filter(LogFilter filter) { g_filter.store(filter, std::memory_order_relaxed); }

LogFilter log_filter() { return g_filter.load(std::memory_order_relaxed); }

void set_log_colour(LogColour colour) { g_colour.store(colour, std::memory_order_relaxed); }

bool log_enabled(LogLevel level) {
  // Relies on both enums numbering their levels alike. Off is 5, above Error at 4, so nothing
  // passes it.
  return static_cast<int>(level) >= static_cast<int>(g_filter.load(std::memory_order_relaxed));
}

void set_log_sink(std::function<void(std::string_view)> sink) {
  SinkSlot& slot = sink_slot();
  std::lock_guard lock(slot.mutex);
  slot.sink = std::move(sink);
}

std::string format_log_line(LogLevel level, std::string_view event, std::initializer_list<LogField> fields,
                            LogColour colour) {
  std::string line;
  std::string_view word = level_word(level);
  if (colour == LogColour::On) {
    line += level_colour(level);
    line += word;
    line += "\x1b[0m";
  } else {
    line += word;
  }
  // Counts the bare word, not the colour codes, which take no width: INFO gets two blanks and
  // ERROR one.
  line.append(6 - word.size(), ' ');  // levels line up in a column of five
  line += "event=";
  append_text_value(line, event);
  for (const LogField& field : fields) {
    line += ' ';
    // Names are not escaped, unlike values, so callers must pass plain tokens.
    line += field.name;
    line += '=';
    append_value(line, field.value);
  }
  return line;
}

void log(LogLevel level, std::string_view event, std::initializer_list<LogField> fields) {
  if (!log_enabled(level)) {
    return;
  }
  std::string line = format_log_line(level, event, fields, g_colour.load(std::memory_order_relaxed));
  SinkSlot& slot = sink_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.sink) {
    slot.sink(line);
    return;
  }
  // Added before the write, so that line and newline go out in one call. The flush shows the
  // record at once even when output is a pipe or a file.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vz::core
