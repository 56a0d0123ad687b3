// Shell integration end to end: real zsh and bash in real pseudo-terminals,
// started by the terminal manager with the integration's launch overrides,
// their marks driving the suggestions and the command history.

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"
#include "persistence/history/command_history_service.hpp"
#include "terminals/assist/terminal_assist_runtime.hpp"
#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

using testing::workspace_owner;

// Repeats a fixed run of eight characters up to length n, so every run of the tests gets the same
// text: alnum(10) is "aB3x9Qz7aB".
std::string alnum(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back("aB3x9Qz7"[i % 8]);
  return s;
}

// Drives one real shell per test, whose path is the test parameter. SetUp leaves the shell at its
// prompt in `project`; a test then types keys and waits with `reads_until`, which is where the
// terminal is read and where `output`, `last_assist` and `last_json` move forward. Typing alone
// changes none of them.
class ShellIntegration : public testing::ManagerFixture, public ::testing::WithParamInterface<std::string_view> {
 protected:
  vz::testing::TempDir home;
  vz::testing::TempDir data;
  // Members are initialised in declaration order: the history opens under `home`, and the assist
  // below takes both the history and `data`, so neither may move above what it uses.
  persistence::HistoryService history = persistence::HistoryService::open(home.path(), runtime.blocking(), clock);
  std::shared_ptr<TerminalAssistRuntime> assist = TerminalAssistRuntime::create(history, data.path());
  domain::TerminalOwner owner = workspace_owner();
  std::filesystem::path project = home.path() / "project";
  core::Uuid session;
  std::shared_ptr<ManagedTerminal> terminal;

  void SetUp() override {
    if (!std::filesystem::exists(GetParam())) GTEST_SKIP() << GetParam() << " is not installed";
    // The first test expects its commands to be stored with a project root, so the folder is given
    // a .git entry.
    std::filesystem::create_directories(project / ".git");
    // The user's own bash start-up file chains a DEBUG trap of its own.
    home.write(".bashrc", "trap 'echo trap >> \"$HOME/trap.log\"' DEBUG\n");
    // Set before the shell is spawned, because the terminal admitted below must already have its
    // assist session.
    manager.set_terminal_assist(assist);
    pty::TerminalLaunch launch{.executable = std::string(GetParam()),
                               .arguments = {},
                               .working_directory = project.string(),
                               .environment = {{"HOME", home.path().string()}, {"PS1", "$ "}},
                               .columns = 100,
                               .rows = 30};
    auto spawned = run(manager.spawn_shell(std::move(launch), owner, core::Uuid::v4()));
    ASSERT_TRUE(spawned.has_value());
    auto admitted = run(manager.admit_spawned(spawned->session, owner, TerminalSize{100, 30}));
    ASSERT_TRUE(admitted.has_value());
    session = admitted->session_id;
    terminal = manager.admitted(session);
    ASSERT_TRUE(terminal && terminal->assist);
    // The script reports a prompt when it loads and the shell again before
    // its first real prompt; a line typed between the two would be lost.
    ASSERT_TRUE(reads_until([&] { return marks_seen("\x1b]133;A;", 0) >= 2 && at_prompt(); })) << output;
  }

  void TearDown() override {
    // SetUp may have skipped or failed before `terminal` was set; then there is no session to end.
    if (terminal) (void)run(manager.terminate(owner, session));
  }

  // Reads the terminal (each read waits for output up to a second) until
  // `done` holds; the shell's own output paces the test.
  template <typename Done>
  bool reads_until(Done done, int max_reads = 30) {
    // The condition is tested before each read, so one that already holds costs no wait, and once
    // more after the last read or the shell's exit. A failed read gives false at once. With the
    // default of 30 reads, a silent shell is given up after about 30 seconds.
    for (int i = 0; i < max_reads; ++i) {
      if (done()) return true;
      auto reply = run(manager.read_reply(owner, session));
      if (!reply) return false;
      // Overwritten by each reply, even with nothing, so a dropped suggestion shows up here as an
      // empty value.
      last_assist = reply->assist;
      last_json = to_json(*reply);
      if (reply->answer.kind == OutputAnswer::Kind::Output) {
        output.append(reply->answer.bytes.begin(), reply->answer.bytes.end());
      }
      if (reply->answer.kind == OutputAnswer::Kind::Exited) return done();
    }
    return done();
  }

  // Holds only while the shell sits in `project` itself. After a `cd` elsewhere it stays false,
  // and so `run_command`, which waits for it, would time out.
  bool at_prompt() {
    return terminal->assist->with_session(
        [&](SessionAssist& s) { return s.fsm().state() == AssistState::AtPrompt && s.cwd() == project.string(); });
  }

  void type(std::string_view keys) {
    auto written = run(manager.write(owner, session, core::Bytes(keys.begin(), keys.end())));
    ASSERT_TRUE(written.has_value());
  }

