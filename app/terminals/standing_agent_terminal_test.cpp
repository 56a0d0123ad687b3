// Standing Agents' terminals through `start_terminal`: real Agents in the
// store with real home folders, a stand-in Gemini on a PATH of the test's
// own, and real pseudo-terminals.

#include <chrono>
#include <mutex>
#include <thread>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/process/program_attachments.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "domain/agent/agent_profile.hpp"
#include "hosted/autopilot_controller.hpp"
#include "hosted/hosted_module.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/agents/agent_store.hpp"
#include "terminals/commands/autopilot_restart.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

// Says who it is and where it runs, then echoes every line it reads.
constexpr std::string_view kEchoingAgent =
    "printf 'agent:%s in %s <up>\\n' \"$(basename \"$0\")\" \"$PWD\"\n"
    "while IFS= read -r line; do printf 'agent-read:[%s]\\n' \"$line\"; done\n";

class StandingAgentTerminal : public TerminalCommandsTest {
 protected:
  void SetUp() override {
    // Both programs run the same script and tell themselves apart by their file name. Codex is
    // here although no test runs it: its refusals then come from its engine and not from a missing
    // program. Kimi and Aider are left out on purpose, since several tables below need an engine
    // whose program is not installed.
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"gemini", "codex"}, std::string(kEchoingAgent));
    TerminalCommandsTest::SetUp();
  }
  void TearDown() override { programs_.reset(); }

  // A stored Agent with its home folder made.
  core::Uuid agent(domain::AgentEngine engine, std::string brief) {
    // The id is returned even when a step below fails. The failure is then reported by the EXPECT,
    // homes_ has no entry for the id, and homes_[id] would give an empty path.
    const core::Uuid id = core::Uuid::v4();
    auto profile = domain::AgentProfile::create(id, "Scout", engine, std::move(brief), 1'700'000'000'000);
    EXPECT_TRUE(profile.has_value());
    // GoogleTest's ASSERT macros return without a value, so they cannot be used in a function that
    // returns an id. This return takes their place and keeps the dereference below from touching
    // an empty result.
    if (!profile) return id;
    EXPECT_TRUE(persistence::create_agent_profile(services_->persistence.database(), *profile).has_value());
    // The home is resolved through the same agent_minds that the restart is handed, so the path
    // kept in homes_ is the one the application itself works with and not one put together by the
    // test.
    auto home = pty::testing::block_on(state_.runtime().executor(),
                                       services_->agent_runtime->agent_minds->resolve_home_for_process(id));
    EXPECT_TRUE(home.has_value());
    if (home) homes_[id] = *home;
    return id;
  }

  // The pane is part of the owner, so one Agent on two panes is two owners. Tests that mean to
  // reach the same terminal again keep this value and pass it unchanged.
  static core::Json agent_owner(core::Uuid agent, core::Uuid pane) {
    return core::Json{{"kind", "agent"}, {"agentId", agent.to_string()}, {"paneId", pane.to_string()}};
  }

  // Optional because it can be built no earlier than SetUp, and is dropped again in TearDown.
  std::optional<FakeAgentPrograms> programs_;
  // Keyed by Agent id and filled by agent(). Tests use it to find a home, to compare it with what
  // the program prints, or to delete it.
  std::map<core::Uuid, std::filesystem::path> homes_;
};

