/*
 * Checks the path helpers on plain values and the whole walk on real files, scripts and links in a
 * temporary folder. The AgentWalk fixture gives the probe a home and a PATH of its own, and a test
 * builds its tree first, then calls walk() and inspects the report. The fixed system folders are
 * still searched, so programs installed on the machine can influence the results. The last tests
 * check the rules of ResolvedAgentExecutable and the wording of the absence messages.
 */
#include "agents/discovery/agent_probe.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using domain::AgentEngine;

template <typename T>
NativeProbeError failure_of(const std::expected<T, NativeProbeError>& result) {
  // Calling error() on a result that holds a value is undefined, so that case is recorded as a
  // test failure and answered with a filler.
  if (result) {
    ADD_FAILURE() << "expected a failure";
    return NativeProbeError::InvalidReport;
  }
  return result.error();
}

TEST(AgentProbePaths, PathValuesAreBoundedAndDeduplicatedByComponents) {
  // The empty and the relative entry are dropped, and "/usr//bin/" repeats "/usr/bin" by
  // components; the first spelling stays.
  EXPECT_EQ(bounded_path_directories("/usr/bin::relative/bin:/usr//bin/:/opt/tools").value(),
            (std::vector<std::string>{"/usr/bin", "/opt/tools"}));
  // Exactly 32,768 bytes. The value is accepted although its single entry is over 4,096 bytes and
  // is dropped, so the list is empty but there is no error.
  std::string longest = "/" + std::string(kMaxPathValueBytes - 1, 'a');
  EXPECT_TRUE(bounded_path_directories(longest).has_value());
  EXPECT_EQ(failure_of(bounded_path_directories(longest + "b")), NativeProbeError::Unavailable);

  std::vector<std::string> list;
  // The last 44 of the 300 folders are dropped without an error.
  for (int i = 0; i < 300; ++i) push_bounded_search_directory(list, "/f/" + std::to_string(i));
  EXPECT_EQ(list.size(), kMaxSearchDirectories);
  std::vector<std::string> small = {"/usr/bin"};
  push_bounded_search_directory(small, "/usr/./bin/");
  push_bounded_search_directory(small, "relative");
  // 4,097 bytes with the slash, one over the limit for a path.
  push_bounded_search_directory(small, "/" + std::string(4096, 'x'));
  EXPECT_EQ(small, std::vector<std::string>{"/usr/bin"});
  EXPECT_EQ(join_bounded_path_directories({"/a", "/b"}), "/a:/b");
  EXPECT_EQ(join_bounded_path_directories({}), std::nullopt);
  EXPECT_EQ(join_bounded_path_directories({"/a:b"}), std::nullopt);
  EXPECT_EQ(trim_blank(" \t node \t"), "node");
}

TEST(AgentProbePaths, VersionFoldersComeNewestFirst) {
  // "20.x" looks like a version but its second part is no number, so it sorts among the plain
  // names, where '2' comes before 'd' and 's'.
  std::vector<std::string> names = {"v18.19.0", "v20.11.1", "system", "v20.9.0", "default", "1.2", "1.2.3", "20.x"};
  std::ranges::stable_sort(names, version_name_before);
  EXPECT_EQ(names,
            (std::vector<std::string>{"v20.11.1", "v20.9.0", "v18.19.0", "1.2.3", "1.2", "20.x", "default", "system"}));
}

// A home folder and a PATH of the test's own, searched like the user's.
class AgentWalk : public ::testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  fs::path bin() const { return dir_ / "bin"; }

  // `path` must lie under `dir_`, because the file is written by its relative path. The execute
  // bits are needed for the walk to consider the file at all, and the default script names an
  // interpreter that is expected on the machine.
  fs::path program(const fs::path& path, std::string_view text = "#!/bin/sh\nexit 0\n") {
    fs::create_directories(path.parent_path());
    const fs::path written = dir_.write(fs::relative(path, dir_.path()).string(), text);
    fs::permissions(written, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return written;
  }

  // Without an argument PATH is bin(), not unset. `home` and `bin` are created here, so a test
  // need not make them; nothing is read from the environment of the test process.
  ProbeOutcome walk(std::optional<std::string> path = std::nullopt) {
    AgentProbeEnvironment environment;
    environment.path = path ? path : std::optional<std::string>(bin().string());
    environment.home = home().string();
    environment.mount_root = mount_root_;
    environment.clock = clock_;
    fs::create_directories(home());
    fs::create_directories(bin());
    return probe_current_platform(environment);
  }

  vz::testing::TempDir dir_;
  // A test sets this and `clock_` before it calls walk(). The clock is only borrowed and must live
  // until the walk returns.
  std::optional<std::string> mount_root_;
  const core::Clock* clock_ = nullptr;
};

