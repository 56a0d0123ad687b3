/*
 * Validates agent programs that were found, checks them again later, and words the message for an
 * engine that has none. kProbeOrder ties these together: an engine's position in it is also its
 * index in script_diagnostics, and a diagnostic's name_index picks one of the names in that row.
 * ResolvedAgentExecutable::create() accepts a program only after its paths pass, and
 * cached_executable_is_current() later compares the same paths with the disk. absence_diagnostic()
 * first makes sure that find() has no program for the engine, then chooses between a script
 * message and the plain not-found message.
 */
#include "agents/discovery/agent_executable.hpp"

#include <algorithm>
#include <system_error>

#include <sys/stat.h>

#include "libs/core/text/unicode.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using domain::AgentEngine;

// Inclusive limit for the canonical path and the shim: 4096 bytes pass, 4097 do not.
constexpr std::size_t kMaxPathBytes = 4'096;
constexpr std::size_t kMaxLaunchPathBytes = 32'768;

// The order of rows has meaning: it sets the order of engines() and the slot of each engine's
// diagnostic. An empty second name means there is none. Example: GitHubCopilot is at position 4,
// and name_index 1 there means github-copilot.
constexpr std::array<ProbedEngine, kProbedEngineCount> kProbeOrder = {{
    {AgentEngine::ClaudeCode, {"claude", ""}},
    {AgentEngine::Codex, {"codex", ""}},
    {AgentEngine::Cursor, {"cursor-agent", ""}},
    {AgentEngine::Gemini, {"gemini", ""}},
    {AgentEngine::GitHubCopilot, {"copilot", "github-copilot"}},
    {AgentEngine::Droid, {"droid", ""}},
    {AgentEngine::OpenCode, {"opencode", ""}},
    {AgentEngine::DeepSeek, {"dsh", ""}},
    {AgentEngine::Grok, {"grok", "grok-build"}},
    {AgentEngine::Kimi, {"kimi", ""}},
    {AgentEngine::Amp, {"amp", ""}},
    {AgentEngine::Antigravity, {"agy", "antigravity"}},
    {AgentEngine::Aider, {"aider", ""}},
    {AgentEngine::Muse, {"muse", ""}},
}};

struct RuntimeTexts {
  std::string_view program;  // the file name it is recognised by
  std::string_view display;
  std::string_view command;
  std::string_view tool;  // for `mise use -g`
};

// Rows are indexed by the numeric value of ScriptRuntime, and script_runtime_from_program() casts
// an index back, so rows and enumerators must keep the same order.
constexpr std::array<RuntimeTexts, 5> kRuntimes = {{
    {"node", "Node.js", "node", "node"},
    {"bun", "Bun", "bun", "bun"},
    {"deno", "Deno", "deno", "deno"},
    {"python3", "Python", "python3", "python"},
    {"python", "Python", "python", "python"},
}};

