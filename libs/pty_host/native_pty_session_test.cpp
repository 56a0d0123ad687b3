/*
 * Runs real programs, mostly /bin/sh scripts, in pseudo-terminals and checks what comes back
 * through the session's output. Most tests start a session, take its output and collect items into
 * a Collected until a text or the end appears. Scripts hold still with `read line` and print a
 * marker such as `ready`, so a test acts only once the process has reached a known point. The
 * TerminalEnvironment tests start no process and check how the variable list is put together.
 */
#include "libs/pty_host/native_pty_session.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/pty_host/pty_test_support.hpp"
#include "libs/pty_host/terminal_environment.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using namespace std::chrono_literals;
using testing::Collected;
using testing::shell_launch;

class NativeSession : public testing::SessionFixture {};

// Turns the output of env into a map. Lines without `=` are dropped, and a name that appears twice
// keeps its last value.
std::map<std::string, std::string> parse_environment(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The terminal sends each newline as \r\n; without this, every value would end in \r and no
    // comparison would hold.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto equals = line.find('=');
    // Splits at the first `=`, so a value may contain more of them: `A=b=c` gives A the value
    // `b=c`.
    if (equals != std::string::npos) out[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return out;
}

TEST_F(NativeSession, OutputPrecedesTheExitStatus) {
  auto session = start(shell_launch("printf 'hello\\n'; exit 7"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));

  // The script prints a bare newline; the \r is added by the terminal.
  EXPECT_NE(got.text.find("hello\r\n"), std::string::npos);
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_EQ(*got.exit, (TerminalExitStatus{.code = 7, .signal = std::nullopt}));
  ASSERT_FALSE(got.items.empty());
  // The exit has to be the last item, after all text, so a reader that stops at it has lost no
  // output.
  EXPECT_TRUE(std::holds_alternative<TerminalOutputEvent::Exited>(got.items.back().payload));
  // Text and exit share one numbering that starts at 0 and has no gaps.
  for (std::size_t i = 0; i < got.items.size(); ++i) EXPECT_EQ(got.items[i].sequence, i);
  EXPECT_TRUE(session->process_exited());
}

TEST_F(NativeSession, ExitStatusTable) {
  struct Case {
    const char* script;
    TerminalExitStatus status;
  };
  // An ordinary exit keeps its code up to 255. A death by signal is reported as code 1 with the
  // signal's description, not as 128 plus its number the way shells do it.
  const Case cases[] = {
      {"exit 0", {.code = 0, .signal = std::nullopt}},
      {"exit 255", {.code = 255, .signal = std::nullopt}},
      {"kill -KILL $$", {.code = 1, .signal = "Killed"}},
      {"kill -SEGV $$", {.code = 1, .signal = "Segmentation fault"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto session = start(shell_launch(c.script));
    auto output = output_of(*session);
    Collected got;
    ASSERT_TRUE(read_to_end(*output, got));
    EXPECT_EQ(got.exit, c.status);
  }
}

TEST_F(NativeSession, ProcessWithoutOutputYieldsOnlyExited) {
  auto session = start(shell_launch("exit 3"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  // The exit is then the first item and takes number 0; no empty text item comes before it.
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(got.items[0].sequence, 0u);
  EXPECT_EQ(got.exit->code, 3);
}

TEST_F(NativeSession, ResizeReachesTheProcess) {
  auto session = start(shell_launch("stty size; read line; stty size; read line"));
  auto output = output_of(*session);
  Collected got;
  // stty prints rows first, so 24 80 is the launch size of 80 columns. Waiting for it makes sure
  // that the resize comes after the first stty has run.
  ASSERT_TRUE(read_until(*output, got, "24 80"));
  ASSERT_TRUE(run(session->resize(100, 40)));
  ASSERT_TRUE(run(session->write(core::to_bytes("go\n"))));
  // resize takes columns first: (100, 40) shows up as `40 100`. A swap of the two inside the
  // session would fail here.
  EXPECT_TRUE(read_until(*output, got, "40 100"));
  // Ends the second read, so the shell leaves by itself.
  ASSERT_TRUE(run(session->write(core::to_bytes("done\n"))));
  EXPECT_TRUE(read_to_end(*output, got));
}

TEST_F(NativeSession, ResizeChecksTheSize) {
  auto session = start(shell_launch("read line"));
  // Each pair breaks one bound: zero columns, zero rows, then 32768, one more than the largest
  // size, in either place. The call at the end shows that 32767 itself is accepted.
  const std::pair<std::uint16_t, std::uint16_t> invalid[] = {{0, 24}, {80, 0}, {32768, 24}, {80, 32768}};
  for (auto [columns, rows] : invalid) {
    EXPECT_EQ(run(session->resize(columns, rows)), std::unexpected(core::PlatformError::InvalidRequest))
        << columns << "x" << rows;
  }
  EXPECT_TRUE(run(session->resize(32767, 32767)));
}

TEST_F(NativeSession, EnvironmentOfAnInheritingLaunch) {
  ::setenv("NO_COLOR", "1", 1);
  ::setenv("APPDIR", "/bundle", 1);
  ::setenv("VZ_TEST_INHERITED", "kept", 1);
  auto launch = shell_launch("");
  // env is started directly instead of through a shell, which could add variables of its own to
  // the list.
  launch.executable = "/usr/bin/env";
  launch.arguments = {};
  // These cover a launch value that replaces a default (TERM), one that is dropped although the
  // launch asks for it (APPIMAGE), and a colour switch kept because the launch sets it.
  launch.environment = {{"TERM", "dumb"}, {"APPIMAGE", "/app.AppImage"}, {"FORCE_COLOR", "1"}};
  // The child has its environment by the time start returns, so this process can take its own test
  // variables back right after.
  auto session = start(launch);
  ::unsetenv("NO_COLOR");
  ::unsetenv("APPDIR");
  ::unsetenv("VZ_TEST_INHERITED");
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  auto environment = parse_environment(got.text);

  EXPECT_EQ(environment["TERM"], "dumb");  // the launch's own value wins
  EXPECT_EQ(environment["COLORTERM"], "truecolor");
  EXPECT_EQ(environment["TERM_PROGRAM"], "VelmoraZenth");
  EXPECT_EQ(environment["FORCE_COLOR"], "1");  // set by the launch itself
  EXPECT_EQ(environment["VZ_TEST_INHERITED"], "kept");
  // operator[] adds an empty value for a missing name, so this also fails when SHELL is not there
  // at all. Absence is tested with contains below for the same reason.
  EXPECT_FALSE(environment["SHELL"].empty());
  EXPECT_FALSE(environment.contains("NO_COLOR"));
  EXPECT_FALSE(environment.contains("APPIMAGE"));
  EXPECT_FALSE(environment.contains("APPDIR"));
}

TEST_F(NativeSession, ManagedLaunchStartsFromAnEmptyEnvironment) {
  auto launch = shell_launch("");
  launch.executable = "/usr/bin/env";
  launch.arguments = {};
  // The name in lower case must have its effect and keep its spelling on the way to the process.
  launch.environment = {{"codex_home", "/c"}, {"EXTRA", "x"}};
  auto session = start(launch);
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  const std::map<std::string, std::string> expected = {{"TERM", "xterm-256color"},
                                                       {"COLORTERM", "truecolor"},
                                                       {"TERM_PROGRAM", "VelmoraZenth"},
                                                       {"codex_home", "/c"},
                                                       {"EXTRA", "x"}};
  // The whole map is compared, so a single inherited variable, such as PATH, fails the test. SHELL
  // is not filled in for such a launch either.
  EXPECT_EQ(parse_environment(got.text), expected);
}

TEST_F(NativeSession, LinksKeepTheProgramPathAndResolveTheFolder) {
  vz::testing::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_symlink("/bin/sh", dir / "my-shell");
  std::filesystem::create_directory_symlink(dir / "real", dir / "here");
  TerminalLaunch launch{.executable = (dir / "my-shell").string(),
                        .arguments = {"-c", "echo \"zero=$0\"; /bin/pwd"},
                        .working_directory = (dir / "here").string(),
                        .environment = {},
                        .columns = 80,
                        .rows = 24};
  auto session = start(launch);
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  // With `sh -c` and no further arguments, $0 is the name the shell was started under, so it shows
  // the link and not the file behind it.
  EXPECT_NE(got.text.find("zero=" + (dir / "my-shell").string() + "\r\n"), std::string::npos) << got.text;
  // The expected path is made canonical as well, because the temporary folder may itself lie
  // behind a link.
  EXPECT_NE(got.text.find(std::filesystem::canonical(dir / "real").string() + "\r\n"), std::string::npos) << got.text;
}

TEST_F(NativeSession, StartFailures) {
  vz::testing::TempDir dir;
  auto plain = dir.write("plain-file", "#!/bin/sh\necho never\n");
  ::chmod(plain.c_str(), 0644);
  struct Case {
    const char* name;
    std::string executable;
    std::string working_directory;
    core::PlatformError error;
  };
  // The first five are refused by the checks made before a terminal is opened. The last is an
  // existing regular file, so it passes those checks and fails at exec, which gives the other
  // error. The bare name `sh` shows that there is no search along PATH.
  const Case cases[] = {
      {"missing program", (dir / "missing").string(), "/", core::PlatformError::InvalidRequest},
      {"program is a folder", dir.path().string(), "/", core::PlatformError::InvalidRequest},
      {"relative program", "sh", "/", core::PlatformError::InvalidRequest},
      {"missing folder", "/bin/sh", (dir / "missing").string(), core::PlatformError::InvalidRequest},
      {"folder is a file", "/bin/sh", plain.string(), core::PlatformError::InvalidRequest},
      {"program without execute permission", plain.string(), "/", core::PlatformError::OperationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launch = shell_launch("exit 0", c.working_directory);
    launch.executable = c.executable;
    auto session = run(backend.spawn(launch));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), c.error);
  }
}

TEST_F(NativeSession, WriteSizeLimits) {
  // Raw mode, so that the whole megabyte reaches the program unchanged.
  auto session = start(shell_launch("stty raw -echo; echo ready; head -c 1048576 | wc -c; read line"));
  auto output = output_of(*session);
  Collected got;
  // Printed after stty, so raw mode is on before the first byte is sent. In the default line mode
  // the terminal would echo the input and hold it back until a newline.
  ASSERT_TRUE(read_until(*output, got, "ready"));

  // An empty write succeeds without reaching the terminal.
  EXPECT_TRUE(run(session->write(core::Bytes{})));
  EXPECT_EQ(run(session->write(core::Bytes(kMaxTerminalWriteBytes + 1, 'a'))),
            std::unexpected(core::PlatformError::InvalidRequest));
  // The limit itself is allowed: one byte more was refused above. head passes on exactly 1048576
  // bytes and wc prints that count, so a lost byte would leave head waiting.
  EXPECT_TRUE(run(session->write(core::Bytes(kMaxTerminalWriteBytes, 'a'))));
  EXPECT_TRUE(read_until(*output, got, "1048576"));
}

// A write larger than the terminal takes at once is finished on the pool;
// the next, small enough to go at once, must still come after all of it.
TEST_F(NativeSession, AWriteFinishedOnThePoolStaysAheadOfTheNext) {
  auto session = start(shell_launch("stty raw -echo; echo ready; head -c 300001 | tail -c 1; read line"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_until(*output, got, "ready"));
  // Echo is off, so these bytes do not come back and cannot be mistaken for the script's answer.
  EXPECT_TRUE(run(session->write(core::Bytes(300'000, 'a'))));
  EXPECT_TRUE(run(session->write(core::to_bytes("Z"))));
  // tail prints only byte 300001. With the order kept that is the Z after 300000 times `a`; had
  // the Z gone ahead, the last byte would be an `a`.
  EXPECT_TRUE(read_until(*output, got, "Z"));
}

TEST_F(NativeSession, WritesAfterTheExitAreUnavailable) {
  auto session = start(shell_launch("exit 0"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  // Either the stop state refuses the write, or it breaks and finds the exit already recorded;
  // both give Unavailable.
  EXPECT_EQ(run(session->write(core::to_bytes("x"))), std::unexpected(core::PlatformError::Unavailable));
  // The exit is recorded, so terminating succeeds at once.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(session->terminate_process_tree()));
  // Far below the 3750 ms that terminate_process_tree may wait for an exit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
}

TEST_F(NativeSession, OutputIsHandedOutOnce) {
  auto session = start(shell_launch("exit 0"));
  auto first = run(session->take_output());
  ASSERT_TRUE(first.has_value());
  // The first receiver is still alive here, so it is the handing out that counts, not whether
  // someone still reads.
  auto second = run(session->take_output());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), core::PlatformError::InvalidRequest);
}

TEST_F(NativeSession, TerminateEndsAShellAndRefusesInput) {
  auto session = start(shell_launch("echo ready; read line"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_until(*output, got, "ready"));
  EXPECT_FALSE(session->process_exited());
  EXPECT_TRUE(run(session->terminate_process_tree()));
  // Needs no waiting, because terminate_process_tree returns success only after the exit is
  // recorded.
  EXPECT_TRUE(session->process_exited());
  EXPECT_EQ(run(session->write(core::to_bytes("x\n"))), std::unexpected(core::PlatformError::Unavailable));
  // The output taken earlier stays readable after the end and still delivers the exit.
  ASSERT_TRUE(read_to_end(*output, got));
  // Terminated is the text for SIGTERM: the shell went on the first kind of sweep, and SIGKILL was
  // not needed.
  EXPECT_EQ(got.exit, (TerminalExitStatus{.code = 1, .signal = "Terminated"}));
}

TEST_F(NativeSession, ReleasingTheSessionKillsItsTree) {
  auto session = start(shell_launch("sleep 30 & echo \"job=$! leader=$$\"; wait"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_until(*output, got, "leader="));
  int job = 0;
  int leader = 0;
  // The script prints both process ids on one line: $! is the background sleep and $$ the shell
  // that leads the session.
  ASSERT_EQ(std::sscanf(got.text.c_str() + got.text.find("job="), "job=%d leader=%d", &job, &leader), 2);
  ASSERT_TRUE(testing::process_alive(job));

  // The receiver goes first, so the session is released while nobody reads its output.
  output.reset();
  session.reset();
  // The sleep lasts 30 s, so within one second it can only be gone because it was killed. Checking
  // the job as well as the leader shows that the whole tree goes.
  EXPECT_TRUE(
      testing::eventually([&] { return !testing::process_alive(leader) && !testing::process_alive(job); }, 1000ms));
}

TEST(TerminalEnvironment, BuildOrder) {
  // DUP is there twice to show that one entry remains, in the place of the first and with the
  // overlay's value. TERM keeps its place too, but its inherited vt100 gives way to the default.
  const EnvironmentList inherited = {{"PATH", "/bin"}, {"NO_COLOR", "1"}, {"APPIMAGE", "/a"}, {"DUP", "one"},
                                     {"DUP", "two"},   {"GONE", "x"},     {"HIDDEN", "h"},    {"TERM", "vt100"}};
  // A null value in the overlay takes a variable out, as with GONE. Naming TERM_PROGRAM as removed
  // also holds back the default for it, which is why the first and third results lack it.
  const InheritedEnvironment overlay{.overlay = {{"GONE", std::nullopt}, {"ADDED", "a"}, {"DUP", "three"}},
                                     .removed = {"HIDDEN", "TERM_PROGRAM"}};
  // A fixed answer keeps the expected lists independent of the machine's login shell.
  auto shell = [] { return std::string("/bin/zsh"); };

  struct Case {
    const char* name;
    std::vector<EnvironmentEntry> launch;
    EnvironmentList expected;
  };
  // The lists are compared in order. Removal applies to the inherited base and the defaults but
  // not to the launch's own variables: TERM_PROGRAM comes back in the second case and HIDDEN in
  // the third. APPDIR is dropped even when the launch sets it.
  const Case cases[] = {
      {"inherited base with overlay and removals",
       {},
       {{"PATH", "/bin"},
        {"DUP", "three"},
        {"TERM", "xterm-256color"},
        {"SHELL", "/bin/zsh"},
        {"ADDED", "a"},
        {"COLORTERM", "truecolor"}}},
      {"launch variables come last and may bring colour switches back",
       {{"NO_COLOR", "yes"}, {"TERM_PROGRAM", "mine"}, {"APPDIR", "/d"}},
       {{"PATH", "/bin"},
        {"DUP", "three"},
        {"TERM", "xterm-256color"},
        {"SHELL", "/bin/zsh"},
        {"ADDED", "a"},
        {"COLORTERM", "truecolor"},
        {"NO_COLOR", "yes"},
        {"TERM_PROGRAM", "mine"}}},
      {"isolated launch ignores the base and the overlay's pairs",
       {{"VELMORA_SSH_ASKPASS", "1"}, {"HIDDEN", "own"}},
       {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"VELMORA_SSH_ASKPASS", "1"}, {"HIDDEN", "own"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_terminal_environment(c.launch, inherited, overlay, shell), c.expected);
  }
}

TEST(TerminalEnvironment, ShellIsAskedForOnlyWhenMissing) {
  int asked = 0;
  // Counts its calls, so the test sees whether the login shell was looked up and not only what
  // came out.
  auto shell = [&] {
    ++asked;
    return std::string("/bin/sh");
  };
  build_terminal_environment({}, {{"SHELL", "/bin/bash"}}, {}, shell);
  EXPECT_EQ(asked, 0);
  // There is no SHELL in the base here, yet nothing is asked: a launch that starts from an empty
  // environment goes without it.
  build_terminal_environment({{"CLAUDE_CONFIG_DIR", "/c"}}, {}, {}, shell);
  EXPECT_EQ(asked, 0);
  auto built = build_terminal_environment({}, {}, {}, shell);
  EXPECT_EQ(asked, 1);
  // With nothing inherited, SHELL is the first entry, ahead of the defaults such as TERM.
  EXPECT_EQ(built.front(), (EnvironmentEntry{"SHELL", "/bin/sh"}));
}

TEST_F(NativeSession, TheContextsCorrectionsReachTheProcess) {
  ::setenv("GDK_BACKEND", "x11", 1);
  // The context keeps only a pointer to this, so it is declared before the backend and outlives
  // it.
  const InheritedEnvironment corrections{.overlay = {{"VZ_TEST_OVERLAY", "set"}}, .removed = {"GDK_BACKEND"}};
  // A second backend beside the fixture's, on the same reaper and pool, differing only in the
  // corrections.
  NativePtyBackend corrected{NativePtyContext{reaper.handle(), runtime.blocking(), &corrections}};
  auto launch = shell_launch("");
  launch.executable = "/usr/bin/env";
  launch.arguments = {};
  auto session = run(corrected.spawn(launch));
  ::unsetenv("GDK_BACKEND");
  ASSERT_TRUE(session.has_value());
  auto output = output_of(**session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  auto environment = parse_environment(got.text);
  EXPECT_EQ(environment["VZ_TEST_OVERLAY"], "set");
  EXPECT_FALSE(environment.contains("GDK_BACKEND")) << "the program's own toolkit setting stays with it";
}

}  // namespace
}  // namespace vz::pty
