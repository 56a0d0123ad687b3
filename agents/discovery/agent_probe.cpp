/*
 * Builds one ordered list of folders, then looks for each engine's program in it and fills a
 * report. probe_current_platform collects the folders in a Walk: PATH first, then the fixed
 * folders, the home folders and the version folders. A place in that list is a priority, so the
 * helpers keep the first of two equal folders. search_engines must run last, because try_candidate
 * derives a program's launch PATH from the finished list and checks a script's interpreter against
 * that PATH. A script whose interpreter is missing is passed over with the reason noted, while a
 * timeout or a refused executable ends the walk without a report.
 */
#include "agents/discovery/agent_probe.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <sys/stat.h>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "platform/terminals/inherited_terminal_environment.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using domain::AgentEngine;

// Applies to folders and again to folder plus program name, so a folder just under the limit can
// be listed while its candidates are passed over.
constexpr std::size_t kMaxProbedPathBytes = 4'096;
// Counts the entries read from a version root, hidden ones included, before they are sorted.
constexpr std::size_t kMaxVersionEntries = 64;
constexpr std::array<std::string_view, 4> kFixedFolders = {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"};
constexpr std::array<std::string_view, 6> kHomeFolders = {
    ".local/bin", ".cargo/bin", ".bun/bin", ".npm-global/bin", ".local/share/mise/shims", ".asdf/shims"};

// `root` is relative to the home folder and `program_folder` to one version's folder: the nvm row
// leads to ~/.nvm/versions/node/v20.11.1/bin.
struct VersionRoot {
  std::string_view root;
  std::string_view program_folder;
};
constexpr std::array<VersionRoot, 3> kVersionRoots = {{
    {".local/share/mise/installs/node", "bin"},
    {".nvm/versions/node", "bin"},
    {".local/share/fnm/node-versions", "installation/bin"},
}};

// The components of a path, without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
  // "/usr//./bin/" gives {"usr", "bin"}. A ".." is kept as a part, since nothing here looks at the
  // disk. The parts are views into `path`, so its bytes must outlive them.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The leading slash is compared apart because components() drops it; without that "usr/bin" would
// equal "/usr/bin". Links are not followed, so two names of one folder count as different.
bool same_components(std::string_view a, std::string_view b) {
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

bool listed(const std::vector<std::string>& list, std::string_view path) {
  return std::ranges::any_of(list, [&](const std::string& entry) { return same_components(entry, path); });
}

// stat follows links, so a link to a program passes. One execute bit of the three is enough,
// whether or not it applies to this user.
bool executable_regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::string read_head(const fs::path& path, std::size_t bytes, bool& ok) {
  std::ifstream file(path, std::ios::binary);
  std::string head(bytes, '\0');
  ok = static_cast<bool>(file);
  if (!ok) return {};
  file.read(head.data(), static_cast<std::streamsize>(bytes));
  // A file shorter than `bytes` sets the end and fail flags but not the bad flag, so it is no
  // error: 10 bytes read with a limit of 64 give a head of 10.
  if (file.bad()) {
    ok = false;
    return {};
  }
  head.resize(static_cast<std::size_t>(file.gcount()));
  return head;
}

// "v20.11.1" gives {20, 11, 1}. "20.x", "1..2", "v", an empty name and a number too large for 64
// bits give none, and version_name_before then treats the name as plain text.
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view name) {
  if (!core::is_valid_utf8(name)) return std::nullopt;
  if (name.starts_with('v')) name.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    std::uint64_t value = 0;
    const auto [rest, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is not a digit, so `rest` must have reached the
    // end of the part; otherwise "11rc" would count as 11.
    if (part.empty() || error != std::errc() || rest != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (end == name.size()) return parts;
    start = end + 1;
  }
}

// Refusing a leading '-' keeps an option of env, such as -i, from being taken for a program. '='
// is not in the set either, so an assignment like A=1 is refused too.
bool clean_program_name(std::string_view program) {
  if (program.empty() || program.front() == '-') return false;
  return std::ranges::all_of(program, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
           c == '_' || c == '-';
  });
}

// The ":"-separated entries of a PATH-like value, empty ones dropped.
std::vector<std::string_view> split_path_value(std::string_view value) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) entries.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// Why a script's interpreter cannot run, read from its first line.
std::optional<EngineScriptDiagnostic> script_check(const fs::path& resolved, std::string_view launch_path,
                                                   std::uint8_t name_index) {
  // None means that the interpreter was found or that the first line can't be judged; the caller
  // accepts the program in both cases. Only a definite miss gives a diagnostic.
  bool ok = false;
  const std::string head = read_head(resolved, 256, ok);
  if (!ok || head.size() < 2 || !head.starts_with("#!")) return std::nullopt;
  const std::size_t line_end = head.find('\n');
  // Without a line end in the bytes read, the line may be cut short and name the wrong program, so
  // it is not judged.
  if (line_end == std::string::npos) return std::nullopt;
  const std::string_view line = trim_blank(std::string_view(head).substr(2, line_end - 2));
  const std::size_t blank = line.find_first_of(" \t");
  const std::string_view interpreter = line.substr(0, blank);
  std::string_view arguments = blank == std::string_view::npos ? std::string_view() : trim_blank(line.substr(blank));
  // Control characters make the path unfit to judge. A first line ending in "\r\n" stops here,
  // because trim_blank leaves the '\r' on.
  if (interpreter.empty() || !interpreter.starts_with('/') ||
      std::ranges::any_of(interpreter, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return std::nullopt;
  }
  const fs::path interpreter_path{std::string(interpreter)};
  if (interpreter_path.filename() == "env") {
    // `-S` lets env split the rest into words: "-S deno --allow-all" leaves "deno --allow-all",
    // and the program is "deno". Other options stay in front and fail clean_program_name.
    if (arguments.size() >= 3 && arguments.starts_with("-S") && (arguments[2] == ' ' || arguments[2] == '\t')) {
      arguments = trim_blank(arguments.substr(3));
      if (arguments.empty()) return std::nullopt;
    }
    const std::string_view program = arguments.substr(0, arguments.find_first_of(" \t"));
    if (!clean_program_name(program)) return std::nullopt;
    // The runtime stays empty because env itself is what is missing; the program it names has not
    // been looked for yet.
    if (!executable_regular_file(interpreter_path)) {
      return EngineScriptDiagnostic{ScriptDiagnosticKind::InterpreterMissing, std::nullopt, name_index};
    }
    // Searches the PATH the agent will be given, not the one this process has, since env will look
    // there. Relative entries are skipped.
    for (std::string_view entry : split_path_value(launch_path)) {
      if (entry.starts_with('/') && executable_regular_file(fs::path(std::string(entry)) / std::string(program))) {
        return std::nullopt;
      }
    }
    return EngineScriptDiagnostic{ScriptDiagnosticKind::RuntimeNotOnPath, script_runtime_from_program(program),
                                  name_index};
  }
  if (executable_regular_file(interpreter_path)) return std::nullopt;
  return EngineScriptDiagnostic{ScriptDiagnosticKind::InterpreterMissing,
                                script_runtime_from_program(interpreter_path.filename().native()), name_index};
}

// Filled by position in probe_current_platform, so the order of the fields matters. `environment`
// and `clock` are references and must outlive the walk.
struct Walk {
  const AgentProbeEnvironment& environment;
  const core::Clock& clock;
  core::SteadyTime deadline;
  // Only the folders of the inherited PATH, while `search` also holds the added ones.
  // launch_path_for uses the difference.
  std::vector<std::string> path_dirs;
  std::vector<std::string> search;
  // `search` joined into one value. While it is empty, programs are reported without a launch path
  // and their scripts are not checked.
  std::optional<std::string> agent_path;
  NativeAgentDiscoveryReport report;

  // The shim folders come before the version folders, so a version manager's own choice wins over
  // the newest installed version.
  void add_home_folders(const std::string& home) {
    for (std::string_view folder : kHomeFolders)
      push_bounded_search_directory(search, home + "/" + std::string(folder));
    for (const VersionRoot& version_root : kVersionRoots)
      add_versions(home + "/" + std::string(version_root.root), version_root.program_folder);
  }

  void add_versions(const std::string& root, std::string_view program_folder) {
    std::error_code error;
    fs::directory_iterator listing(root, error);
    // A version manager that is not installed has no root folder, which is no failure of the
    // probe.
    if (error) return;
    std::vector<std::string> names;
    std::size_t seen = 0;
    for (auto it = fs::begin(listing); it != fs::end(listing) && seen < kMaxVersionEntries; it.increment(error)) {
      if (error) break;
      ++seen;
      std::string name = it->path().filename().native();
      if (!name.starts_with('.')) names.push_back(std::move(name));
    }
    // Sorting comes before the removal of repeats, so the best name of a version survives: if "20"
    // and "lts" are links to "20.11.1", the order is "20.11.1", "20", "lts" and only the first is
    // added.
    std::ranges::stable_sort(names,
                             [](const std::string& a, const std::string& b) { return version_name_before(a, b); });
    std::vector<fs::path> resolved_versions;
    for (const std::string& name : names) {
      const fs::path resolved = fs::canonical(root + "/" + name, error);
      if (error) continue;
      if (std::ranges::find(resolved_versions, resolved) != resolved_versions.end()) continue;
      resolved_versions.push_back(resolved);
      push_bounded_search_directory(search, root + "/" + name + "/" + std::string(program_folder));
    }
  }

  // A program found outside the inherited PATH gets its own folder in front, so that a `node`
  // lying beside it is found before others. With "/usr/bin:/h/.cargo/bin" and the folder
  // /h/.cargo/bin, the result is "/h/.cargo/bin:/usr/bin".
  std::optional<std::string> launch_path_for(const std::string& folder) const {
    if (!agent_path) return std::nullopt;
    if (listed(path_dirs, folder)) return agent_path;
    auto entries = bounded_path_directories(*agent_path);
    if (!entries) return std::nullopt;
    std::vector<std::string> ordered = {folder};
    for (std::string& entry : *entries) {
      if (!same_components(entry, folder) && ordered.size() < kMaxSearchDirectories)
        ordered.push_back(std::move(entry));
    }
    return join_bounded_path_directories(ordered);
  }

  // Passed moves on to the next folder and Found ends the search for this engine; TimedOut and
  // Invalid end the whole walk.
  enum class Candidate { Passed, Found, TimedOut, Invalid };

  Candidate try_candidate(std::size_t position, std::uint8_t name_index, const std::string& folder) {
    // The walk checks its deadline only here, so a slow file system call is noticed at the next
    // candidate, not interrupted.
    if (clock.now_monotonic() >= deadline) return Candidate::TimedOut;
    const ProbedEngine& probed = probe_order()[position];
    const std::string candidate = folder + "/" + std::string(probed.names[name_index]);
    if (candidate.size() > kMaxProbedPathBytes) return Candidate::Passed;
    std::error_code error;
    const fs::path resolved = fs::canonical(candidate, error);
    if (error || !executable_regular_file(resolved)) return Candidate::Passed;
    // This engine's program must mention "node" in its first 64 bytes. Another program of the same
    // name is passed over without a diagnostic.
    if (probed.engine == AgentEngine::DeepSeek) {
      bool ok = false;
      const std::string head = read_head(resolved, 64, ok);
      if (!ok || head.find("node") == std::string::npos) return Candidate::Passed;
    }
    const std::optional<std::string> launch_path = launch_path_for(folder);
    if (launch_path) {
      if (auto diagnostic = script_check(resolved, *launch_path, name_index)) {
        // The dereference relies on probe_current_platform having filled `script_diagnostics`
        // before the search.
        auto& diagnostics = *report.script_diagnostics;
        // The first reason is kept, as it belongs to the folder of highest priority. It stays in
        // the report even if a later folder gives a usable program.
        if (!diagnostics[position]) diagnostics[position] = diagnostic;
        return Candidate::Passed;
      }
    }
    std::optional<fs::path> shim;
    // symlink_status looks at the candidate itself, where canonical has already followed it.
    // ~/.local/bin/claude linked to versions/1.0.5 is a shim, because starting the resolved path
    // would lose the name; a `codex` linked to another `codex` is not.
    const fs::file_status own = fs::symlink_status(candidate, error);
    if (!error && fs::is_symlink(own) && fs::path(candidate).filename() != resolved.filename()) shim = candidate;
    auto executable = ResolvedAgentExecutable::create(probed.engine, resolved, launch_path, shim);
    if (!executable) return Candidate::Invalid;
    report.executables.push_back(std::move(*executable));
    return Candidate::Found;
  }

  // Names are the outer loop and folders the inner one, so a second name is tried only after the
  // first has failed in every folder. Stopping at the first find keeps one executable per engine,
  // in probe order.
  std::optional<NativeProbeError> search_engines() {
    for (std::size_t position = 0; position < kProbedEngineCount; ++position) {
      const ProbedEngine& probed = probe_order()[position];
      bool found = false;
      for (std::uint8_t index = 0; index < probed.names.size() && !found; ++index) {
        if (probed.names[index].empty()) continue;
        for (const std::string& folder : search) {
          const Candidate outcome = try_candidate(position, index, folder);
          if (outcome == Candidate::TimedOut) return NativeProbeError::TimedOut;
          if (outcome == Candidate::Invalid) return NativeProbeError::InvalidReport;
          if (outcome == Candidate::Found) {
            found = true;
            break;
          }
        }
      }
    }
    return std::nullopt;
  }
};

// "/" has no components and is refused. A ".." is refused too, because paths are compared here as
// text and it would not be resolved.
bool usable_home(const std::string& home) {
  if (home.empty() || home.size() > kMaxProbedPathBytes || !home.starts_with('/')) return false;
  const auto parts = components(home);
  return !parts.empty() && std::ranges::find(parts, std::string_view("..")) == parts.end();
}

}  // namespace

