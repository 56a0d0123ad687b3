// The quit's terminal stage against the real terminal host: two shells and
// one agent pane (a stand-in agent program) held by the daemon. A detach
// leaves all three running there, counts the agent and keeps its staged
// files; ending the sessions ends every one of them. The kept-running
// notice's words and its 300 ms bound, on the manual clock.

#include <signal.h>

#include <chrono>
#include <filesystem>

#include <boost/asio/strand.hpp>

#include "app/app_modules.hpp"
#include "app/lifecycle/lifecycle_module.hpp"
#include "app/lifecycle/restore_summary.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "app/test_support/desktop_side.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/pty_host/host_files.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/terminal_host/host_router.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSide;

// Begins with the eight-byte PNG signature; what follows is filler and no real image data. The
// escape \x89 ends at P, which is no hex digit, and there is no zero byte inside, so the
// string_view covers the whole text.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n-pixels-";

// The log lines written while it lives; read while the host's threads still
// write, so behind a lock of its own.
class LockedLog {
 public:
  // The sink captures this, so the object must stay where it is, hence the deleted copies. It is
  // installed in the constructor's body, when mutex_ and lines_ already exist, as a line may
  // arrive from another thread at once.
  LockedLog() {
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the sink is replaced while mutex_ and lines_ are
  // still there. It sets an empty sink and does not put an earlier one back: two of these must not
  // overlap in one test.
  ~LockedLog() { core::set_log_sink({}); }
  LockedLog(const LockedLog&) = delete;
  LockedLog& operator=(const LockedLog&) = delete;
  // Matches part of a line: "kept=1" would also be found in "kept=10".
  bool contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(lines_,
                               [text](const std::string& line) { return line.find(text) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Every test starts with three live sessions in a real host process that outlives the desktop
// side. The tests then run the quit stages with one intent and compare three views of the outcome:
// the log, the recorded notices and the host's own session list.
class QuitTerminalsInTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home/project", "data", "shell", "bin"}) fs::create_directories(dir_ / name);
    fs::create_symlink(VZ_PTY_HOST_PROGRAM, dir_ / "bin" / "velmora-pty-host");
    ::setenv("SHELL", "/bin/sh", 1);
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"claude"},
                      std::string("printf 'agent-ready\\n'\nread line\n"));
    // Made after SHELL is set, so the processes it starts inherit that value.
    side_.emplace(dir_.path());
    // A failed ASSERT here skips the test body, but TearDown still runs; the optional members may
    // be reset while empty.
    ASSERT_TRUE(
        side_->call("terminal_host_set_keep_agents_running", core::Json{{"schemaVersion", 1}, {"enabled", true}}));
    // The temporary folder's path may contain a symbolic link. The project path is built from the
    // resolved home, so the two share one prefix.
    const fs::path home = fs::canonical(dir_ / "home");
    auto enrolled = run(persistence::add_workspace(side_->services->persistence, home / "project", home));
    ASSERT_TRUE(enrolled.has_value());
    workspace_ = enrolled->summary.id;
    // Takes the place of real desktop notifications. The lambda points into the fixture, and
    // notices_ would be destroyed before side_, so TearDown has to reset side_ first. authorized_
    // is read at each post, which lets a test change the answer between two quits.
    side_->state.register_state(std::make_shared<QuitNotices>(
        QuitNotices{[this](std::string title, std::string body) -> boost::asio::awaitable<bool> {
          // Recorded before the answer is given, so a refused notice shows up in notices_ too.
          notices_.emplace_back(std::move(title), std::move(body));
          co_return authorized_;
        }}));

    const domain::TerminalOwner shell{domain::TerminalOwner::Workspace{workspace_, {}}};
    for (int i = 0; i < 2; ++i) shells_.push_back(start(shell));
    // The one owner here that names an agent engine; an agent count of 1 in the tests comes from
    // this pane alone.
    agent_ = start(domain::TerminalOwner{
        domain::TerminalOwner::WorkspaceLaunch{workspace_, core::Uuid::v4(), domain::AgentEngine::ClaudeCode}});
  }
  void TearDown() override {
    side_.reset();
    const pty::HostPaths paths(fs::canonical(dir_ / "shell") / "pty-host");
    if (auto record = pty::HostInfo::read(paths.info()); record) ::kill(record->pid, SIGKILL);
    programs_.reset();
  }

