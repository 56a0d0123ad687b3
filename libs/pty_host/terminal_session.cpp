/*
 * Checks terminal launches, converts launches and exit statuses to and from JSON, and answers
 * questions about a launch's environment. Reading JSON settles the shape, such as member names and
 * types, while `validate` settles the content, such as absolute paths, size limits and unique
 * names. Reading does not call `validate`, so a launch that came from JSON needs that step as
 * well. The functions keep no state between calls.
 */
#include "libs/pty_host/terminal_session.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::pty {
namespace {

constexpr std::string_view kLaunchFields[] = {"executable",  "arguments", "workingDirectory",
                                              "environment", "columns",   "rows"};

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Adds `bytes` to `total` unless that passes `limit` (or overflows).
bool add_within(std::size_t& total, std::size_t bytes, std::size_t limit) {
  // Testing `bytes` first keeps `limit - bytes` from wrapping below zero. With a limit of 10 and a
  // total of 7, adding 3 is accepted and adding 4 is refused with the total unchanged.
  if (bytes > limit || total > limit - bytes) return false;
  total += bytes;
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds A to Z by hand, so the result does not depend on the locale and other bytes
           // must match exactly.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool has_name_ignoring_case(const std::vector<EnvironmentEntry>& environment, std::string_view name) {
  return std::any_of(environment.begin(), environment.end(),
                     [&](const EnvironmentEntry& entry) { return ascii_iequals(entry.first, name); });
}

std::expected<EnvironmentEntry, core::JsonError> read_entry(const core::Json& value, const std::string& path) {
  // The size is checked before the elements are indexed; a shorter array must not reach
  // `value[1]`.
  if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
    return std::unexpected(core::JsonError{path, "invalid type: expected a tuple of two strings"});
  }
  return EnvironmentEntry{value[0].get<std::string>(), value[1].get<std::string>()};
}

}  // namespace

// The system takes paths and arguments as C strings, where a NUL would silently cut off the rest.
bool path_contains_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::expected<void, core::PlatformError> TerminalLaunch::validate() const {
  const auto invalid = std::unexpected(core::PlatformError::InvalidRequest);
  if (!is_absolute(executable) || !is_absolute(working_directory)) return invalid;
  if (path_contains_nul(executable) || path_contains_nul(working_directory)) return invalid;
  if (arguments.size() > kMaxLaunchArguments || environment.size() > kMaxLaunchEnvironment) return invalid;
  if (columns == 0 || columns > kMaxTerminalDimension || rows == 0 || rows > kMaxTerminalDimension) return invalid;

  std::size_t total = 0;
  for (const auto& argument : arguments) {
    if (path_contains_nul(argument) || !add_within(total, argument.size(), kMaxLaunchArgumentBytes)) return invalid;
  }
  // The environment has a byte budget of its own, so long arguments take nothing from it.
  total = 0;
  // Holds views into this launch's own names, which stay unchanged during the loop. The comparison
  // is exact: "Path" and "PATH" may both appear.
  std::unordered_set<std::string_view> seen;
  for (const auto& [name, value] : environment) {
    // The length 2 is given because the literal begins with NUL; without it the set would be empty
    // and every name would pass. '=' is refused since it separates name from value in the
    // environment.
    if (name.empty() || name.find_first_of(std::string_view("\0=", 2)) != std::string::npos) return invalid;
    if (path_contains_nul(value)) return invalid;
    if (!seen.insert(name).second) return invalid;
    // Name and value share one total, without the separator: "AB" with "xyz" adds 5.
    if (!add_within(total, name.size(), kMaxLaunchEnvironmentBytes) ||
        !add_within(total, value.size(), kMaxLaunchEnvironmentBytes)) {
      return invalid;
    }
  }
  return {};
}

std::expected<core::Json, core::JsonError> to_json(const TerminalLaunch& launch) {
  // JSON strings are UTF-8 while paths may be any bytes, so a path that cannot be represented is
  // an error rather than altered text.
  if (!core::is_valid_utf8(launch.executable) || !core::is_valid_utf8(launch.working_directory)) {
    return std::unexpected(core::JsonError{"$", "path contains invalid UTF-8 characters"});
  }
  core::Json environment = core::Json::array();
  for (const auto& [name, value] : launch.environment) environment.push_back(core::Json::array({name, value}));
  core::Json out = core::Json::object();
  out["executable"] = launch.executable;
  out["arguments"] = launch.arguments;
  out["workingDirectory"] = launch.working_directory;
  out["environment"] = std::move(environment);
  out["columns"] = launch.columns;
  out["rows"] = launch.rows;
  return out;
}

std::expected<TerminalLaunch, core::JsonError> read_terminal_launch(const core::Json& value, const std::string& path) {
  // The getters return plain values and the reader keeps the first problem for `finish`, so
  // `launch` must not be used before that call succeeds.
  core::JsonObjectReader r(value, path, "struct TerminalLaunch", kLaunchFields);
  TerminalLaunch launch;
  launch.executable = r.string("executable");
  launch.arguments = r.string_array("arguments");
  launch.working_directory = r.string("workingDirectory");
  if (auto environment =
          r.nested<std::vector<EnvironmentEntry>>("environment", [](const core::Json& v, const std::string& p) {
            return core::read_array<EnvironmentEntry>(v, p, read_entry);
          })) {
    launch.environment = std::move(*environment);
  }
  launch.columns = r.integer_as<std::uint16_t>("columns");
  launch.rows = r.integer_as<std::uint16_t>("rows");
  VZ_TRY(r.finish(core::UnknownMembers::Refuse));
  return launch;
}

core::Json to_json(const TerminalExitStatus& status) {
  core::Json out = core::Json::object();
  // An absent value is written as an explicit null, so both members are present in the output.
  out["code"] = status.code ? core::Json(*status.code) : core::Json(nullptr);
  out["signal"] = status.signal ? core::Json(*status.signal) : core::Json(nullptr);
  return out;
}

std::expected<TerminalExitStatus, core::JsonError> read_terminal_exit_status(const core::Json& value,
                                                                             const std::string& path) {
  core::JsonObjectReader r(value, path, "struct TerminalExitStatus");
  TerminalExitStatus status;
  status.code = r.optional_integer_as<std::int32_t>("code");
  status.signal = r.optional_string("signal");
  VZ_TRY(r.finish(core::UnknownMembers::Ignore));
  return status;
}

boost::asio::awaitable<PlatformResult> TerminalSession::write_startup(core::Bytes bytes) {
  co_return co_await write(std::move(bytes));
}

// The name alone decides, in any letter case; even an empty value counts.
bool is_managed_codex_environment(const std::vector<EnvironmentEntry>& environment) {
  return has_name_ignoring_case(environment, "CODEX_HOME");
}

bool is_managed_claude_environment(const std::vector<EnvironmentEntry>& environment) {
  return has_name_ignoring_case(environment, "CLAUDE_CONFIG_DIR");
}

bool isolates_inherited_environment(const std::vector<EnvironmentEntry>& environment) {
  // Stricter than the two predicates below: the name must match exactly and the value must be "1",
  // so "true" does not count.
  const bool askpass = std::any_of(environment.begin(), environment.end(), [](const EnvironmentEntry& entry) {
    return entry.first == "VELMORA_SSH_ASKPASS" && entry.second == "1";
  });
  return askpass || is_managed_codex_environment(environment) || is_managed_claude_environment(environment);
}

}  // namespace vz::pty
