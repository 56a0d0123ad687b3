#include "libs/process/child_reaper.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/process/process_tree.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using namespace std::chrono_literals;
using testing::Collected;
using testing::eventually;
using testing::number_after;
using testing::process_alive;
using testing::shell_launch;
using testing::thread_count;

// Gone for good: reaped, not even a zombie left.
bool reaped(int pid) { return ::kill(pid, 0) < 0 && errno == ESRCH; }

// A session started by the test, with what it printed so far.
struct Started {
  std::shared_ptr<TerminalSession> session;
  std::unique_ptr<TerminalOutputReceiver> output;
  Collected got;
  int pid = 0;
};

class Reaper : public testing::SessionFixture {
 protected:
  // Starts `script` (which prints "pid=$$" first) through `with`.
  Started start_with(NativePtyBackend& with, const std::string& script) {
    Started out;
    auto session = run(with.spawn(shell_launch("echo \"pid=$$\"; " + script)));
    EXPECT_TRUE(session.has_value());
    if (!session) return out;
    out.session = *session;
    out.output = output_of(*out.session);
    EXPECT_TRUE(read_until(*out.output, out.got, "pid="));
    EXPECT_TRUE(read_until(*out.output, out.got, "\n"));
    out.pid = number_after(out.got.text, "pid=");
    return out;
  }

  template <typename T>
  std::future<T> start_task(boost::asio::awaitable<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(operation),
                          [promise](std::exception_ptr error, T value) {
                            if (error) {
                              promise->set_exception(error);
                            } else {
                              promise->set_value(std::move(value));
                            }
                          });
    return future;
  }
};

TEST_F(Reaper, SixtyFourSessionsComeAndGoWithoutThreadsOfTheirOwn) {
  const std::size_t before = thread_count();
  std::vector<Started> sessions;
  for (int i = 0; i < 64; ++i) sessions.push_back(start_with(backend, "read line; exit 3"));
  EXPECT_EQ(reaper.watched_children(), 64u);
  EXPECT_EQ(thread_count(), before);

  // Half end by themselves, a quarter are terminated, a quarter released.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto& started = sessions[i];
    if (i % 2 == 0) {
      ASSERT_TRUE(run(started.session->write(core::to_bytes("go\n"))));
    } else if (i % 4 == 1) {
      ASSERT_TRUE(run(started.session->terminate_process_tree()));
    } else {
      started.session.reset();
    }
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto& started = sessions[i];
    SCOPED_TRACE(i);
    ASSERT_TRUE(read_to_end(*started.output, started.got));
    ASSERT_TRUE(started.got.exit.has_value());
    if (i % 2 == 0) {
      EXPECT_EQ(started.got.exit->code, 3);
    }
  }
  EXPECT_TRUE(eventually([&] { return reaper.watched_children() == 0; }));
  for (const auto& started : sessions) EXPECT_TRUE(reaped(started.pid)) << started.pid;
  sessions.clear();
  EXPECT_EQ(thread_count(), before);
}