  // Starts a terminal through the command, as a client would. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value. The error is read only when the first check
  // fails, so a success never touches it.
  core::Uuid start(const domain::TerminalOwner& owner) {
    const core::Uuid session = core::Uuid::v4();
    auto started = side_->call("start_terminal", core::Json{{"sessionId", session.to_string()},
                                                            {"owner", domain::to_json(owner)},
                                                            {"rows", 24},
                                                            {"columns", 80},
                                                            {"confirmedByBuilder", true}});
    EXPECT_TRUE(started.has_value()) << started.error().dump();
    auto terminal = manager().admitted(session);
    // Without this a test could pass on a terminal held by the app's own process, which says
    // nothing about detaching.
    EXPECT_TRUE(terminal && terminal->persistent) << "the host holds it";
    return session;
  }
  terminals::TerminalManager& manager() { return *side_->services->terminals->terminal_manager; }
  // Asks the host itself and not the manager, so it shows what really runs after a quit. The list
  // can carry sessions that are no longer alive, and these are dropped. A failed call fails the
  // test and gives an empty list.
  std::vector<pty::SessionInfo> host_sessions() {
    auto listed = run(side_->services->terminal_host->terminal_host_backend->list());
    EXPECT_TRUE(listed.has_value());
    std::vector<pty::SessionInfo> alive;
    for (const pty::SessionInfo& info : listed.value_or(std::vector<pty::SessionInfo>{})) {
      if (info.alive) alive.push_back(info);
    }
    return alive;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    // On a strand, as the program's own tasks run.
    return pty::testing::block_on(boost::asio::make_strand(side_->state.runtime().executor()), std::move(operation));
  }
  // Chosen over the template for awaitable<void>. It wraps the operation so that it yields a bool,
  // which the template can return. The operation is passed as a parameter, so the wrapper's
  // coroutine frame owns it until it ends.
  void run(boost::asio::awaitable<void> operation) {
    auto wrapped = [](boost::asio::awaitable<void> op) -> boost::asio::awaitable<bool> {
      co_await std::move(op);
      co_return true;
    };
    (void)run(wrapped(std::move(operation)));
  }
  // Runs two stages of the quit in this order with the same intent; the app itself stays up, so a
  // test can look at the state afterwards or quit again.
  void quit_stage(AppExitIntent intent) {
    ShellQuitStages stages(side_->state, app_);
    run(stages.record_lifecycle(intent));
    run(stages.prepare_terminals(intent));
  }

  // Declared first and so destroyed last: the files outlive the members that use them.
  vz::testing::TempDir dir_;
  std::optional<terminal_commands::testing::FakeAgentPrograms> programs_;
  std::optional<DesktopSide> side_;
  testing::FakeAppHandle app_;
  core::Uuid workspace_;
  std::vector<core::Uuid> shells_;
  core::Uuid agent_;
  bool authorized_ = true;
  std::vector<std::pair<std::string, std::string>> notices_;
};

