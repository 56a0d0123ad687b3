#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

// The process-wide structured logger. A record is a level, an event name
// ("area.snake_case_name") and named fields; it is written as one plain line
// on standard output:
//
//   INFO  event=startup.ready workspaces=3 folder="/home/me/My Projects"
//
// No timestamp, thread or source location. Every function here may be called
// from any thread; one record is always one whole line.
namespace vz::core {

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

// The lowest level that is written; Off writes nothing.
enum class LogFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

enum class LogColour : std::uint8_t { Off, On };

// One named value of a record. Text is copied, so a field may outlive the
// string it was made from.
struct LogField {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

  LogField(std::string_view field_name, const char* text)
      : name(field_name), value(std::string(text != nullptr ? text : "")) {}
  LogField(std::string_view field_name, std::string_view text) : name(field_name), value(std::string(text)) {}
  LogField(std::string_view field_name, const std::string& text) : name(field_name), value(text) {}
  LogField(std::string_view field_name, std::string&& text) : name(field_name), value(std::move(text)) {}
  LogField(std::string_view field_name, bool flag) : name(field_name), value(flag) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogField(std::string_view field_name, T number)
      : name(field_name),
        value(std::is_signed_v<T> ? Value(static_cast<std::int64_t>(number))
                                  : Value(static_cast<std::uint64_t>(number))) {}
  template <std::floating_point T>
  LogField(std::string_view field_name, T number) : name(field_name), value(static_cast<double>(number)) {}

  std::string_view name;
  Value value;
};

// Reads a filter word: trace, debug, info, warn, error or off (any case,
// surrounding blanks ignored). Anything else is nullopt.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// The filter for a value of VELMORA_LOG (nullptr when unset); info unless the
// value is a valid filter word.
LogFilter log_filter_for(const char* variable_value);

// Colours are on unless NO_COLOR is set to a non-empty value, and only when
// the output is a terminal.
LogColour log_colour_for(const char* no_color_value, bool output_is_terminal);

// Sets filter and colours from VELMORA_LOG, NO_COLOR and standard output.
// Only the first call has an effect (the logger is set up once per process);
// returns whether this call was the one.
bool init_logging_from_environment();

void set_log_filter(LogFilter filter);
LogFilter log_filter();
void set_log_colour(LogColour colour);
bool log_enabled(LogLevel level);

// Replaces where lines go (tests capture them); an empty function restores
// standard output. The sink receives one line without its newline and is
// never called by two threads at once.
void set_log_sink(std::function<void(std::string_view)> sink);

// The text of one record, without the newline.
std::string format_log_line(LogLevel level, std::string_view event, std::initializer_list<LogField> fields,
                            LogColour colour);

void log(LogLevel level, std::string_view event, std::initializer_list<LogField> fields = {});

inline void log_trace(std::string_view event, std::initializer_list<LogField> fields = {}) {
  log(LogLevel::Trace, event, fields);
}
inline void log_debug(std::string_view event, std::initializer_list<LogField> fields = {}) {
  log(LogLevel::Debug, event, fields);
}
inline void log_info(std::string_view event, std::initializer_list<LogField> fields = {}) {
  log(LogLevel::Info, event, fields);
}
inline void log_warn(std::string_view event, std::initializer_list<LogField> fields = {}) {
  log(LogLevel::Warn, event, fields);
}
inline void log_error(std::string_view event, std::initializer_list<LogField> fields = {}) {
  log(LogLevel::Error, event, fields);
}

}  // namespace vz::core