// Follows one start from the command to the program's echo, then repeats it with the same session,
// with a new pane and with a new Agent, to show when an answer says attachedToExisting and when it
// carries a restore.
TEST_F(StandingAgentTerminal, AGeminiAgentStartsInItsHomeWithItsBriefTypedIn) {
  // The tab is there to show that the brief arrives as stored. The script reads with an empty IFS
  // and -r, so neither blanks nor backslashes are changed on the way back out.
  const core::Uuid scout = agent(domain::AgentEngine::Gemini, "Watch the build\tclosely");
  const core::Uuid session = core::Uuid::v4();
  const core::Json owner = agent_owner(scout, core::Uuid::v4());
  auto started = call("start_terminal", start_request(session, owner));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["sessionId"], session.to_string());
  EXPECT_EQ((*started)["attachedToExisting"], false);
  EXPECT_EQ((*started)["restore"], (core::Json{{"kind", "startedFresh"}, {"reason", "namedAgent"}}));
  // The script prints its greeting before it reads its first line, so output that reaches this
  // echo holds both the greeting and the brief, and one read serves the two checks below.
  const std::string text = read_until(session, owner, "agent-read:[Watch the build\tclosely]");
  // canonical() resolves symbolic links in the temporary folder's path. Without it the comparison
  // could fail on a system where that path goes through a link and the shell reports the resolved
  // folder.
  EXPECT_NE(text.find("agent:gemini in " + std::filesystem::canonical(homes_[scout]).string() + " <up>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("agent-read:[Watch the build\tclosely]"), std::string::npos) << text;
  EXPECT_EQ(services_->terminals->terminal_manager->admitted(session)->persistent, false) << "never held by the host";

  // The same pane again joins its terminal and says nothing new.
  auto again = call("start_terminal", start_request(session, owner));
  ASSERT_TRUE(again.has_value()) << again.error().dump();
  EXPECT_EQ((*again)["attachedToExisting"], true);
  EXPECT_FALSE(again->contains("restore"));
  // A second pane of the same Agent is a fresh start, but not its first.
  const core::Uuid second = core::Uuid::v4();
  // Session and pane are both new here, while the Agent is the same. The missing restore shows
  // that the namedAgent answer belongs to the Agent's first start and not to the first start of a
  // session.
  auto other = call("start_terminal", start_request(second, agent_owner(scout, core::Uuid::v4())));
  ASSERT_TRUE(other.has_value()) << other.error().dump();
  EXPECT_EQ((*other)["attachedToExisting"], false);
  EXPECT_FALSE(other->contains("restore"));
  // Another Agent's first start says so again.
  auto first_of_other =
      call("start_terminal",
           start_request(core::Uuid::v4(), agent_owner(agent(domain::AgentEngine::Gemini, "Hi"), core::Uuid::v4())));
  ASSERT_TRUE(first_of_other.has_value()) << first_of_other.error().dump();
  EXPECT_EQ((*first_of_other)["restore"]["reason"], "namedAgent");
  auto registered =
      pty::testing::block_on(state_.runtime().executor(), services_->account->authenticated_resources->terminals());
  // The session is looked for in the list and the list is not compared whole, because the other
  // starts above also leave their sessions running.
  EXPECT_NE(std::find(registered.begin(), registered.end(), session), registered.end()) << "a sign-out ends it";
}

// Attachments that write down each program attached and when its hold goes
// (from the runtime's threads, read by the test's).
class RecordingAttachments final : public agents::ProgramAttachments {
 public:
  // Shared between the recorder and the holds it gives out, so a hold that is destroyed late still
  // has somewhere to write. The mutex guards lines in both directions.
  struct Log {
    void add(std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so the caller can compare and index it while other
    // threads go on adding.
    std::vector<std::string> read() {
      std::lock_guard lock(mutex);
      return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  // Writes "ended" when it is told that its program ended and "gone" when it is destroyed. The
  // test reads "gone" as the moment the attachments were let go.
  struct Hold final : agents::ProgramHold {
    explicit Hold(std::shared_ptr<Log> log) : log(std::move(log)) {}
    // The destructor is the release itself: ProgramLife is given this object through a unique_ptr,
    // so whoever drops the life also writes this line.
    ~Hold() override { log->add("gone"); }
    void ended(std::optional<std::int32_t>) override { log->add("ended"); }
    std::shared_ptr<Log> log;
  };

  // Writes its line before the hold exists, so "terminal" followed by the id comes ahead of that
  // hold's own lines. The purpose is part of the line, which makes a start for another purpose
  // show up as "other" instead of passing for a terminal.
  boost::asio::awaitable<std::expected<agents::ProgramLife, agents::ProviderProcessError>> attach(
      agents::ProgramStart start) override {
    log->add(std::string(start.purpose == agents::ProgramPurpose::AgentTerminal ? "terminal " : "other ") +
             start.id.to_string());
    co_return agents::ProgramLife(std::make_unique<Hold>(log));
  }

  std::shared_ptr<Log> log = std::make_shared<Log>();
};

// A standing Agent's program holds its attachments while its terminal lives
// and lets go of them with it.
TEST_F(StandingAgentTerminal, TheAgentsProgramHoldsItsAttachmentsWhileItsTerminalLives) {
  auto attachments = std::make_shared<RecordingAttachments>();
  // Set before the terminal is started, so that its program is attached through this recorder.
  services_->terminals->terminal_manager->set_program_attachments(attachments);
  const core::Uuid scout = agent(domain::AgentEngine::Gemini, "Watch");
  const core::Uuid session = core::Uuid::v4();
  const core::Json owner = agent_owner(scout, core::Uuid::v4());
  auto started = call("start_terminal", start_request(session, owner));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  read_until(session, owner, "agent-read:[Watch]");
  // The whole log is compared. With the program up and its brief read there is one attach, under
  // the session's own id, and neither "ended" nor "gone" has been written yet.
  EXPECT_EQ(attachments->log->read(), (std::vector<std::string>{"terminal " + session.to_string()}));

  auto ended = call("terminate_terminal", request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}}));
  ASSERT_TRUE(ended.has_value()) << ended.error().dump();
  // The hold's lines come from the runtime's threads and may be written after the command has
  // answered, so the log is polled. The wait is bounded at 100 turns of 50 ms, about five seconds.
  for (int i = 0; i < 100 && attachments->log->read().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<std::string> lines = attachments->log->read();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "gone");
}

// That nothing was typed cannot be waited for. The test types a line of its own and checks that it
// is the first one the program reads; a brief that had been typed would have been echoed ahead of
// it.
TEST_F(StandingAgentTerminal, ABlankBriefTypesNothing) {
  // Spaces, a line feed and a tab: the brief is not empty, but it holds nothing visible. If it
  // were typed, its line feed alone would give the program a line to echo.
  const core::Uuid scout = agent(domain::AgentEngine::Gemini, "   \n\t ");
  const core::Uuid session = core::Uuid::v4();
  const core::Json owner = agent_owner(scout, core::Uuid::v4());
  ASSERT_TRUE(call("start_terminal", start_request(session, owner)).has_value());
  // Waits until the program is up before typing, so the input goes to a program that has started.
  ASSERT_NE(read_until(session, owner, "<up>").find("<up>"), std::string::npos);
  // The carriage return is what the Enter key sends. The terminal turns it into the line end that
  // the script's read waits for, which is why the echo shows "typed" without it.
  ASSERT_TRUE(call("write_terminal",
                   request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}, {"input", "typed\r"}}))
                  .has_value());
  const std::string text = read_until(session, owner, "agent-read:[typed]");
  const std::size_t first = text.find("agent-read:");
  ASSERT_NE(first, std::string::npos) << text;
  // 18 is the length of the expected echo: 11 characters for "agent-read:" and 7 for "[typed]".
  EXPECT_EQ(text.substr(first, 18), "agent-read:[typed]") << "the first line read is the user's: " << text;
}

// Sends Agents that must be refused through the command, and compares the whole error. An Agent
// that did start would also fail the comparison, since a value is unequal to an unexpected.
TEST_F(StandingAgentTerminal, AgentsThatCannotStartAreRefusedAndStartNothing) {
  const core::Uuid gone_home = agent(domain::AgentEngine::Gemini, "Brief");
  // The profile stays in the store and just the folder goes, so the refusal comes from the home
  // and not from an unknown Agent.
  std::filesystem::remove_all(homes_[gone_home]);
  // Filling in the table already stores its Agents, since agent() runs while the rows are built.
  // The unknown Agent is a bare id that no profile was stored under.
  const struct {
    std::string name;
    core::Uuid agent;
    core::Json answer;
  } cases[] = {
      {"an unknown Agent", core::Uuid::v4(), error("invalid_request", "The agent no longer exists.")},
      {"a codex Agent", agent(domain::AgentEngine::Codex, "Brief"),
       error("invalid_request", "This Agent uses its chat surface instead of a terminal.")},
      {"a terminal Agent", agent(domain::AgentEngine::Terminal, "Brief"),
       error("invalid_request", "This Agent uses its chat surface instead of a terminal.")},
      {"a home that is gone", gone_home,
       error("agent_terminal_home_unavailable",
             "This Agent's protected home is unavailable. Reopen the Agent and try again.")},
      {"a program that is not installed", agent(domain::AgentEngine::Kimi, "Brief"),
       error("terminal_unavailable", "The requested terminal is not available on this system.")},
      {"a brief with a carriage return", agent(domain::AgentEngine::Gemini, "one\r\ntwo"),
       error(terminals::kBriefUntypeable.code, terminals::kBriefUntypeable.message)},
  };
  for (const auto& c : cases) {
    auto started = call("start_terminal", start_request(core::Uuid::v4(), agent_owner(c.agent, core::Uuid::v4())));
    EXPECT_EQ(started, std::unexpected(c.answer)) << c.name;
  }
  // Checked once after the loop: a terminal left behind by one of the rows would still be listed
  // here.
  EXPECT_TRUE(services_->terminals->terminal_manager->session_ids().empty());
}