TEST_F(AgentWalk, ProgramsAreFoundOnPathInTheHomeAndInVersionFolders) {
  program(bin() / "codex");
  program(home() / ".local/bin/claude");
  // Two versions hold the same program; the check on Gemini below shows that v20.11.1 wins.
  program(home() / ".nvm/versions/node/v18.19.0/bin/gemini");
  program(home() / ".nvm/versions/node/v20.11.1/bin/gemini");
  program(home() / ".local/share/fnm/node-versions/v22.1.0/installation/bin/opencode");
  program(home() / ".local/share/mise/installs/node/21.0.0/bin/amp");
  const auto report = walk().value();

  // The engines come in probe order, whatever folder each was found in.
  EXPECT_EQ(report.engines(), (std::vector<AgentEngine>{AgentEngine::ClaudeCode, AgentEngine::Codex,
                                                        AgentEngine::Gemini, AgentEngine::OpenCode, AgentEngine::Amp}));
  const auto* codex = report.find(AgentEngine::Codex);
  const auto* claude = report.find(AgentEngine::ClaudeCode);
  ASSERT_NE(codex, nullptr);
  ASSERT_NE(claude, nullptr);
  // Found on PATH: the agent PATH as it is. Found elsewhere: its folder first.
  const std::string agent_path = *codex->launch_path();
  EXPECT_TRUE(agent_path.starts_with(bin().string() +
                                     ":/usr/local/bin:/usr/bin:/bin:/snap/bin:" + (home() / ".local/bin").string()))
      << agent_path;
  // The home's .local/bin moves from the middle of the list to the front. The expected text is
  // rebuilt as that folder, bin, the four fixed folders and .cargo/bin, and then whatever follows
  // .cargo/bin in the agent PATH; the + 1 counts the ':' that the search text starts with.
  EXPECT_EQ(*claude->launch_path(), (home() / ".local/bin").string() + ":" + bin().string() +
                                        ":/usr/local/bin:/usr/bin:/bin:/snap/bin:" + (home() / ".cargo/bin").string() +
                                        agent_path.substr(agent_path.find(":" + (home() / ".cargo/bin").string()) +
                                                          (home() / ".cargo/bin").string().size() + 1));
  EXPECT_EQ(report.find(AgentEngine::Gemini)->canonical_path(), home() / ".nvm/versions/node/v20.11.1/bin/gemini");
  EXPECT_EQ(report.find(AgentEngine::Cursor), nullptr);
}

TEST_F(AgentWalk, VersionManagerLinksUnderAnotherNameAreShims) {
  // The file is named after its version, so the link `claude` differs from it in name and becomes
  // the shim. `codex` below is linked to a file of the same name and gets none.
  const fs::path real = program(home() / ".local/share/claude/versions/1.0.5");
  fs::create_directories(home() / ".local/bin");
  fs::create_symlink(real, home() / ".local/bin/claude");
  const fs::path codex = program(dir_ / "opt/codex/codex");
  fs::create_directories(bin());
  fs::create_symlink(codex, bin() / "codex");
  const auto report = walk().value();
  EXPECT_EQ(report.find(AgentEngine::ClaudeCode)->shim(), home() / ".local/bin/claude");
  EXPECT_EQ(report.find(AgentEngine::ClaudeCode)->canonical_path(), real);
  EXPECT_EQ(report.find(AgentEngine::Codex)->shim(), std::nullopt);
  EXPECT_EQ(report.find(AgentEngine::Codex)->canonical_path(), codex);
}