  // Gives the single integer the query selects, or -1 when it cannot be prepared or yields no
  // value. No count or exit status expected in these tests is -1, so a broken query fails the
  // comparison.
  std::int64_t count(std::string sql) {
    return history.with_state([&](persistence::HistoryState& state) {
      auto statement = state.connection->prepare(sql);
      return statement ? statement->single_int64().value_or(-1) : -1;
    });
  }

  // Runs a command line and waits for its finish and the next prompt.
  void run_command(std::string_view line) {
    // Taken before typing, so marks left by earlier commands cannot satisfy the wait.
    const std::size_t from = output.size();
    type(std::string(line) + "\r");
    ASSERT_TRUE(reads_until([&] {
      // The prompt mark is searched from the finish mark onwards: a prompt drawn before the
      // command ended does not count. The state check comes on top, since the marks in the raw
      // output alone do not show that the assist session has reached the prompt.
      const std::size_t finished = output.find("\x1b]133;D;", from);
      return finished != std::string::npos && output.find("\x1b]133;A;", finished) != std::string::npos && at_prompt();
    })) << describe();
  }
  std::string describe() {
    return terminal->assist->with_session([&](SessionAssist& s) {
      return "state " + std::to_string(static_cast<int>(s.fsm().state())) + " cwd " + s.cwd().value_or("-") +
             " buffer [" + s.fsm().buffer() + "] output: " + output;
    });
  }
  std::size_t marks_seen(std::string_view mark, std::size_t from) const {
    std::size_t count = 0;
    for (std::size_t at = output.find(mark, from); at != std::string::npos; at = output.find(mark, at + 1)) ++count;
    return count;
  }

  // Everything read since the shell started. It is only appended to, so an offset taken with
  // size() stays valid as a starting point for later searches.
  std::string output;
  std::optional<GhostView> last_assist;
  core::Json last_json;
};

TEST_P(ShellIntegration, ACommandIsRecordedWithItsFolderAndExitStatusAndSuggestedByPrefix) {
  // The marks carry this launch's token, and the token never reaches the
  // commands the shell runs.
  EXPECT_EQ(output.find("\x1b]133;A;\x1b\\"), std::string::npos);
  EXPECT_NE(output.find("\x1b]9;9;"), std::string::npos);
  run_command("printenv VZEN_ASSIST_TOKEN || echo no-token-here");
  EXPECT_NE(output.find("no-token-here"), std::string::npos);

  run_command("echo one; echo two");
  run_command("false");
  // Three lines have been run by now: the printenv one, the two echoes and `false`. A row counts
  // here only once its exit status is filled in, so the queries below do not race with the last
  // one.
  ASSERT_TRUE(reads_until([&] { return count("SELECT COUNT(*) FROM commands WHERE exit_code IS NOT NULL") == 3; }));
  EXPECT_EQ(count("SELECT exit_code FROM commands WHERE command = 'echo one; echo two'"), 0);
  EXPECT_EQ(count("SELECT exit_code FROM commands WHERE command = 'false'"), 1);
  // The stored folder is compared with the canonical path, which differs from `project` if the
  // temporary folder is reached through a symbolic link.
  EXPECT_EQ(count("SELECT COUNT(*) FROM commands WHERE cwd = '" + std::filesystem::canonical(project).string() +
                  "' AND cwd_project_root IS NOT NULL AND session_id = '" + session.to_string() + "'"),
            3);

  // Typing the beginning of the successful command shows the rest.
  type("echo o");
  ASSERT_TRUE(reads_until([&] { return last_assist.has_value(); })) << output;
  // The stored line "echo one; echo two" less the typed "echo o" leaves "ne; echo two". Typing
  // "ne" next shortens the rest to "; echo two".
  EXPECT_EQ(*last_assist, (GhostView{.tail = "ne; echo two", .source = GhostSource::Cwd}));
  EXPECT_EQ(last_json["assist"].dump(), R"({"tail":"ne; echo two","source":"cwd"})");
  // Typing on along it keeps it; Ctrl-C drops it.
  type("ne");
  ASSERT_TRUE(reads_until([&] { return last_assist && last_assist->tail == "; echo two"; }));
  type("\x03");
  ASSERT_TRUE(reads_until([&] { return !last_assist && at_prompt(); }));
}