std::expected<std::vector<std::string>, NativeProbeError> bounded_path_directories(std::string_view value) {
  // An overlong value fails as a whole, while too many or unusable entries are merely left out.
  if (value.size() > kMaxPathValueBytes) return std::unexpected(NativeProbeError::Unavailable);
  std::vector<std::string> directories;
  for (std::string_view entry : split_path_value(value)) {
    if (directories.size() >= kMaxSearchDirectories) break;
    if (!entry.starts_with('/') || entry.size() > kMaxProbedPathBytes || listed(directories, entry)) continue;
    directories.emplace_back(entry);
  }
  return directories;
}

std::optional<std::string> join_bounded_path_directories(const std::vector<std::string>& directories) {
  if (directories.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& directory : directories) {
    // Such a folder would read back as two entries, so the whole join is given up instead of
    // altering the list.
    if (directory.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += directory;
  }
  if (joined.empty() || joined.size() > kMaxPathValueBytes) return std::nullopt;
  return joined;
}

void push_bounded_search_directory(std::vector<std::string>& directories, std::string_view path) {
  if (directories.size() >= kMaxSearchDirectories || path.empty() || path.size() > kMaxProbedPathBytes ||
      !path.starts_with('/') || listed(directories, path)) {
    return;
  }
  directories.emplace_back(path);
}

// Parts compare as numbers, so "v20.11.1" comes before "v20.9.0", and on a tie the longer one
// wins: "1.2.3" before "1.2". "v1.2" and "1.2" are equal, and a stable sort leaves them in the
// order read.
bool version_name_before(std::string_view a, std::string_view b) {
  const auto va = version_parts(a);
  const auto vb = version_parts(b);
  if (va && !vb) return true;
  if (!va && vb) return false;
  if (!va) return a < b;
  const std::size_t common = std::min(va->size(), vb->size());
  for (std::size_t i = 0; i < common; ++i) {
    if ((*va)[i] != (*vb)[i]) return (*va)[i] > (*vb)[i];
  }
  return va->size() > vb->size();
}

std::string_view trim_blank(std::string_view bytes) {
  while (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\t')) bytes.remove_prefix(1);
  while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\t')) bytes.remove_suffix(1);
  return bytes;
}

// An unset variable stays none, while one set to nothing becomes an empty string.
AgentProbeEnvironment AgentProbeEnvironment::of_process() {
  AgentProbeEnvironment environment;
  if (const char* path = std::getenv("PATH")) environment.path = path;
  if (const char* home = std::getenv("HOME")) environment.home = home;
  environment.mount_root = platform::appimage_mount_root(platform::EnvironmentFacts::of_process({}));
  return environment;
}

ProbeOutcome probe_current_platform(const AgentProbeEnvironment& environment) {
  const core::SystemClock system_clock;
  const core::Clock& clock = environment.clock != nullptr ? *environment.clock : system_clock;
  // The deadline starts before the folders are collected, so listing the version roots uses up
  // part of it.
  Walk walk{environment, clock, clock.now_monotonic() + environment.deadline, {}, {}, std::nullopt, {}};
  walk.report.script_diagnostics.emplace();

  std::optional<std::string> visible = environment.path;
  if (visible && environment.mount_root) {
    // Compared by components, so with the root /tmp/mnt the entry /tmp/mnt/usr/bin is inside and
    // /tmp/mnt2/bin is not. Without an entry inside, PATH is left as it is.
    const bool inside = std::ranges::any_of(split_path_value(*visible), [&](std::string_view entry) {
      const auto root = components(*environment.mount_root);
      const auto parts = components(entry);
      return entry.starts_with('/') && parts.size() >= root.size() &&
             std::equal(root.begin(), root.end(), parts.begin());
    });
    if (inside) visible = platform::host_value(*visible, *environment.mount_root);
  }
  if (visible) {
    auto directories = VZ_TRY(bounded_path_directories(*visible));
    walk.path_dirs = directories;
    walk.search = std::move(directories);
  }
  for (std::string_view folder : kFixedFolders) push_bounded_search_directory(walk.search, folder);
  if (environment.home && usable_home(*environment.home)) walk.add_home_folders(*environment.home);
  // Must follow the last added folder, or the agents' PATH would lack some. A value that is not
  // UTF-8 is left out here, because `create` refuses it and the first program found would then end
  // the walk.
  if (auto joined = join_bounded_path_directories(walk.search); joined && core::is_valid_utf8(*joined)) {
    walk.agent_path = std::move(joined);
  }
  if (auto failure = walk.search_engines()) return std::unexpected(*failure);
  return std::move(walk.report);
}

ProbeOutcome probe_current_platform() { return probe_current_platform(AgentProbeEnvironment::of_process()); }

}  // namespace vz::agents