TEST_F(AgentWalk, ScriptsWhoseInterpreterIsGoneArePassedOverWithTheReason) {
  // The expected reasons hold only while no folder of the launch PATH has a `deno`. With `-S`, as
  // in the next script, the same program must be found behind the option.
  program(bin() / "claude", "#!/usr/bin/env deno\nconsole.log(1)\n");
  program(bin() / "codex", "#!/usr/bin/env -S deno --allow-all\n");
  program(bin() / "gemini", "#!/usr/bin/env -i deno\n");  // -i: nothing to check
  // The interpreter is named directly and does not exist. Its file name still tells the runtime,
  // Python 3 here, while "strange" in the next script tells none.
  program(bin() / "opencode", "#!" + (dir_ / "gone/python3").string() + "\n");
  program(bin() / "copilot", "#!" + (dir_ / "gone/strange").string() + "\n");
  program(bin() / "amp", "#!/usr/bin/env " + std::string(300, 'x') + "\n");  // no line end in 256 bytes
  program(bin() / "aider", "#!/usr/bin/env python3\n");
  program(bin() / "kimi", "#!/usr/bin/env sh\n");
  const auto report = walk().value();

  // Gemini and Amp are found although their interpreters were not checked, since a first line that
  // can't be judged counts as usable. Kimi needs only `sh`, and Aider depends on a python3 in the
  // fixed folders.
  EXPECT_EQ(report.engines(),
            (std::vector<AgentEngine>{AgentEngine::Gemini, AgentEngine::Kimi, AgentEngine::Amp, AgentEngine::Aider}))
      << "python3 may be missing here";
  // The slots follow the probe order: 0 is Claude Code, 1 Codex, 4 GitHub Copilot and 6 OpenCode.
  const auto& slots = *report.script_diagnostics;
  EXPECT_EQ(slots[0], (EngineScriptDiagnostic{ScriptDiagnosticKind::RuntimeNotOnPath, ScriptRuntime::Deno, 0}));
  EXPECT_EQ(slots[1], (EngineScriptDiagnostic{ScriptDiagnosticKind::RuntimeNotOnPath, ScriptRuntime::Deno, 0}));
  EXPECT_EQ(slots[6], (EngineScriptDiagnostic{ScriptDiagnosticKind::InterpreterMissing, ScriptRuntime::Python3, 0}));
  EXPECT_EQ(slots[4], (EngineScriptDiagnostic{ScriptDiagnosticKind::InterpreterMissing, std::nullopt, 0}));
  EXPECT_EQ(report.absence_diagnostic(AgentEngine::ClaudeCode),
            "`claude` is installed, but it runs on Deno, and `deno` was not found on the PATH Velmora gives agents: "
            "the PATH Velmora started with, plus ~/.local/bin, ~/.local/share/mise/shims, ~/.asdf/shims, and the other "
            "standard install folders. If mise manages Deno, run `mise use -g deno` so a global version and its shim "
            "exist; otherwise install Deno with your package manager. Then select Check again.");
  EXPECT_TRUE(
      report.absence_diagnostic(AgentEngine::OpenCode)
          ->starts_with("`opencode` is installed, but the Python interpreter it was installed with no longer exists"));
}

TEST_F(AgentWalk, TheDeepSeekHarnessMustBeANodeScript) {
  program(bin() / "dsh", "#!/bin/sh\necho not it\n");
  // find() points into the temporary report, which lives until the end of this statement; the
  // pointer must not be kept.
  EXPECT_EQ(walk()->find(AgentEngine::DeepSeek), nullptr);
  // Overwrites the first script. Finding it also takes a `node` in one of the searched folders, or
  // the interpreter check would pass it over.
  program(bin() / "dsh", "#!/usr/bin/env node\nrequire('x')\n");
  EXPECT_NE(walk()->find(AgentEngine::DeepSeek), nullptr);
}

TEST_F(AgentWalk, TheSearchIsBoundedTo256Folders) {
  program(home() / ".local/bin/claude");
  std::string path;
  // The folders need not exist to take up a place. With 256 of them no place is left for
  // .local/bin, where the program is.
  for (int i = 0; i < 256; ++i) path += (i ? ":" : "") + (dir_ / ("empty" + std::to_string(i))).string();
  EXPECT_EQ(walk(path)->find(AgentEngine::ClaudeCode), nullptr);
  // 251 from PATH, the 4 fixed folders, then the first home folder.
  for (int i = 0; i < 5; ++i) path = path.substr(0, path.rfind(':'));
  EXPECT_NE(walk(path)->find(AgentEngine::ClaudeCode), nullptr);
  // One folder is swapped for another, so the count is still 251 and .local/bin still gets the
  // 256th place.
  path = path.substr(0, path.rfind(':'));
  path += ":" + (dir_ / "more").string();
  EXPECT_NE(walk(path)->find(AgentEngine::ClaudeCode), nullptr);
}

TEST_F(AgentWalk, AHomeAtTheRootOrWithDotDotIsNotSearched) {
  program(home() / ".local/bin/claude");
  AgentProbeEnvironment environment;
  environment.path = bin().string();
  // "x/.." would lead back to the home that holds the program, but it is refused by its text
  // alone. The probe is called directly because walk() would set its own home.
  for (std::string bad : {std::string("/"), (home() / "x/..").string(), std::string("relative/home")}) {
    environment.home = bad;
    EXPECT_EQ(probe_current_platform(environment)->find(AgentEngine::ClaudeCode), nullptr) << bad;
  }
}

TEST_F(AgentWalk, TheAppImagesOwnFoldersAreLeftOutOfPath) {
  program(dir_ / "mnt/usr/bin/claude");
  program(bin() / "codex");
  mount_root_ = (dir_ / "mnt").string();
  const auto report = walk((dir_ / "mnt/usr/bin").string() + ":" + bin().string()).value();
  EXPECT_EQ(report.find(AgentEngine::ClaudeCode), nullptr);
  // The launch PATH begins with bin, so the mounted folder is gone from what agents receive as
  // well as from the search.
  EXPECT_TRUE(report.find(AgentEngine::Codex)->launch_path()->starts_with(bin().string() + ":/usr/local/bin"));
}