TEST_F(QuitTerminalsInTheHost, ADetachLeavesEverySessionRunningAndCountsTheAgent) {
  auto& attachments = *side_->services->terminals->terminal_attachments;
  ASSERT_TRUE(attachments.stage_image(agent_, terminals::TerminalImageFormat::Png, core::to_bytes(kPng)));
  const core::Uuid gone = core::Uuid::v4();
  // A second image for an id that no session has. The teardown must tell the two apart and remove
  // only this one.
  ASSERT_TRUE(attachments.stage_image(gone, terminals::TerminalImageFormat::Png, core::to_bytes(kPng)));

  // Desktop notifications not allowed: the notice is tried, not shown.
  authorized_ = false;
  {
    LockedLog log;
    quit_stage(AppExitIntent::Detach);
    // kept counts agents, not sessions: all three go on running, but the two shells are not in the
    // number.
    EXPECT_TRUE(log.contains("event=quit.terminals_prepared ended=0 kept=1"));
    EXPECT_TRUE(log.contains("event=quit.kept_running_notice posted=false"));
  }
  authorized_ = true;
  {
    LockedLog log;
    // The first detach ended nothing, so the same three sessions can go through a second one.
    quit_stage(AppExitIntent::Detach);
    EXPECT_TRUE(log.contains("event=quit.kept_running_notice posted=true"));
  }
  const std::pair<std::string, std::string> singular{"1 agent keeps running", "Open Velmora to see it."};
  EXPECT_EQ(notices_, (std::vector{singular, singular}));
  EXPECT_EQ(host_sessions().size(), 3u) << "the host keeps all three running";

  // What the next start is told.
  RestoreSummaryState next;
  // A fresh cell stands for the next process and has to read the record. The version must equal
  // the recorded one, or the reason would be an update. Reading deletes the record.
  const RestoreSummary summary =
      run(next.get_or_load(side_->services->persistence, version_text(app_.context().package.version)));
  EXPECT_EQ(summary.reason.kind, RestoreReasonKind::Quit);
  EXPECT_EQ(summary.agents_kept_running, 1);
  EXPECT_FALSE(summary.sessions_ended);

  run(quit_teardown(side_->state, app_));
  EXPECT_TRUE(fs::exists(attachments.root() / agent_.to_string())) << "the agent keeps running with its files";
  EXPECT_FALSE(fs::exists(attachments.root() / gone.to_string()));
  EXPECT_FALSE(side_->services->lifecycle->keep_alive->lease().send(LaneMessage{LaneMessage::Hold{false}}))
      << "the teardown's last step shut keep-alive down";
}

TEST_F(QuitTerminalsInTheHost, EndingTheSessionsEndsEveryTerminalAndPostsNoNotice) {
  LockedLog log;
  quit_stage(AppExitIntent::EndSessions);
  EXPECT_TRUE(log.contains("event=quit.terminals_prepared ended=3 kept=0"));
  EXPECT_FALSE(log.contains("quit.kept_running_notice"));
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(host_sessions().empty());
  EXPECT_TRUE(manager().session_ids().empty());
}

// The log alone would look the same with nothing running, as ended and kept are both 0; the host's
// list shows that the three sessions live on.
TEST_F(QuitTerminalsInTheHost, AnUpdateDetachesButCountsNoAgent) {
  LockedLog log;
  quit_stage(AppExitIntent::Update);
  EXPECT_TRUE(log.contains("event=quit.terminals_prepared ended=0 kept=0"));
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(host_sessions().size(), 3u);
}

TEST(KeptRunningNotice, SaysHowManyAndGivesUpAfterThreeHundredMilliseconds) {
  EXPECT_EQ(kept_running_notice(1),
            std::make_pair(std::string("1 agent keeps running"), std::string("Open Velmora to see it.")));
  EXPECT_EQ(kept_running_notice(3),
            std::make_pair(std::string("3 agents keep running"), std::string("Open Velmora to see them.")));

  auto clock = std::make_shared<core::ManualClock>();
  boost::asio::io_context io;
  auto never = std::make_shared<core::SetOnce<bool>>();
  // Waits on a value that is never set, so only the time limit can finish the post.
  const QuitNotices hanging{[never](std::string, std::string) -> boost::asio::awaitable<bool> {
    co_await never->wait();
    co_return true;
  }};
  std::optional<bool> posted;
  boost::asio::co_spawn(io, post_kept_running_notice(&hanging, *clock, 2),
                        [&posted](std::exception_ptr, bool answer) { posted = answer; });
  // co_spawn only queues the coroutine. This poll runs it up to its wait, so the limit counts from
  // clock time 0; without it the 299 ms would pass before the wait began.
  io.poll();
  clock->advance(299ms);
  io.poll();
  EXPECT_FALSE(posted.has_value());
  // Reaches exactly 300 ms: unanswered at 299, given up at 300, with the same false as a refused
  // notice.
  clock->advance(1ms);
  io.poll();
  EXPECT_EQ(posted, false);
  // With no notices registered the answer is false, and the clock need not move.
  EXPECT_FALSE(vz::testing::run_to_completion(io, post_kept_running_notice(nullptr, *clock, 2)));
}

}  // namespace
}  // namespace vz::app