TEST_P(ShellIntegration, ACommandCarryingASecretIsNeverStored) {
  // Five lines that each carry a secret in another form: a key as an argument, a token in an
  // exported variable, a password option, a login inside a URL and an access key id.
  const std::string secrets[] = {
      "echo sk-" + alnum(40),           "export GITHUB_TOKEN=ghp_" + alnum(36), "true --password hunter2",
      "echo https://me:pw@example.com", "echo AKIA" + std::string(16, 'Q'),
  };
  for (const std::string& line : secrets) run_command(line);
  // A harmless line run last: one row in all then means that none of the lines before it was
  // stored.
  run_command("echo done");
  ASSERT_TRUE(reads_until([&] { return count("SELECT COUNT(*) FROM commands") == 1; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM commands WHERE command = 'echo done'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM command_stats"), 1);
  EXPECT_EQ(run(history.settings()).redacted_count, static_cast<std::int64_t>(std::size(secrets)));
  // SQLite in WAL mode may hold recent writes only in the -wal file, so both files are searched
  // for the raw text.
  const std::string file = vz::testing::read_file(home.path() / ".velmora" / "history.db") +
                           vz::testing::read_file(home.path() / ".velmora" / "history.db-wal");
  EXPECT_EQ(file.find("hunter2"), std::string::npos);
  EXPECT_EQ(file.find("ghp_"), std::string::npos);
}

TEST_P(ShellIntegration, AnInterruptedCommandReportsItsStatusAtTheNextPrompt) {
  // The command says when it runs, so the Ctrl-C reaches it and not the
  // shell that is still starting it.
  const std::size_t from = output.size();
  // The shell joins `run''ning` into "running", so the echo of the typed line does not match and
  // the wait ends only when the command itself prints. `exec` puts sleep in the place of sh,
  // leaving one process to interrupt.
  type("sh -c 'echo run''ning; exec sleep 30'\r");
  ASSERT_TRUE(reads_until([&] { return output.find("running", from) != std::string::npos; })) << describe();
  // The row is expected while sleep is still running, with exit_code NULL; the wait after the
  // Ctrl-C is for that column to be filled.
  ASSERT_TRUE(reads_until([&] { return count("SELECT COUNT(*) FROM commands") == 1; }));
  type("\x03");
  ASSERT_TRUE(reads_until([&] { return count("SELECT COUNT(*) FROM commands WHERE exit_code IS NOT NULL") == 1; }))
      << describe();
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(count("SELECT exit_code FROM commands"), 130);
  // An interrupted command is expected to count as a success in the statistics.
  EXPECT_EQ(count("SELECT success_count FROM command_stats"), 1);
}

TEST_P(ShellIntegration, AFileLinkIsResolvedAgainstTheFolderTheShellIsIn) {
  std::filesystem::create_directories(project / "sub");
  auto context = manager.file_link_context(owner, session);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->working_folder, project.string());
  // Typed directly and not through `run_command`, whose wait insists on the shell being in
  // `project` and would never end in "sub".
  type("cd sub\r");
  const std::string sub = (project / "sub").string();
  ASSERT_TRUE(reads_until([&] {
    return terminal->assist->with_session([&](SessionAssist& s) { return s.cwd() == sub; });
  })) << describe();
  context = manager.file_link_context(owner, session);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->workspace_id, std::get<domain::TerminalOwner::Workspace>(owner.value).workspace_id);
  EXPECT_EQ(context->working_folder, sub);

  // The session does exist, so the first two lookups below fail on the owner alone: one of another
  // kind, then another workspace. The last has the right owner and an unknown session.
  const domain::TerminalOwner agent{domain::TerminalOwner::Agent{core::Uuid::v4(), core::Uuid::v4()}};
  EXPECT_EQ(manager.file_link_context(agent, session), std::nullopt);
  EXPECT_EQ(manager.file_link_context(testing::workspace_owner('2'), session), std::nullopt) << "another owner";
  EXPECT_EQ(manager.file_link_context(owner, core::Uuid::v4()), std::nullopt) << "an unknown terminal";
}

// A suite of its own, so that tests which need bash are instantiated without zsh.
class BashIntegration : public ShellIntegration {};

TEST_P(BashIntegration, BashKeepsTheUsersDebugTrapAndReloadingDoesNotChainItself) {
  // Sources the integration script again in a shell that already runs it, the case in which its
  // handler could take itself for the user's trap.
  run_command(". \"$VZEN_INTEGRATION_DIR/integration.bash\"");
  std::size_t from = output.size();
  run_command("echo one; echo two; trap -p DEBUG");
  const std::string after = output.substr(from);
  // Bash fires the DEBUG trap before each simple command, three times for this line, yet the line
  // as a whole must report one start.
  std::size_t starts = 0;
  for (std::size_t at = after.find("\x1b]133;B;"); at != std::string::npos; at = after.find("\x1b]133;B;", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u) << after;
  // `trap -p DEBUG` prints the trap in force, which must call the integration's handler. The
  // user's trap shows it still runs through the log file it writes.
  EXPECT_NE(after.find("__vzen_debug"), std::string::npos);
  EXPECT_EQ(after.find("__vzen_prev_debug"), std::string::npos);
  EXPECT_NE(vz::testing::read_file(home.path() / "trap.log").find("trap"), std::string::npos);
}

// GoogleTest allows no slashes in test names, so the suffix is the file name, as in "zsh".
INSTANTIATE_TEST_SUITE_P(RealShells, ShellIntegration, ::testing::Values("/usr/bin/zsh", "/usr/bin/bash"),
                         [](const auto& info) { return std::filesystem::path(info.param).filename().string(); });
INSTANTIATE_TEST_SUITE_P(RealShells, BashIntegration, ::testing::Values("/usr/bin/bash"),
                         [](const auto& info) { return std::filesystem::path(info.param).filename().string(); });

}  // namespace
}  // namespace vz::terminals