// Each reading of the clock moves it a second on.
class HastyClock final : public core::Clock {
 public:
  std::int64_t now_unix_ms() const override { return 0; }
  // Counts up inside a const method, which is why `ticks_` is mutable.
  core::SteadyTime now_monotonic() const override { return core::SteadyTime(std::chrono::seconds(++ticks_)); }
  boost::asio::awaitable<void> sleep_until(core::SteadyTime) const override { co_return; }

 private:
  mutable std::atomic<int> ticks_ = 0;
};

TEST_F(AgentWalk, AWalkPastItsFourSecondsTimesOut) {
  HastyClock clock;
  clock_ = &clock;
  // The first reading is second 1, so the deadline is second 5. Candidates read 2, 3 and 4, and
  // the fourth reads 5 and times out.
  EXPECT_EQ(failure_of(walk()), NativeProbeError::TimedOut);
  // The length of PATH is checked before any candidate, so this error comes first even with the
  // hasty clock.
  EXPECT_EQ(failure_of(walk(std::string(kMaxPathValueBytes + 1, '/'))), NativeProbeError::Unavailable);
}

TEST(AgentExecutable, TheConstructorChecksItsRules) {
  vz::testing::TempDir dir;
  // Written without an execute bit: `create` accepts such a file, and only the check of a cached
  // executable asks for the bit.
  const fs::path file = dir.write("claude", "#!/bin/sh\n");
  const fs::path other = dir.write("other", "#!/bin/sh\n");
  fs::create_symlink(file, dir / "shim");
  fs::create_symlink(other, dir / "wrong");
  EXPECT_TRUE(ResolvedAgentExecutable::create(AgentEngine::ClaudeCode, file, "/usr/bin", dir / "shim"));
  // The link exists but leads to another file than the canonical path.
  EXPECT_FALSE(ResolvedAgentExecutable::create(AgentEngine::ClaudeCode, file, std::nullopt, dir / "wrong"));
  EXPECT_FALSE(ResolvedAgentExecutable::create(AgentEngine::ClaudeCode, file, std::string(32'769, 'a'), std::nullopt));
  EXPECT_TRUE(ResolvedAgentExecutable::create(AgentEngine::ClaudeCode, file, std::string(32'768, 'a'), std::nullopt));
  EXPECT_FALSE(ResolvedAgentExecutable::create(AgentEngine::Terminal, file, std::nullopt, std::nullopt));
  EXPECT_FALSE(ResolvedAgentExecutable::create(AgentEngine::ClaudeCode, dir.path(), std::nullopt, std::nullopt));
  EXPECT_FALSE(ResolvedAgentExecutable::create(AgentEngine::ClaudeCode, "relative", std::nullopt, std::nullopt));

  auto executable = ResolvedAgentExecutable::create(AgentEngine::ClaudeCode, file, std::nullopt, dir / "shim").value();
  EXPECT_FALSE(cached_executable_is_current(executable));  // no execute bit
  fs::permissions(file, fs::perms::owner_all);
  EXPECT_TRUE(cached_executable_is_current(executable));
  // The link remains but now leads nowhere, so it no longer resolves.
  fs::remove(file);
  EXPECT_FALSE(cached_executable_is_current(executable));
}

TEST(AgentExecutable, AbsenceMessagesNameEveryProgram) {
  NativeAgentDiscoveryReport report;
  EXPECT_EQ(report.absence_diagnostic(AgentEngine::Terminal), std::nullopt);
  EXPECT_TRUE(report.absence_diagnostic(AgentEngine::GitHubCopilot)
                  ->starts_with("`copilot` or `github-copilot` was not found on the PATH Velmora started with"));
  ScriptDiagnostics slots;
  // Index 1 selects the second name, so the message must speak of `github-copilot` and not of
  // `copilot`.
  slots[4] = EngineScriptDiagnostic{ScriptDiagnosticKind::RuntimeNotOnPath, ScriptRuntime::Python3, 1};
  report.script_diagnostics = slots;
  const std::string copilot = *report.absence_diagnostic(AgentEngine::GitHubCopilot);
  EXPECT_TRUE(copilot.starts_with("`github-copilot` is installed, but it runs on Python, and `python3` was not found"))
      << copilot;
  // The tool is called `python` in the mise command, although the missing program is `python3`.
  EXPECT_NE(copilot.find("run `mise use -g python`"), std::string::npos);
}

}  // namespace
}  // namespace vz::agents