// at() throws for a value beyond the table instead of reading past it.
const RuntimeTexts& texts(ScriptRuntime runtime) { return kRuntimes.at(static_cast<std::size_t>(runtime)); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Both paths resolved already; compared component by component.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty, since an empty one matches at each
// position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Lists the names an engine may be installed under: both for Copilot, joined by "or", and just the
// one for Claude Code.
std::string missing_program_message(const ProbedEngine& engine) {
  std::string names;
  for (std::string_view name : engine.names) {
    if (name.empty()) continue;
    if (!names.empty()) names += " or ";
    names += "`" + std::string(name) + "`";
  }
  return names +
         " was not found on the PATH Velmora started with, nor in ~/.local/bin, ~/.cargo/bin, ~/.bun/bin, "
         "~/.npm-global/bin, ~/.local/share/mise/shims, ~/.asdf/shims, or the Node.js version folders of mise, nvm, "
         "and fnm. If the tool is managed by mise, run `mise reshim` so its shim exists, then select Check again. If "
         "you changed PATH while Velmora was open, restart Velmora.";
}

std::string script_message(const EngineScriptDiagnostic& diagnostic, std::string_view name) {
  std::string text;
  if (diagnostic.kind == ScriptDiagnosticKind::InterpreterMissing) {
    // The runtime is optional because the interpreter may not be one of kRuntimes. The texts for
    // that case contain no placeholder but {name}, so the later replacements can be skipped.
    text = diagnostic.runtime
               ? "`{name}` is installed, but the {runtime} interpreter it was installed with no longer exists, "
                 "usually because a version manager such as mise or pyenv removed that version. Reinstall `{name}` "
                 "with a current {runtime}, then select Check again."
               : "`{name}` is installed, but the interpreter named on its first line no longer exists, usually "
                 "because a version manager removed that version. Reinstall `{name}`, then select Check again.";
  } else {
    text = diagnostic.runtime
               ? "`{name}` is installed, but it runs on {runtime}, and `{command}` was not found on the PATH Velmora "
                 "gives agents: the PATH Velmora started with, plus ~/.local/bin, ~/.local/share/mise/shims, "
                 "~/.asdf/shims, and the other standard install folders. If mise manages {runtime}, run `mise use "
                 "-g {tool}` so a global version and its shim exist; otherwise install {runtime} with your package "
                 "manager. Then select Check again."
               : "`{name}` is installed, but the interpreter named on its first line was not found on the PATH "
                 "Velmora gives agents: the PATH Velmora started with, plus ~/.local/bin, "
                 "~/.local/share/mise/shims, ~/.asdf/shims, and the other standard install folders. Install that "
                 "interpreter or add its folder to PATH, then select Check again. If you changed PATH while Velmora "
                 "was open, restart Velmora.";
  }
  text = replace_all(std::move(text), "{name}", name);
  if (diagnostic.runtime) {
    const RuntimeTexts& runtime = texts(*diagnostic.runtime);
    text = replace_all(std::move(text), "{runtime}", runtime.display);
    text = replace_all(std::move(text), "{command}", runtime.command);
    // Command and tool can differ: for python3 the command stays python3, while the tool given to
    // mise is python.
    text = replace_all(std::move(text), "{tool}", runtime.tool);
  }
  return text;
}

}  // namespace

const std::array<ProbedEngine, kProbedEngineCount>& probe_order() { return kProbeOrder; }

// Also serves as the test of whether an engine is probed at all: create() and absence_diagnostic()
// both stop on nullopt.
std::optional<std::size_t> probe_position(AgentEngine engine) {
  for (std::size_t i = 0; i < kProbeOrder.size(); ++i) {
    if (kProbeOrder[i].engine == engine) return i;
  }
  return std::nullopt;
}

std::optional<ScriptRuntime> script_runtime_from_program(std::string_view name) {
  for (std::size_t i = 0; i < kRuntimes.size(); ++i) {
    // The whole name must match, so python3 is recognised while python3.12 gives nullopt.
    if (kRuntimes[i].program == name) return static_cast<ScriptRuntime>(i);
  }
  return std::nullopt;
}

