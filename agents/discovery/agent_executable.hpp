#pragma once

// What a probe of this machine found: the agent programs (one per engine at
// most, in the probe order) and, for the engines whose program exists but
// cannot start, why not. Plain values, copied deeply; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_engine.hpp"

namespace vz::agents {

inline constexpr std::size_t kProbedEngineCount = 14;

// The order in which engines are searched for, and each one's program
// names in search order.
struct ProbedEngine {
  domain::AgentEngine engine;
  std::array<std::string_view, 2> names;  // an empty second name: only one
};
const std::array<ProbedEngine, kProbedEngineCount>& probe_order();
// The position of `engine` in the probe order; none for `terminal` and
// values outside the fourteen agents.
std::optional<std::size_t> probe_position(domain::AgentEngine engine);

// The interpreter family of a script agent, from a program's file name.
enum class ScriptRuntime : std::uint8_t { Node, Bun, Deno, Python3, Python };
std::optional<ScriptRuntime> script_runtime_from_program(std::string_view name);

enum class ScriptDiagnosticKind : std::uint8_t {
  RuntimeNotOnPath,    // started through env, and the program is not on the launch PATH
  InterpreterMissing,  // the interpreter of the first line (or env itself) is not there
};

struct EngineScriptDiagnostic {
  ScriptDiagnosticKind kind = ScriptDiagnosticKind::InterpreterMissing;
  std::optional<ScriptRuntime> runtime;
  std::uint8_t name_index = 0;  // which of the engine's program names was found

  friend bool operator==(const EngineScriptDiagnostic&, const EngineScriptDiagnostic&) = default;
};

// One agent program. Built only through `create`, which checks it.
class ResolvedAgentExecutable {
 public:
  // The engine is one of the fourteen agents; the canonical path is absolute,
  // at most 4,096 bytes and a regular file (links followed); a launch path
  // (the PATH to give the program) is 1 to 32,768 bytes of UTF-8 without NUL;
  // a shim is absolute, at most 4,096 bytes, without NUL, and resolves to the
  // canonical path. Reads the file system. None when a rule fails.
  static std::optional<ResolvedAgentExecutable> create(domain::AgentEngine engine, std::filesystem::path canonical_path,
                                                       std::optional<std::string> launch_path,
                                                       std::optional<std::filesystem::path> shim);

  const std::filesystem::path& canonical_path() const { return canonical_path_; }
  const std::optional<std::string>& launch_path() const { return launch_path_; }
  // A version manager's link under another name: start the program by it.
  const std::optional<std::filesystem::path>& shim() const { return shim_; }
  domain::AgentEngine engine() const { return engine_; }
  // The path to start: the shim when there is one, else the canonical path.
  const std::filesystem::path& start_path() const { return shim_ ? *shim_ : canonical_path_; }

  friend bool operator==(const ResolvedAgentExecutable&, const ResolvedAgentExecutable&) = default;

 private:
  ResolvedAgentExecutable() = default;
  std::filesystem::path canonical_path_;
  std::optional<std::string> launch_path_;
  std::optional<std::filesystem::path> shim_;
  domain::AgentEngine engine_ = domain::AgentEngine::ClaudeCode;
};

// Whether a cached executable can still be started: its shim (else its
// canonical path) still resolves to the canonical path, a regular file with
// an execute bit. Blocking; errors answer false.
bool cached_executable_is_current(const ResolvedAgentExecutable& executable);

using ScriptDiagnostics = std::array<std::optional<EngineScriptDiagnostic>, kProbedEngineCount>;

struct NativeAgentDiscoveryReport {
  std::vector<ResolvedAgentExecutable> executables;  // probe order, one per engine at most
  std::optional<ScriptDiagnostics> script_diagnostics;

  // The executable of `engine`, if found.
  const ResolvedAgentExecutable* find(domain::AgentEngine engine) const;
  // The engines found, in probe order.
  std::vector<domain::AgentEngine> engines() const;
  // Why `engine` has no executable, as a sentence for the user; none when it
  // has one or is not an agent.
  std::optional<std::string> absence_diagnostic(domain::AgentEngine engine) const;

  friend bool operator==(const NativeAgentDiscoveryReport&, const NativeAgentDiscoveryReport&) = default;
};

// Why a probe gave no report.
enum class NativeProbeError : std::uint8_t {
  TimedOut,       // the 4-second walk or the 5-second flight ran out of time
  Unavailable,    // the probe could not run (PATH too long, task failed or abandoned)
  InvalidReport,  // what it found broke the report's rules
};
std::string_view name(NativeProbeError error);

using ProbeOutcome = std::expected<NativeAgentDiscoveryReport, NativeProbeError>;

}  // namespace vz::agents