// The start flow itself, below the command: the brief's limits, the home
// folder and the session it may join.
TEST_F(StandingAgentTerminal, TheStartChecksTheBriefHomeAndSession) {
  // No profile is stored under this id. The start below takes engine, brief and home as arguments,
  // so a row can combine them freely without going through the store.
  const core::Uuid scout = core::Uuid::v4();
  const std::filesystem::path home = dir_ / "scout-home";
  std::filesystem::create_directories(home);
  std::ofstream(dir_ / "a-file") << "x";
  // 3,855 graphemes of 17 bytes and one letter: 65,536 bytes.
  std::string limit;
  // One letter and eight two-byte marks make 17 bytes, and 3,855 times 17 is 65,535. The letter
  // added after the loop brings it to 65,536.
  for (int i = 0; i < 3855; ++i) {
    limit += "a";
    for (int mark = 0; mark < 8; ++mark) limit += "\xcc\x81";
  }
  limit += "a";
  // Pins the size, because the row that appends "b" relies on being one byte over and not several.
  ASSERT_EQ(limit.size(), 65'536u);
  const struct {
    std::string name;
    domain::AgentEngine engine;
    std::string brief;
    std::filesystem::path home;
    std::optional<domain::CommandError> own;  // else the kind below
    // The two kinds tell how far a start got. Unavailable means that the checks were passed and
    // the search for the program failed; InvalidRequest means that a check refused it. The bad
    // homes are tried with Kimi as well, so their InvalidRequest also shows that the home is
    // checked before the missing program is reported.
    core::PlatformError kind;
  } cases[] = {
      // Kimi is not installed here: a brief that passes ends there.
      {"65,536 bytes", domain::AgentEngine::Kimi, limit, home, std::nullopt, core::PlatformError::Unavailable},
      {"65,537 bytes", domain::AgentEngine::Kimi, limit + "b", home, terminals::kBriefUntypeable,
       core::PlatformError::InvalidRequest},
      {"an escape", domain::AgentEngine::Kimi, "a\x1b[0m", home, terminals::kBriefUntypeable,
       core::PlatformError::InvalidRequest},
      {"tabs and line feeds", domain::AgentEngine::Kimi, "a\tb\nc", home, std::nullopt,
       core::PlatformError::Unavailable},
      {"a home that is a file", domain::AgentEngine::Kimi, "a", dir_ / "a-file", std::nullopt,
       core::PlatformError::InvalidRequest},
      {"a home that does not exist", domain::AgentEngine::Kimi, "a", dir_ / "nowhere", std::nullopt,
       core::PlatformError::InvalidRequest},
      {"a chat engine", domain::AgentEngine::Codex, "a", home, std::nullopt, core::PlatformError::InvalidRequest},
  };
  for (const auto& c : cases) {
    // Each row gets its own session and pane, so no row can be answered by joining the terminal of
    // an earlier one.
    auto started = pty::testing::block_on(
        state_.runtime().executor(),
        services_->terminals->workspace_terminals->start_agent_or_attach(
            terminals::AgentTerminalStart{.session = core::Uuid::v4(),
                                          .owner = {domain::TerminalOwner::Agent{scout, core::Uuid::v4()}},
                                          .engine = c.engine,
                                          .brief = c.brief,
                                          .home = c.home,
                                          .size = {80, 24}}));
    // An ASSERT, since reading error() from a result that holds a value is undefined behaviour.
    ASSERT_FALSE(started.has_value()) << c.name;
    // Both fields are compared in each row. A brief that cannot be typed has its ready-made
    // command error in own and still reports InvalidRequest as its kind.
    EXPECT_EQ(started.error().own, c.own) << c.name;
    EXPECT_EQ(started.error().kind, c.kind) << c.name;
  }
  // A session another owner holds is not joined.
  const core::Uuid shell = core::Uuid::v4();
  // The session id is first taken by a shell. The start that follows uses an installed program, a
  // short brief and a real home, so the different owner is what is left to refuse it.
  ASSERT_TRUE(call("start_terminal", start_request(shell, shell_owner())).has_value());
  auto taken = pty::testing::block_on(
      state_.runtime().executor(),
      services_->terminals->workspace_terminals->start_agent_or_attach(
          terminals::AgentTerminalStart{.session = shell,
                                        .owner = {domain::TerminalOwner::Agent{scout, core::Uuid::v4()}},
                                        .engine = domain::AgentEngine::Gemini,
                                        .brief = "a",
                                        .home = home,
                                        .size = {80, 24}}));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind, core::PlatformError::InvalidRequest);
}

// A brief of exactly 65,536 bytes: 3,855 graphemes of 17 bytes and one
// letter, within the store's 4,000 visible characters.
std::string brief_of_the_limit() {
  std::string limit;
  for (int i = 0; i < 3855; ++i) {
    limit += "a";
    // These two bytes are the UTF-8 form of the combining acute accent, which joins the letter
    // before it. The string grows in bytes but not in visible characters: it has 3,856 of them,
    // below the store's 4,000.
    for (int mark = 0; mark < 8; ++mark) limit += "\xcc\x81";
  }
  limit += "a";
  return limit;
}