std::optional<ResolvedAgentExecutable> ResolvedAgentExecutable::create(AgentEngine engine, fs::path canonical_path,
                                                                       std::optional<std::string> launch_path,
                                                                       std::optional<fs::path> shim) {
  std::error_code error;
  // Follows symbolic links. A missing file is refused either by the error or by the regular-file
  // test below.
  const fs::file_status status = fs::status(canonical_path, error);
  if (error) return std::nullopt;
  const std::string& canonical = canonical_path.native();
  // The path must be absolute. It is not resolved here, so the caller has to pass a resolved one,
  // which the shim comparison below depends on.
  if (!probe_position(engine) || canonical.empty() || canonical.front() != '/' || canonical.size() > kMaxPathBytes ||
      !fs::is_regular_file(status)) {
    return std::nullopt;
  }
  // No launch path at all is accepted, but one that is present must not be empty. An embedded NUL
  // would cut the text short wherever it is passed on as a C string.
  if (launch_path && (launch_path->empty() || launch_path->size() > kMaxLaunchPathBytes ||
                      !core::is_valid_utf8(*launch_path) || has_nul(*launch_path))) {
    return std::nullopt;
  }
  if (shim) {
    const std::string& text = shim->native();
    if (text.empty() || text.size() > kMaxPathBytes || text.front() != '/' || has_nul(text)) return std::nullopt;
    // The shim must lead to the very file named by canonical_path, for example a link in a bin
    // folder that points into a version folder. It is stored unresolved, as given.
    const fs::path resolved = fs::canonical(*shim, error);
    if (error || !same_path(resolved, canonical_path)) return std::nullopt;
  }
  // Filled in only after the checks have passed, so a refused input yields no half-built object.
  // What was true of the disk now may change later.
  ResolvedAgentExecutable executable;
  executable.engine_ = engine;
  executable.canonical_path_ = std::move(canonical_path);
  executable.launch_path_ = std::move(launch_path);
  executable.shim_ = std::move(shim);
  return executable;
}

bool cached_executable_is_current(const ResolvedAgentExecutable& executable) {
  std::error_code error;
  // Resolving again catches a link that now leads elsewhere: if an update moved it from one
  // version folder to another, the result differs from the stored path and the entry is not
  // current. A deleted file gives an error here.
  const fs::path resolved = fs::canonical(executable.start_path(), error);
  if (error || !same_path(resolved, executable.canonical_path())) return false;
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) return false;
  // One execute bit of owner, group or others is enough: mode 0700 leaves 0100 and passes, mode
  // 0644 leaves 0 and fails.
  return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// The pointer leads into this report's vector, so it is valid only while the report lives and the
// vector is unchanged. If an engine is listed twice, the first entry wins.
const ResolvedAgentExecutable* NativeAgentDiscoveryReport::find(AgentEngine engine) const {
  auto found = std::ranges::find_if(executables, [engine](const auto& e) { return e.engine() == engine; });
  return found == executables.end() ? nullptr : &*found;
}

std::vector<AgentEngine> NativeAgentDiscoveryReport::engines() const {
  std::vector<AgentEngine> found;
  // Walking the table instead of executables gives probe order whatever the order of the entries,
  // and names an engine once even if it is listed twice.
  for (const ProbedEngine& probed : kProbeOrder) {
    if (find(probed.engine) != nullptr) found.push_back(probed.engine);
  }
  return found;
}

std::optional<std::string> NativeAgentDiscoveryReport::absence_diagnostic(AgentEngine engine) const {
  const auto position = probe_position(engine);
  // Nullopt has two causes: the engine is not probed, or it was found and there is no absence to
  // explain.
  if (!position || find(engine) != nullptr) return std::nullopt;
  const ProbedEngine& probed = kProbeOrder[*position];
  // A script that was found but lacks its interpreter gets its own message, since saying that the
  // program was not found would mislead.
  if (script_diagnostics && (*script_diagnostics)[*position]) {
    const EngineScriptDiagnostic& diagnostic = *(*script_diagnostics)[*position];
    std::string_view name = probed.names[0];
    // An index outside the row or one that points at an empty name falls back to the first name.
    // Example: name_index 1 for Claude Code selects the empty entry, so the message says claude.
    if (diagnostic.name_index < probed.names.size() && !probed.names[diagnostic.name_index].empty()) {
      name = probed.names[diagnostic.name_index];
    }
    return script_message(diagnostic, name);
  }
  return missing_program_message(probed);
}

std::string_view name(NativeProbeError error) {
  switch (error) {
    case NativeProbeError::TimedOut:
      return "timed_out";
    case NativeProbeError::Unavailable:
      return "unavailable";
    case NativeProbeError::InvalidReport:
      return "invalid_report";
  }
  // Reached only by a value outside the enumerators. As the switch has no default, compilers can
  // warn when a new enumerator is not handled.
  return "unavailable";
}

}  // namespace vz::agents
