#pragma once

// Claude Code played by tests/fixtures/fake_engines/auth_claude.py (and
// Codex by codex_app_server.py), as the sign-in tests and benchmarks start
// it: a program "claude" (or "codex") in a folder of its own that stands
// for the search path, steered through the files of a
// control folder (the fixture says which). Header-only; tests and
// benchmarks only.

#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_spawn.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agents::provider_accounts::testing {

// Writes `path`/`name`, which runs the fixture at `fixture` over `control`.
inline void write_fake_program(const std::filesystem::path& path, std::string_view name,
                               const std::filesystem::path& fixture, const std::filesystem::path& control) {
  std::filesystem::create_directories(path);
  std::filesystem::create_directories(control);
  const std::filesystem::path program = path / name;
  std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/python3 '" << fixture.string() << "' '" << control.string()
                         << "' \"$@\"\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

inline void write_fake_claude(const std::filesystem::path& path, const std::filesystem::path& fixture,
                              const std::filesystem::path& control) {
  write_fake_program(path, "claude", fixture, control);
}

// Finds `name` for `wanted` as a search of `path` would, with the search
// path the program then runs with.
inline ProviderExecutableResolver program_on_path(std::filesystem::path path, domain::AgentEngine wanted,
                                                  std::string name) {
  return [path, wanted, name](domain::AgentEngine engine)
             -> boost::asio::awaitable<std::expected<ProviderExecutable, ProviderProcessError>> {
    std::error_code error;
    const std::filesystem::path found = std::filesystem::canonical(path / name, error);
    if (error || engine != wanted) {
      co_return std::unexpected(ProviderProcessError::ExecutableUnavailable);
    }
    co_return ProviderExecutable{.engine = engine,
                                 .canonical_path = found,
                                 .launch_path = std::nullopt,
                                 .search_path = path.string() + ":/usr/bin:/bin"};
  };
}

// The lines of `control`/`name`, none when it is missing.
inline std::vector<std::string> control_lines(const std::filesystem::path& control, std::string_view name) {
  std::vector<std::string> all;
  std::ifstream log(control / name);
  for (std::string line; std::getline(log, line);) all.push_back(line);
  return all;
}

// The runs the fixture recorded in "calls.jsonl".
inline std::vector<core::Json> control_calls(const std::filesystem::path& control) {
  std::vector<core::Json> all;
  for (const std::string& line : control_lines(control, "calls.jsonl")) all.push_back(core::Json::parse(line));
  return all;
}

// Every process the fixture started: its runs and the helpers they left.
inline std::vector<int> control_pids(const std::filesystem::path& control) {
  std::vector<int> pids;
  for (const core::Json& call : control_calls(control)) pids.push_back(call["pid"].get<int>());
  for (const std::string& pid : control_lines(control, "lingering")) pids.push_back(std::stoi(pid));
  return pids;
}

inline ProviderExecutableResolver claude_on_path(std::filesystem::path path) {
  return program_on_path(std::move(path), domain::AgentEngine::ClaudeCode, "claude");
}

}  // namespace vz::agents::provider_accounts::testing