// 4,000 characters of four bytes each.
std::string longest_stored_brief() {
  std::string brief;
  // 4,000 times four bytes is 16,000 bytes, so a brief at the store's character limit can stay far
  // below the start's 65,536 bytes.
  for (int i = 0; i < 4'000; ++i) brief += "\xf0\x9f\x98\x80";
  return brief;
}

// The start of a terminal for Auto, below the restart: the composed
// prompt's limits, the engine, the home and a session that must be new.
TEST_F(StandingAgentTerminal, TheAutopilotStartChecksItsPromptEngineHomeAndSession) {
  const core::Uuid scout = core::Uuid::v4();
  const std::filesystem::path home = dir_ / "scout-home";
  std::filesystem::create_directories(home);
  std::ofstream(dir_ / "a-file") << "x";
  const std::string limit = brief_of_the_limit();
  ASSERT_EQ(limit.size(), 65'536u);
  // Rows that expect Unavailable passed the checks and stopped at the missing program. The full
  // brief passes together with "Go", which shows that the brief's 65,536 bytes and the objective's
  // 2,000 are counted apart. The bad homes use Gemini, which is installed, so there the home is
  // the sole reason to refuse.
  const struct {
    std::string name;
    domain::AgentEngine engine;
    std::string brief;
    std::string instruction;
    std::filesystem::path home;
    core::PlatformError kind;
  } cases[] = {
      // Kimi is not installed here: a start that passes the checks ends there.
      {"a brief of 65,536 bytes", domain::AgentEngine::Kimi, limit, "Go", home, core::PlatformError::Unavailable},
      {"a brief of 65,537 bytes", domain::AgentEngine::Kimi, limit + "b", "Go", home,
       core::PlatformError::InvalidRequest},
      {"a brief with a carriage return", domain::AgentEngine::Kimi, "a\rb", "Go", home,
       core::PlatformError::InvalidRequest},
      {"a brief with an escape", domain::AgentEngine::Kimi, "a\x1b[0m", "Go", home,
       core::PlatformError::InvalidRequest},
      {"tabs and line feeds", domain::AgentEngine::Kimi, "a\tb\nc", "d\te\nf", home, core::PlatformError::Unavailable},
      {"an objective of 2,000 bytes", domain::AgentEngine::Kimi, "a", std::string(2'000, 'x'), home,
       core::PlatformError::Unavailable},
      {"an objective of 2,001 bytes", domain::AgentEngine::Kimi, "a", std::string(2'001, 'x'), home,
       core::PlatformError::InvalidRequest},
      {"an objective of spaces and line feeds", domain::AgentEngine::Kimi, "a", " \n \n", home,
       core::PlatformError::InvalidRequest},
      {"the terminal engine", domain::AgentEngine::Terminal, "a", "Go", home, core::PlatformError::InvalidRequest},
      {"a chat engine", domain::AgentEngine::Codex, "a", "Go", home, core::PlatformError::InvalidRequest},
      {"a program that is not installed", domain::AgentEngine::Aider, "a", "Go", home,
       core::PlatformError::Unavailable},
      {"a home that is a file", domain::AgentEngine::Gemini, "a", "Go", dir_ / "a-file",
       core::PlatformError::InvalidRequest},
      {"a home that does not exist", domain::AgentEngine::Gemini, "a", "Go", dir_ / "nowhere",
       core::PlatformError::InvalidRequest},
  };
  // Calls start_agent_for_autopilot and waits for its answer. It makes up a new pane on each call,
  // so two calls never have the same owner; a check that needs the same owner twice has to build
  // its own request.
  auto start = [&](core::Uuid session, domain::AgentEngine engine, std::string brief, std::string instruction,
                   std::filesystem::path folder) {
    return pty::testing::block_on(
        state_.runtime().executor(),
        services_->terminals->workspace_terminals->start_agent_for_autopilot(
            terminals::AgentTerminalStart{.session = session,
                                          .owner = {domain::TerminalOwner::Agent{scout, core::Uuid::v4()}},
                                          .engine = engine,
                                          .brief = std::move(brief),
                                          .home = std::move(folder),
                                          .size = {80, 24}},
            std::move(instruction)));
  };
  for (const auto& c : cases) {
    auto started = start(core::Uuid::v4(), c.engine, c.brief, c.instruction, c.home);
    ASSERT_FALSE(started.has_value()) << c.name;
    // This start reports a plain PlatformError, unlike start_agent_or_attach above, whose error
    // carries a kind and an optional command error.
    EXPECT_EQ(started.error(), c.kind) << c.name;
  }
  EXPECT_TRUE(services_->terminals->terminal_manager->session_ids().empty()) << "nothing started";

  // A Gemini Agent starts; the same session id again is never joined, even
  // for the same owner.
  const core::Uuid session = core::Uuid::v4();
  auto started = start(session, domain::AgentEngine::Gemini, "a", "Go", home);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->session_id, session);
  EXPECT_FALSE(started->attached_to_existing);
  // The owner is taken from the admitted session because the lambda chose its pane and did not
  // return it. With that owner the second request matches the first in every field.
  const domain::TerminalOwner owner = services_->terminals->terminal_manager->admitted(session)->owner;
  // The same session with the same owner is what start_agent_or_attach would join. Here it has to
  // be refused, so the session id being in use is enough on its own.
  auto again = pty::testing::block_on(state_.runtime().executor(),
                                      services_->terminals->workspace_terminals->start_agent_for_autopilot(
                                          terminals::AgentTerminalStart{.session = session,
                                                                        .owner = owner,
                                                                        .engine = domain::AgentEngine::Gemini,
                                                                        .brief = "a",
                                                                        .home = home,
                                                                        .size = {80, 24}},
                                          "Go"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), core::PlatformError::InvalidRequest);
  // The refused start neither ended the first terminal nor added another.
  EXPECT_EQ(services_->terminals->terminal_manager->session_ids(), std::vector<core::Uuid>{session});
}

// The autopilot controller as a test scripts it: one active request per
// pane, cancelled once a set number of authority checks have been made, or
// superseded while the new terminal starts.
class ScriptedController final : public terminals::AutopilotController {
 public:
  // The given authority is active from the start, so a test needs no separate step to register a
  // request.
  explicit ScriptedController(terminals::AutopilotAuthority authority) : active_(authority) {}

  // The number of checks that still succeed. With 1, the first check passes and the second clears
  // the request. The default is far above the three checks that a restart makes, so by default
  // nothing is cancelled.
  int checks_before_cancel = 1'000;
  // When set, the authority checks still pass and the move to the new session fails, which is the
  // one point where the new terminal has already been started.
  bool superseded_during_start = false;
  // The fence whose holders each check counts (the restart's program's).
  std::shared_ptr<terminals::WorktreeGrantFence> fence;

  // The caller owns the transition for as long as it keeps the guard, and others that ask for it
  // wait until the guard is dropped.
  boost::asio::awaitable<core::AsyncMutex::Guard> lock_transition() override {
    auto locking = transition_.lock();
    co_return co_await std::move(locking);
  }
  // Not a plain question: it counts the call, notes the fence's holders and may cancel. Calls made
  // by a test itself count too, so checks() and fence_holders() have to be read before a test
  // starts asking on its own.
  bool ensure_authority(const terminals::AutopilotAuthority& authority) override {
    std::lock_guard lock(mutex_);
    ++checks_;
    fence_holders_.push_back(fence ? fence->shared_holders() : 0);
    // Compared after the count was raised, so 0 cancels at the very first check. The request is
    // cleared for good: later checks fail as well.
    if (checks_ > checks_before_cancel) active_.reset();
    // The whole authority has to match, session and generation included. After a move the
    // authority that names the old session is therefore refused.
    return active_ && *active_ == authority;
  }
  // Moves the request to the new session if the authority still matches. It is not counted as a
  // check. On failure the session stays as it was, so the active request does not come to name a
  // terminal that is being given up.
  bool move_to_session(const terminals::AutopilotAuthority& authority, core::Uuid session) override {
    std::lock_guard lock(mutex_);
    // The generation is raised before the comparison, so 3 becomes 4 and the caller's authority no
    // longer matches, as if a newer request had taken over while the terminal was starting.
    if (superseded_during_start && active_) ++active_->generation;
    if (!active_ || !(*active_ == authority)) return false;
    active_->session_id = session;
    return true;
  }
  // Does nothing, so the end of the old terminal does not cancel the scripted request. What a test
  // sees then follows from the two settings above and from the move.
  boost::asio::awaitable<void> cancel_for_terminal(core::Uuid, core::Uuid, core::Uuid) override { co_return; }
  int checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  // The worktree grant fence's shared holders at each authority check.
  std::vector<std::size_t> fence_holders() const {
    std::lock_guard lock(mutex_);
    return fence_holders_;
  }

 private:
  std::vector<std::size_t> fence_holders_;
  core::AsyncMutex transition_;
  // Mutable so that the const readers can lock it. It guards the count, the recorded holders and
  // the active request, which the restart's coroutine and the test both use.
  mutable std::mutex mutex_;
  // Empty means that no request is active, and then both the check and the move are refused.
  std::optional<terminals::AutopilotAuthority> active_;
  int checks_ = 0;
};

// Fixture that calls the restart directly with a ScriptedController. The running terminal, the
// active authority and restart_request() name the same Agent, pane, run and generation; a test
// then changes the one part it wants refused.
class AutopilotRestart : public StandingAgentTerminal {
 protected:
  // A Gemini Agent with its terminal running, and Auto active on its pane.
  void SetUp() override {
    // The base set-up comes first because agent() needs the store and the services it creates.
    StandingAgentTerminal::SetUp();
    scout_ = agent(domain::AgentEngine::Gemini, "Scout brief");
    // If this fails the test body is not run, since GoogleTest skips the body after a fatal
    // failure in SetUp.
    ASSERT_TRUE(call("start_terminal", start_request(old_session_, agent_owner(scout_, pane_))).has_value());
    controller_ = std::make_shared<ScriptedController>(authority(old_session_));
  }

  // Everything but the session is fixed, so a test can ask about the old and the new terminal with
  // values that differ in that one field. The generation is the one restart_request() sends.
  terminals::AutopilotAuthority authority(core::Uuid session) const {
    return {.agent_id = scout_, .pane_id = pane_, .session_id = session, .run_id = run_, .generation = 3};
  }

  // Agrees with authority(old_session_) in Agent, pane, run, session and generation. If one of
  // these is changed here alone, the restart is refused as stale before it gets to whatever the
  // test is about.
  terminals::RestartAgentTerminalForAutopilotRequest restart_request() const {
    return {.old_session_id = old_session_,
            .new_session_id = new_session_,
            .agent_id = scout_,
            .pane_id = pane_,
            .run_id = run_,
            .generation = 3,
            .prompt = "Do the next thing",
            .columns = 80,
            .rows = 24};
  }

  std::expected<terminals::TerminalStartResult, domain::CommandFailure> restart(
      terminals::RestartAgentTerminalForAutopilotRequest request) {
    // Set on each call and not in SetUp, because tests replace controller_ between restarts and a
    // new one starts without a fence, which would record 0 holders.
    controller_->fence = grant_fence();
    // Two of the pointers are built by hand. The persistence pointer shares ownership with
    // services_ and keeps the whole of it alive. The pool pointer owns nothing, so the pool has to
    // outlive the call; it does, because block_on returns when the restart has finished and state_
    // belongs to the fixture.
    return pty::testing::block_on(
        state_.runtime().executor(),
        terminals::restart_agent_terminal_for_autopilot(
            std::const_pointer_cast<account::SessionLeases>(services_->account->sign_in),
            services_->account->authenticated_resources,
            std::shared_ptr<persistence::PersistenceService>(services_, &services_->persistence),
            services_->agent_runtime->agent_minds, services_->terminals->workspace_terminals,
            services_->terminals->terminal_attachments,
            std::shared_ptr<core::BlockingPool>(std::shared_ptr<void>(), &state_.blocking_pool()), controller_,
            std::move(request)));
  }

  const std::shared_ptr<terminals::WorktreeGrantFence>& grant_fence() const {
    return services_->terminals->manual_worktrees->grant_fence();
  }
  // The sessions that the account tracks. Together with running() it shows both sides of a
  // restart: what the manager has admitted and what is registered with the account.
  std::vector<core::Uuid> registered() {
    return pty::testing::block_on(state_.runtime().executor(),
                                  services_->account->authenticated_resources->terminals());
  }
  // A session counts as running while the manager has it admitted, which says nothing about what
  // its program is doing.
  bool running(core::Uuid session) const {
    return services_->terminals->terminal_manager->admitted(session) != nullptr;
  }

  // The typed form of a refusal, for results of restart(). Results of call() are compared with
  // error(), which gives the JSON form.
  static domain::CommandFailure failure(std::string_view code, std::string_view message) {
    return domain::CommandFailure(domain::CommandError{code, message});
  }

  core::Uuid scout_;
  // GoogleTest builds a new fixture for each test, so these ids are fresh in each test and
  // constant within it, also where a test restarts more than once.
  const core::Uuid pane_ = core::Uuid::v4();
  const core::Uuid run_ = core::Uuid::v4();
  const core::Uuid old_session_ = core::Uuid::v4();
  const core::Uuid new_session_ = core::Uuid::v4();
  std::shared_ptr<ScriptedController> controller_;
};

// The full path of a restart that succeeds: three authority checks, the old terminal ended, the
// new one started for the same owner, the request moved, and the brief and objective pasted into
// the new program.
TEST_F(AutopilotRestart, TheNewTerminalGetsTheBriefAndObjectiveAndTheRequestMovesToIt) {
  auto restarted = restart(restart_request());
  ASSERT_TRUE(restarted.has_value()) << restarted.error().error.message;
  EXPECT_EQ(restarted->session_id, new_session_);
  EXPECT_FALSE(restarted->attached_to_existing);
  // Read before the test's own ensure_authority calls further down, which would raise the count.
  EXPECT_EQ(controller_->checks(), 3) << "before the end, before the start and once more";
  // The fence is held from after the first check until the answer.
  EXPECT_EQ(controller_->fence_holders(), (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_EQ(grant_fence()->shared_holders(), 0u);
  EXPECT_FALSE(running(old_session_));
  ASSERT_TRUE(running(new_session_));
  EXPECT_TRUE(services_->terminals->terminal_manager->admitted(new_session_)->owner ==
              (domain::TerminalOwner{domain::TerminalOwner::Agent{scout_, pane_}}));
  const std::vector<core::Uuid> tracked = registered();
  EXPECT_EQ(std::count(tracked.begin(), tracked.end(), old_session_), 0) << "the old one is no account work";
  EXPECT_EQ(std::count(tracked.begin(), tracked.end(), new_session_), 1);
  // After the move the request names the new session alone, so the two answers are opposite
  // although the authorities differ just in their session.
  EXPECT_TRUE(controller_->ensure_authority(authority(new_session_)));
  EXPECT_FALSE(controller_->ensure_authority(authority(old_session_)));

  // One paste, then Enter: the program reads the brief, the separator and
  // the objective between the paste markers, line by line.
  const core::Json owner = agent_owner(scout_, pane_);
  // The paste markers are escape sequences that the script does not interpret, so it echoes them
  // as part of the text. The closing bracket after the end marker appears once the line is
  // complete, which shows that Enter was sent after the paste.
  const std::string text = read_until(new_session_, owner, "agent-read:[Do the next thing\x1b[201~]");
  // The composed text is the brief, an empty line, the heading and the objective. The start marker
  // sits on the first line and the end marker on the last.
  for (const std::string line : {"agent-read:[\x1b[200~Scout brief]", "agent-read:[]",
                                 "agent-read:[Current Auto objective:]", "agent-read:[Do the next thing\x1b[201~]"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
  }
}

// Each row stops the restart one step later. Up to the second check the old terminal is left
// running; from the third on it has already ended. In the last row the checks pass and the move
// fails, so the new terminal has to be ended again.
TEST_F(AutopilotRestart, AnAuthorityLostAtAnyCheckStopsWhereItIs) {
  const struct {
    std::string name;
    int checks_before_cancel;
    bool superseded;
    bool old_running;
  } cases[] = {
      {"cancelled before the command", 0, false, true},
      {"cancelled before the old terminal ends", 1, false, true},
      {"cancelled before the new terminal starts", 2, false, false},
      {"superseded while the new terminal starts", 1'000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, and a row that got past the second check has ended the old
    // terminal. It is started again under the same session id, so that each row begins in the same
    // state.
    if (!running(old_session_)) {
      ASSERT_TRUE(call("start_terminal", start_request(old_session_, agent_owner(scout_, pane_))).has_value());
    }
    // A new controller for each row, since the count of checks and a cancelled or superseded
    // request would otherwise carry over.
    controller_ = std::make_shared<ScriptedController>(authority(old_session_));
    controller_->checks_before_cancel = c.checks_before_cancel;
    controller_->superseded_during_start = c.superseded;
    EXPECT_EQ(restart(restart_request()),
              std::unexpected(failure("autopilot_stale_request", "That Auto request is no longer active.")));
    EXPECT_EQ(running(old_session_), c.old_running);
    EXPECT_FALSE(running(new_session_)) << "no terminal is kept for a request that is gone";
    const std::vector<core::Uuid> tracked = registered();
    // Counted in the account's list as well, as a session could be gone from the manager and still
    // be registered.
    EXPECT_EQ(std::count(tracked.begin(), tracked.end(), new_session_), 0);
  }
}

TEST_F(AutopilotRestart, AgentsAndTerminalsThatCannotRestartAreRefused) {
  const core::Uuid codex = agent(domain::AgentEngine::Codex, "Brief");
  auto request = restart_request();
  request.agent_id = codex;
  // The authority names the Codex Agent too. With the fixture's own Agent in it the request would
  // be refused as stale, and the engine would not be what decides.
  controller_ =
      std::make_shared<ScriptedController>(terminals::AutopilotAuthority{codex, pane_, old_session_, run_, 3});
  EXPECT_EQ(restart(request), std::unexpected(failure("invalid_request", "This Agent does not use terminal Auto.")));
  // The pane's terminal has already gone.
  controller_ = std::make_shared<ScriptedController>(authority(old_session_));
  request = restart_request();
  request.old_session_id = core::Uuid::v4();
  // The controller is made to agree with the unknown session, so the authority check passes and
  // the refusal comes from the terminal that cannot be found.
  controller_ = std::make_shared<ScriptedController>(authority(request.old_session_id));
  EXPECT_EQ(restart(request), std::unexpected(failure("invalid_request", "The terminal request is invalid.")));
  EXPECT_TRUE(running(old_session_));
  EXPECT_FALSE(running(new_session_));
  // A new session id that is already managed is never joined.
  request = restart_request();
  request.new_session_id = core::Uuid::v4();
  // A shell takes the new session id first. The old session and the authority are valid in this
  // request, so the id in use is what refuses it.
  ASSERT_TRUE(call("start_terminal", start_request(request.new_session_id, shell_owner())).has_value());
  controller_ = std::make_shared<ScriptedController>(authority(old_session_));
  EXPECT_EQ(restart(request), std::unexpected(failure("invalid_request", "The terminal request is invalid.")));
}

// The Agent's stored brief and its program decide the new terminal's start,
// which comes after the old terminal has ended.
TEST_F(AutopilotRestart, TheNewTerminalsStartTakesTheBriefAndProgramAsTheyAre) {
  const struct {
    std::string name;
    domain::AgentEngine engine;
    std::string brief;
    std::optional<domain::CommandFailure> refusal;  // none: the restart succeeds
  } cases[] = {
      // The store keeps at most 4,000 characters, so no stored brief reaches
      // the start's 65,536 bytes; its longest one starts.
      {"the longest brief the store keeps", domain::AgentEngine::Gemini, longest_stored_brief(), std::nullopt},
      // Briefs stored before line feeds alone may hold carriage returns.
      {"a brief of CRLF lines", domain::AgentEngine::Gemini, "one\r\ntwo",
       failure("invalid_request", "The terminal request is invalid.")},
      {"a program that is not installed", domain::AgentEngine::Kimi, "Brief",
       failure("terminal_unavailable", "The requested terminal is not available on this system.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's engine and brief go into the store, where the restart finds them. The old terminal
    // below is started with Gemini and an empty brief instead, so it runs even for an Agent whose
    // own start would be refused.
    const core::Uuid agent_id = agent(c.engine, c.brief);
    const core::Uuid old_session = core::Uuid::v4();
    const core::Uuid new_session = core::Uuid::v4();
    // The pane's running terminal, whatever program it runs.
    ASSERT_TRUE(pty::testing::block_on(
                    state_.runtime().executor(),
                    services_->terminals->workspace_terminals->start_agent_or_attach(
                        terminals::AgentTerminalStart{.session = old_session,
                                                      .owner = {domain::TerminalOwner::Agent{agent_id, pane_}},
                                                      .engine = domain::AgentEngine::Gemini,
                                                      .brief = "",
                                                      .home = homes_[agent_id],
                                                      .size = {80, 24}}))
                    .has_value());
    // Written out because authority() names the fixture's Agent. Pane, run and generation are the
    // ones restart_request() uses, so replacing the three ids below is enough to make request and
    // authority agree.
    const terminals::AutopilotAuthority active{
        .agent_id = agent_id, .pane_id = pane_, .session_id = old_session, .run_id = run_, .generation = 3};
    controller_ = std::make_shared<ScriptedController>(active);
    auto request = restart_request();
    request.agent_id = agent_id;
    request.old_session_id = old_session;
    request.new_session_id = new_session;
    auto restarted = restart(request);
    // Expected for the refused rows too. The brief and the program are judged when the new
    // terminal starts, and by then the old one has ended, so after such a refusal the pane has no
    // terminal.
    EXPECT_FALSE(running(old_session)) << "the old terminal ended first";
    if (c.refusal) {
      EXPECT_EQ(restarted, std::unexpected(*c.refusal));
      EXPECT_FALSE(running(new_session));
      EXPECT_TRUE(controller_->ensure_authority(active)) << "the request still names the old terminal";
    } else {
      ASSERT_TRUE(restarted.has_value()) << restarted.error().error.message;
      EXPECT_EQ(restarted->session_id, new_session);
      EXPECT_TRUE(running(new_session));
      // Only the session changes in a move; run and generation stay, so whoever holds the request
      // goes on with the same values.
      auto moved = active;
      moved.session_id = new_session;
      EXPECT_TRUE(controller_->ensure_authority(moved));
    }
  }
}

// The same restart through the command, with the program's own Auto
// controller holding the request.
class AutopilotRestartCommand : public AutopilotRestart {
 protected:
  // The controller that the command itself uses. The scripted one is still created by the
  // inherited SetUp, but the command does not ask it, so these tests look here for the state of
  // the request.
  hosted::AutopilotController& real() { return *services_->hosted->autopilot; }
  // Takes the transition lock before begin() and keeps the guard until the coroutine ends, so the
  // request is registered while no other transition is under way. The authority is taken by value,
  // which keeps it alive in the coroutine.
  boost::asio::awaitable<bool> register_request(terminals::AutopilotAuthority authority) {
    auto locking = real().lock_transition();
    core::AsyncMutex::Guard guard = co_await std::move(locking);
    co_return real().begin(authority).has_value();
  }
  // The same values as restart_request() in the command's JSON form. The generation has to stay
  // equal to the one in authority(), or the command answers that the request is stale.
  core::Json restart_arguments() const {
    return request(core::Json{{"oldSessionId", old_session_.to_string()}, {"newSessionId", new_session_.to_string()},
                              {"agentId", scout_.to_string()},            {"paneId", pane_.to_string()},
                              {"runId", run_.to_string()},                {"generation", 3},
                              {"prompt", "Do the next thing"},            {"columns", 80},
                              {"rows", 24}});
  }
};

// Walks one request through its life: refused while none is registered, moved by the restart,
// stale when the same restart is sent again, and gone once the new terminal is ended.
TEST_F(AutopilotRestartCommand, TheActiveRequestMovesToTheNewTerminalWhichEndsIt) {
  EXPECT_EQ(call("restart_agent_terminal_for_autopilot", restart_arguments()),
            std::unexpected(error("autopilot_stale_request", "That Auto request is no longer active.")))
      << "no Auto request on the pane yet";
  // The stale answer comes before anything is ended, so the pane keeps its terminal.
  EXPECT_TRUE(running(old_session_));
  ASSERT_TRUE(pty::testing::block_on(state_.runtime().executor(), register_request(authority(old_session_))));
  auto restarted = call("restart_agent_terminal_for_autopilot", restart_arguments());
  ASSERT_TRUE(restarted.has_value()) << restarted.error().dump();
  EXPECT_EQ((*restarted)["sessionId"], new_session_.to_string());
  EXPECT_FALSE(running(old_session_));
  EXPECT_TRUE(real().ensure_authority(authority(new_session_)));
  EXPECT_FALSE(real().ensure_authority(authority(old_session_)));
  const core::Json owner = agent_owner(scout_, pane_);
  const std::string text = read_until(new_session_, owner, "agent-read:[Do the next thing\x1b[201~]");
  EXPECT_NE(text.find("agent-read:[Current Auto objective:]"), std::string::npos) << text;
  // The same restart again is stale: the request names the new terminal.
  EXPECT_EQ(call("restart_agent_terminal_for_autopilot", restart_arguments()),
            std::unexpected(error("autopilot_stale_request", "That Auto request is no longer active.")));
  // Ending the new terminal ends the Auto request on it.
  ASSERT_TRUE(call("terminate_terminal",
                   request(core::Json{{"sessionId", new_session_.to_string()}, {"owner", owner}})).has_value());
  EXPECT_FALSE(real().ensure_authority(authority(new_session_)));
  // The count shows that the request was removed, and not just moved on to some other authority.
  EXPECT_EQ(real().active_requests(), 0u);
}

// First a newer generation is active while the command sends an older one, then a terminal of
// another Agent is ended on the same pane. In both parts the registered request has to stay as it
// is.
TEST_F(AutopilotRestartCommand, AnotherGenerationOrAgentsRequestRestartsNothing) {
  terminals::AutopilotAuthority newer = authority(old_session_);
  // The arguments still say 3, so they differ from the active request in the generation alone, and
  // that is enough to refuse them.
  newer.generation = 4;
  ASSERT_TRUE(pty::testing::block_on(state_.runtime().executor(), register_request(newer)));
  EXPECT_EQ(call("restart_agent_terminal_for_autopilot", restart_arguments()),
            std::unexpected(error("autopilot_stale_request", "That Auto request is no longer active.")));
  EXPECT_TRUE(running(old_session_));
  EXPECT_FALSE(running(new_session_));
  // Ending a terminal of another Agent on that pane leaves the request be.
  const core::Uuid other = agent(domain::AgentEngine::Gemini, "");
  const core::Uuid other_session = core::Uuid::v4();
  ASSERT_TRUE(call("start_terminal", start_request(other_session, agent_owner(other, pane_))).has_value());
  ASSERT_TRUE(call("terminate_terminal", request(core::Json{{"sessionId", other_session.to_string()},
                                                            {"owner", agent_owner(other, pane_)}}))
                  .has_value());
  // Sharing the pane is not enough to cancel a request: the ended terminal belonged to another
  // Agent and another session.
  EXPECT_TRUE(real().ensure_authority(newer));
}

// Runs without the fixture: autopilot_restart_refusal looks at the request alone, so there is no
// store, terminal or controller here. The second half checks how the request is read from JSON.
TEST(AutopilotRestartRequest, FieldsAreCheckedBeforeAnythingIsLocked) {
  // Builds a request that passes, with new ids on each call, so the old and the new session differ
  // until an edit makes them equal.
  const auto valid = [] {
    return terminals::RestartAgentTerminalForAutopilotRequest{.old_session_id = core::Uuid::v4(),
                                                              .new_session_id = core::Uuid::v4(),
                                                              .agent_id = core::Uuid::v4(),
                                                              .pane_id = core::Uuid::v4(),
                                                              .run_id = core::Uuid::v4(),
                                                              .generation = 1,
                                                              .prompt = "Go",
                                                              .columns = 80,
                                                              .rows = 24};
  };
  using Edit = std::function<void(terminals::RestartAgentTerminalForAutopilotRequest&)>;
  // Each edit changes one field of a valid request, so a refusal has one cause. The pairs around a
  // limit, such as 2,000 and 2,001 bytes or 32,767 and 32,768 rows, show on which side the limit
  // itself falls.
  const struct {
    std::string name;
    Edit edit;
    bool accepted;
  } cases[] = {
      {"as it is", [](auto&) {}, true},
      {"the same session twice", [](auto& r) { r.new_session_id = r.old_session_id; }, false},
      {"a nil run", [](auto& r) { r.run_id = core::Uuid(); }, false},
      {"generation 0", [](auto& r) { r.generation = 0; }, false},
      {"2,000 bytes", [](auto& r) { r.prompt = std::string(2'000, 'x'); }, true},
      {"2,001 bytes", [](auto& r) { r.prompt = std::string(2'001, 'x'); }, false},
      {"only spaces", [](auto& r) { r.prompt = "   "; }, false},
      {"a carriage return", [](auto& r) { r.prompt = "a\rb"; }, false},
      {"tabs and line feeds", [](auto& r) { r.prompt = "a\tb\nc"; }, true},
      {"no columns", [](auto& r) { r.columns = 0; }, false},
      {"32,768 rows", [](auto& r) { r.rows = 32'768; }, false},
      {"32,767 rows", [](auto& r) { r.rows = 32'767; }, true},
  };
  for (const auto& c : cases) {
    auto request = valid();
    c.edit(request);
    const auto refusal = terminals::autopilot_restart_refusal(request);
    EXPECT_EQ(!refusal.has_value(), c.accepted) << c.name;
    // An accepted request has no refusal to look into, so the message is compared just for the
    // others.
    if (refusal) {
      EXPECT_EQ(refusal->message, "The Auto terminal request is invalid.") << c.name;
    }
  }
  // Read strictly, also as nine values in order.
  const auto& reader = terminals::describe(std::type_identity<terminals::RestartAgentTerminalForAutopilotRequest>{});
  const std::string id = core::Uuid::v4().to_string();
  // The order is old session, new session, Agent, pane, run, generation, prompt, columns, rows.
  // One id serves for all five and is still read: that the two sessions must differ is checked by
  // autopilot_restart_refusal and not by the reader.
  const core::Json positional = core::Json::array({id, id, id, id, id, 2, "Go", 80, 24});
  auto read = reader.read(positional, "$");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->generation, 2);
  core::Json named{{"oldSessionId", id}, {"newSessionId", id}, {"agentId", id}, {"paneId", id}, {"runId", id},
                   {"generation", 2},    {"prompt", "Go"},     {"columns", 80}, {"rows", 24}};
  EXPECT_TRUE(reader.read(named, "$").has_value());
  // One unknown name is enough to refuse an object that was read a moment ago.
  named["extra"] = true;
  EXPECT_FALSE(reader.read(named, "$").has_value());
  // Taken out again so that the next refusal can come from the generation alone.
  named.erase("extra");
  // 65,536 is one more than the largest unsigned 16-bit number, and it is refused while the JSON
  // is read, before the field checks above would see it.
  named["generation"] = 65'536;
  EXPECT_FALSE(reader.read(named, "$").has_value());
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