TEST_F(Reaper, ProcessesItDidNotStartAreNeverReaped) {
  pid_t own = ::fork();
  if (own == 0) ::_exit(42);
  ASSERT_GT(own, 0);

  auto started = start_with(backend, "exit 0");
  ASSERT_TRUE(read_to_end(*started.output, started.got));
  EXPECT_TRUE(eventually([&] { return reaper.watched_children() == 0; }));

  // Still ours to reap, with its own status.
  int status = 0;
  ASSERT_EQ(::waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST_F(Reaper, QuietSessionsCostTheLoopsNoWakeUps) {
  std::vector<Started> sessions;
  for (int i = 0; i < 8; ++i) sessions.push_back(start_with(backend, "read line"));
  // Context switches of both loops' threads: every wake-up is one. (The
  // kernel keeps 15 bytes of a thread's name.)
  auto loop_switches = [] {
    long total = 0;
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const auto name = vz::testing::read_file(task.path() / "comm");
      if (name != "terminal-output\n" && name != "terminal-proces\n") continue;
      ++threads;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    return threads > 0 ? total : -1L;
  };
  ASSERT_GE(loop_switches(), 0);
  // Not deadlines: stretches of quiet in which nothing may wake the loops,
  // the first to let them finish with the starts.
  long before = loop_switches();
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(50ms);
    return std::exchange(before, loop_switches()) == before;
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(loop_switches(), before);
}

TEST_F(Reaper, GraceBeforeKillRunsOnTheClock) {
  core::ManualClock manual;
  ChildReaper timed(manual);
  NativePtyBackend timed_backend(NativePtyContext{timed.handle(), runtime.blocking()});
  auto started = start_with(timed_backend, "trap 'echo term-seen' TERM; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(read_until(*started.output, started.got, "ready"));

  auto terminating = start_task(started.session->terminate_process_tree());
  ASSERT_TRUE(read_until(*started.output, started.got, "term-seen"));
  // The reaper's next sweep and the termination's deadline.
  auto both_waiting = [&] { return eventually([&] { return manual.pending_waits() == 2; }); };
  for (int sweep = 1; sweep <= 7; ++sweep) {
    ASSERT_TRUE(both_waiting());
    manual.advance(100ms);
  }
  // 700 ms: still only SIGTERM, which the shell traps.
  ASSERT_TRUE(both_waiting());
  EXPECT_TRUE(process_alive(started.pid));
  EXPECT_EQ(terminating.wait_for(0ms), std::future_status::timeout);

  manual.advance(100ms);  // 800 ms: the first sweep past the grace is SIGKILL
  EXPECT_TRUE(eventually([&] { return !process_alive(started.pid); }));
  // The final sweeps pause on the clock too before the reap.
  ASSERT_TRUE(eventually([&] {
    manual.advance(kFinalSweepPause);
    return terminating.wait_for(1ms) == std::future_status::ready;
  }));
  EXPECT_TRUE(terminating.get());
  ASSERT_TRUE(read_to_end(*started.output, started.got));
  EXPECT_EQ(started.got.exit, (TerminalExitStatus{.code = 1, .signal = "Killed"}));
}

TEST_F(Reaper, ALeaderReapedElsewhereGetsNoMoreSweepsAndAnUnknownExit) {
  core::ManualClock manual;
  ChildReaper timed(manual);
  NativePtyBackend timed_backend(NativePtyContext{timed.handle(), runtime.blocking()});
  auto started = start_with(timed_backend, "read line");

  ::kill(started.pid, SIGKILL);
  // The first final sweep is out and the reaper pauses on the clock before
  // the next: the leader is reaped under its hands meanwhile.
  ASSERT_TRUE(eventually([&] { return manual.pending_waits() == 1; }));
  ASSERT_EQ(::waitpid(started.pid, nullptr, 0), started.pid);
  manual.advance(kFinalSweepPause);

  ASSERT_TRUE(read_to_end(*started.output, started.got));
  EXPECT_EQ(started.got.exit, TerminalExitStatus{});
  EXPECT_EQ(timed.watched_children(), 0u);
}

// True when no child of this process waits to be reaped.
bool no_zombie_children() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == 0;
}

TEST_F(Reaper, AChildThatCannotStartComesBackWithItsErrorAndIsReaped) {
  core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto stop = StopState::create();
  struct Case {
    std::string program;
    std::string folder;
    int error;
  };
  for (const Case& c : {Case{"/nonexistent/program", "/", ENOENT}, Case{"/bin/sh", "/nonexistent/folder", ENOENT},
                        Case{"/dev/null", "/", EACCES}}) {
    SCOPED_TRACE(c.program + " in " + c.folder);
    auto started = reaper.handle().start_piped_child(PipedChildStart{
        .command = {.program = c.program, .arguments = {}, .working_directory = c.folder, .environment = {}},
        .stdio = {.input = null.get(), .output = null.get(), .error = null.get()},
        .stop = stop});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().number, c.error);
    EXPECT_EQ(reaper.watched_children(), 0u);
    EXPECT_TRUE(no_zombie_children());
  }
}

TEST_F(Reaper, AChildStartedToBeReleasedOutlivesTheReaper) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  core::UniqueFd read_end(ends[0]), write_end(ends[1]);
  core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto owner = std::make_unique<ChildReaper>(clock);
  auto started = owner->handle().start_piped_child(PipedChildStart{
      .command = {.program = "/bin/sh", .arguments = {"-c", "read line"}, .working_directory = "/", .environment = {}},
      .stdio = {.input = read_end.get(), .output = null.get(), .error = null.get()},
      .stop = StopState::create(),
      .on_exit = SessionSweep::Keep,
      .at_shutdown = AtShutdown::Release});
  ASSERT_TRUE(started.has_value());
  read_end.reset();

  owner.reset();
  EXPECT_TRUE(process_alive(started->pid));
  EXPECT_EQ(started->exit->get(), TerminalExitStatus{});  // its end is not known here

  // Its end is now nobody's business but ours.
  write_end.reset();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(started->pid), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_EXITED);
}

TEST_F(Reaper, ShutdownKillsAndReapsWhatStillRuns) {
  const std::size_t before = thread_count();
  auto owner = std::make_unique<ChildReaper>(clock);
  NativePtyBackend doomed_backend(NativePtyContext{owner->handle(), runtime.blocking()});
  std::vector<Started> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(start_with(doomed_backend, "trap '' TERM HUP; read line"));
  // The reaping loop's thread and the output loop's.
  EXPECT_EQ(thread_count(), before + 1 + ReaperOptions{}.output_threads);

  owner.reset();
  EXPECT_EQ(thread_count(), before);
  for (auto& started : sessions) {
    EXPECT_TRUE(reaped(started.pid)) << started.pid;
    EXPECT_TRUE(started.session->process_exited());
    // The output ends: its forwarder was cancelled with the loop.
    EXPECT_TRUE(read_to_end(*started.output, started.got));
    EXPECT_TRUE(run(started.session->terminate_process_tree()));
    EXPECT_EQ(run(started.session->write(core::to_bytes("x"))), std::unexpected(core::PlatformError::Unavailable));
  }
  auto refused = run(doomed_backend.spawn(shell_launch("exit 0")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), core::PlatformError::OperationFailed);
}

// A task the reaper runs on someone else's executor: it runs there (on the
// thread that runs that executor), the shutdown cancels it without waiting
// for it, and it ends cleanly after the reaper's state is gone.
TEST_F(Reaper, ATaskOnAnotherExecutorIsOwnedButNotWaitedFor) {
  auto owner = std::make_unique<ChildReaper>(clock);
  boost::asio::io_context io;
  std::thread::id ran_on;
  bool cancelled = false;
  auto body = [&]() -> boost::asio::awaitable<void> {
    ran_on = std::this_thread::get_id();
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    try {
      co_await forever.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
  };
  ASSERT_TRUE(owner->handle().spawn_on(io.get_executor(), body(), "elsewhere"));
  io.poll();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Nothing runs `io` now: a shutdown that waited for the task would hang.
  owner.reset();
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(io.stopped());  // nothing of the task is left behind

  // A task whose executor goes away before it ever ran leaves the books
  // with its frame: the shutdown then has nothing to send there.
  auto keeper = std::make_unique<ChildReaper>(clock);
  {
    boost::asio::io_context short_io;
    ASSERT_TRUE(keeper->handle().spawn_on(short_io.get_executor(), body(), "never run"));
  }
  keeper.reset();

  ReaperHandle gone;
  {
    ChildReaper short_lived(clock);
    gone = short_lived.handle();
  }
  bool ran = false;
  auto never = [&]() -> boost::asio::awaitable<void> {
    ran = true;
    co_return;
  };
  EXPECT_FALSE(gone.spawn_on(io.get_executor(), never(), "refused"));
  io.restart();
  io.poll();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vz::pty
