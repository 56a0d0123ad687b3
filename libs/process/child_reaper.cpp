#include "libs/process/child_reaper.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/core/async/race.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/process/borrowed_descriptor.hpp"
#include "libs/process/process_tree.hpp"
#include "libs/process/session_sweeper.hpp"
#include "libs/process/thread_name.hpp"

namespace vz::pty {

namespace asio = boost::asio;

namespace detail {

// One child from its start to its reap. The loop's watch task owns the
// reaping; after the loop has stopped, the shutdown does.
struct Child {
  std::int32_t pid = 0;
  core::UniqueFd pidfd;
  core::UniqueFd slave;
  std::shared_ptr<StopState> stop;
  std::shared_ptr<ProcessExitSignal> exit = std::make_shared<ProcessExitSignal>();
  SessionSweep on_exit = SessionSweep::Kill;
  AtShutdown at_shutdown = AtShutdown::Kill;
  bool reaped = false;
  bool listed = false;  // with the session sweeper, until its session has ended
};

// One loop and the threads that run it.
struct Loop {
  explicit Loop(int threads) : io(threads) {}

  void start(std::size_t count, std::string_view name) {
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([this, thread_name = std::string(name)] {
        name_current_thread(thread_name);
        io.run();
      });
    }
  }

  // With every task cancelled and no work guard, the loop runs dry.
  void join() {
    work.reset();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

struct ReaperState {
  ReaperState(const core::Clock& c, const ReaperOptions& options) : clock(c), sweeper(options.sweeper) {
    const std::size_t output_threads = options.output_threads;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, output_threads); ++i) {
      output.push_back(std::make_unique<Loop>(1));
    }
  }

  // Spawns `task` on `loop` as an owned task. With the mutex held, not closed.
  void spawn_locked(Loop& loop, asio::awaitable<void> task, std::string_view name);
  // The same on an executor that is not the reaper's; `self` is this state.
  void spawn_elsewhere_locked(const std::weak_ptr<ReaperState>& self, const asio::any_io_executor& executor,
                              asio::awaitable<void> task, std::string_view name);
  void forget_task(std::uint64_t id);
  void forget_child(std::int32_t pid);
  void shutdown();

  const core::Clock& clock;
  const std::shared_ptr<const SessionSweeper> sweeper;
  // The children's watches: one thread, which their waits rely on.
  Loop reaping{1};
  // The output forwarders, spread over loops of one thread each: a
  // forwarder that reads, hands over and reads again stays on its thread
  // instead of being passed between threads at every chunk.
  std::vector<std::unique_ptr<Loop>> output;
  std::size_t next_output = 0;  // guarded by mutex

  std::mutex mutex;
  std::condition_variable starts_done;
  bool closed = false;
  std::size_t starting = 0;  // starts between their fork and their registration
  std::uint64_t next_task = 0;
  std::map<std::uint64_t, core::TaskHandle> tasks;
  std::map<std::int32_t, std::shared_ptr<Child>> children;
};

}  // namespace detail

using detail::Child;
using detail::ReaperState;

namespace {

IoError shut_down() { return IoError{ESHUTDOWN, "The terminal reaper has shut down."}; }

bool readable_now(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) > 0;
}

// Blocks until the leader has exited. The loop has made the pidfd
// non-blocking, so waitid(2) on it no longer waits by itself.
void wait_for_exit(const Child& child) {
  pollfd entry{.fd = child.pidfd.get(), .events = POLLIN, .revents = 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

// True while the exited leader is still ours to reap: a zombie that nobody
// else has reaped, so its process id (and with it its session id) cannot
// have been given to another process.
bool leader_observable(const Child& child) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// Reaps the exited leader.
TerminalExitStatus reap(const Child& child) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd.get()), &info, WEXITED) == 0) {
      return exit_status_from_siginfo(info);
    }
    if (errno != EINTR) return {};  // reaped elsewhere: how it ended is unknown
  }
}

// With the child reaped: the status goes to the session, and the slave goes
// so that the terminal's output ends once no process holds it any more.
void record_exit(Child& child, TerminalExitStatus status) {
  child.reaped = true;
  child.exit->set(std::move(status));
  child.stop->request_stop();
  child.slave.reset();
}

// A child whose pidfd could not be opened: the one wait by pid, on a child
// of ours that nothing else waits for.
void reap_without_pidfd(std::int32_t pid) {
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// A child whose session is to end with the program goes on the sweeper's
// list once it is watched, and off it once its session has been ended here,
// before its leader is reaped (so the number still names it meanwhile).
void list_with_sweeper(const SessionSweeper* sweeper, Child& child) {
  if (!sweeper || child.on_exit != SessionSweep::Kill || child.at_shutdown != AtShutdown::Kill) return;
  sweeper->watch(child.pid);
  child.listed = true;
}

void unlist(const SessionSweeper* sweeper, Child& child) {
  if (!child.listed) return;
  child.listed = false;
  sweeper->forget(child.pid);
}

// Outside the loop (a start that lost the race with the shutdown, or the
// shutdown itself): kill the session, wait for the leader, sweep once more
// for what it forked meanwhile, reap. A child to be released is only
// reaped when it has exited already, and never signalled.
void kill_and_reap(Child& child, const SessionSweeper* sweeper) {
  if (child.reaped) return;
  if (child.at_shutdown == AtShutdown::Release) {
    const bool exited = readable_now(child.pidfd.get()) && leader_observable(child);
    record_exit(child, exited ? reap(child) : TerminalExitStatus{});
    return;
  }
  (void)signal_owned_session(child.pid, SIGKILL);
  wait_for_exit(child);
  const bool observable = leader_observable(child);
  if (observable) (void)signal_owned_session(child.pid, SIGKILL);
  unlist(sweeper, child);
  record_exit(child, observable ? reap(child) : TerminalExitStatus{});
}

// Once the leader has exited: kill what is left of its session with the
// final sweeps (it stays a zombie meanwhile, so its session id cannot be
// reused), then reap it. A leader reaped elsewhere gets no signal.
asio::awaitable<void> finish(ReaperState& state, Child& child) {
  TerminalExitStatus status;
  if (leader_observable(child)) {
    const int sweeps = child.on_exit == SessionSweep::Kill ? kFinalSweeps : 0;
    for (int sweep = 0; sweep < sweeps; ++sweep) {
      if (sweep > 0) {
        auto pause = state.clock.sleep_for(kFinalSweepPause);
        co_await std::move(pause);
      }
      if (!leader_observable(child)) break;
      (void)signal_owned_session(child.pid, SIGKILL);
    }
    unlist(state.sweeper.get(), child);
    status = reap(child);
  }
  unlist(state.sweeper.get(), child);
  // Off the books first: whoever sees the exit also sees one child fewer.
  state.forget_child(child.pid);
  record_exit(child, std::move(status));
}

// The life of one child on the loop: while its session runs, wait for its
// exit or a stop request and nothing else; while it stops, sweep its
// session as the schedule says; once it has exited, finish it.
asio::awaitable<void> watch(ReaperState& state, std::shared_ptr<Child> child) {
  const auto executor = co_await asio::this_coro::executor;
  detail::BorrowedDescriptor exited(executor, child->pidfd.get());
  detail::BorrowedDescriptor stop_changed(executor, child->stop->change_descriptor());
  ContainmentSchedule schedule;
  while (!readable_now(child->pidfd.get())) {
    const StopLevel level = child->stop->load();
    if (auto signal_number = schedule.sweep(state.clock.now_monotonic(), level)) {
      (void)signal_owned_session(child->pid, *signal_number);
    }
    if (auto next = schedule.next_sweep()) {
      auto wait = core::either(exited.readable(), state.clock.sleep_until(*next));
      co_await std::move(wait);
    } else {
      auto wait = core::either(exited.readable(), stop_changed.readable());
      co_await std::move(wait);
    }
  }
  auto finishing = finish(state, *child);
  co_await std::move(finishing);
}

// Keeps the task in the reaper's books while it runs.
asio::awaitable<void> owned(ReaperState* state, std::uint64_t id, asio::awaitable<void> body) {
  struct Forget {
    ReaperState* state;
    std::uint64_t id;
    ~Forget() { state->forget_task(id); }
  } forget{state, id};
  try {
    co_await std::move(body);
  } catch (const asio::multiple_exceptions& both) {
    // Cancelled inside `a || b`: both sides end with the cancellation, and
    // the first one is what the task's owner should see.
    std::rethrow_exception(both.first_exception());
  }
}

// Takes a task on another executor off the reaper's books when it goes,
// while the books are still there. It is a parameter of the task's frame,
// so it also goes when the frame is destroyed before it ever ran (its
// io_context destroyed first), leaving no handle to a loop that is gone.
struct ForgetElsewhere {
  ForgetElsewhere(std::weak_ptr<ReaperState> state_, std::uint64_t id_) : state(std::move(state_)), id(id_) {}
  ForgetElsewhere(ForgetElsewhere&& other) noexcept : state(std::move(other.state)), id(other.id) {}
  ForgetElsewhere(const ForgetElsewhere&) = delete;
  ForgetElsewhere& operator=(const ForgetElsewhere&) = delete;
  ForgetElsewhere& operator=(ForgetElsewhere&&) = delete;
  ~ForgetElsewhere() {
    if (auto alive = state.lock()) alive->forget_task(id);
  }
  std::weak_ptr<ReaperState> state;
  std::uint64_t id;
};

asio::awaitable<void> owned_elsewhere([[maybe_unused]] ForgetElsewhere forget, asio::awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (const asio::multiple_exceptions& both) {
    std::rethrow_exception(both.first_exception());
  }
}

}  // namespace

namespace detail {

void ReaperState::spawn_elsewhere_locked(const std::weak_ptr<ReaperState>& self, const asio::any_io_executor& executor,
                                         asio::awaitable<void> task, std::string_view name) {
  const std::uint64_t id = next_task++;
  core::SpawnOptions options;
  options.name = name;
  tasks.emplace(id,
                core::spawn(executor, owned_elsewhere(ForgetElsewhere(self, id), std::move(task)), std::move(options)));
}

void ReaperState::spawn_locked(Loop& loop, asio::awaitable<void> task, std::string_view name) {
  const std::uint64_t id = next_task++;
  core::SpawnOptions options;
  options.name = name;
  tasks.emplace(id, core::spawn(loop.io.get_executor(), owned(this, id, std::move(task)), std::move(options)));
}

void ReaperState::forget_task(std::uint64_t id) {
  std::lock_guard lock(mutex);
  auto found = tasks.find(id);
  if (found == tasks.end()) return;
  // The task has ended: its handle lets it go without the cancel it would
  // send on the way out, which would find nothing to stop and, for a task
  // on another executor, might be posted to a loop that is going away with
  // the task (its frame destroyed with its io_context).
  found->second.detach();
  tasks.erase(found);
}

void ReaperState::forget_child(std::int32_t pid) {
  std::lock_guard lock(mutex);
  children.erase(pid);
}

void ReaperState::shutdown() {
  std::map<std::uint64_t, core::TaskHandle> running;
  {
    std::unique_lock lock(mutex);
    if (closed) return;
    closed = true;
    starts_done.wait(lock, [this] { return starting == 0; });
    running.swap(tasks);
  }
  for (auto& [id, task] : running) task.cancel();
  running.clear();
  for (auto& loop : output) loop->join();
  reaping.join();

  std::vector<std::shared_ptr<Child>> left;
  {
    std::lock_guard lock(mutex);
    for (auto& [pid, child] : children) left.push_back(child);
    children.clear();
  }
  for (auto& child : left) kill_and_reap(*child, sweeper.get());
}

}  // namespace detail

// --- handle -------------------------------------------------------------------

IoResult<WatchedChild> ReaperHandle::start_child(ChildStart start) const {
  const int slave = start.slave.get();
  start.command.dies_with_parent = true;
  auto child = std::make_shared<Child>();
  child->slave = std::move(start.slave);
  child->stop = std::move(start.stop);
  return start_watched(std::move(child), [&] { return start_on_slave(start.command, slave); });
}

IoResult<WatchedChild> ReaperHandle::start_piped_child(PipedChildStart start) const {
  auto child = std::make_shared<Child>();
  child->stop = std::move(start.stop);
  child->on_exit = start.on_exit;
  child->at_shutdown = start.at_shutdown;
  // A child the shutdown would kill must not outlive a program that dies
  // before it shuts down; a released one is meant to.
  start.command.dies_with_parent = start.at_shutdown == AtShutdown::Kill;
  return start_watched(std::move(child), [&] { return start_with_pipes(start.command, start.stdio); });
}

IoResult<WatchedChild> ReaperHandle::start_watched(std::shared_ptr<detail::Child> child,
                                                   const std::function<IoResult<ForkedChild>()>& fork_child) const {
  if (!state_) return std::unexpected(shut_down());
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(shut_down());
    ++state_->starting;
  }
  auto abandon_start = [this] {
    std::lock_guard lock(state_->mutex);
    --state_->starting;
    state_->starts_done.notify_all();
  };

  auto forked = fork_child();
  if (!forked) {
    abandon_start();
    return std::unexpected(forked.error());
  }
  const std::int32_t pid = forked->pid;
  child->pid = pid;
  // Our own child, not reaped by anyone yet: its pid cannot have been
  // reused, so this pidfd is its.
  child->pidfd = core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child->pidfd) {
    const IoError error{errno, {}};
    abandon_start();
    ::kill(pid, SIGKILL);
    ::kill(-pid, SIGKILL);
    reap_without_pidfd(pid);
    return std::unexpected(error);
  }
  if (forked->failed) {
    // It ends on its own right after reporting; the pidfd is still
    // blocking, so this waits for that.
    abandon_start();
    (void)reap(*child);
    return std::unexpected(*forked->failed);
  }
  {
    std::lock_guard lock(state_->mutex);
    --state_->starting;
    state_->starts_done.notify_all();
    if (!state_->closed) {
      state_->children.emplace(child->pid, child);
      list_with_sweeper(state_->sweeper.get(), *child);
      state_->spawn_locked(state_->reaping, watch(*state_, child), "terminal-reaper");
      return WatchedChild{.pid = child->pid, .exit = child->exit};
    }
  }
  // The reaper shut down while we forked: do here what it would have done.
  kill_and_reap(*child, nullptr);
  return std::unexpected(shut_down());
}

bool ReaperHandle::spawn(asio::awaitable<void> task, std::string_view name) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  detail::Loop& loop = *state_->output[state_->next_output++ % state_->output.size()];
  state_->spawn_locked(loop, std::move(task), name);
  return true;
}

bool ReaperHandle::spawn_on(const asio::any_io_executor& executor, asio::awaitable<void> task,
                            std::string_view name) const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return false;
  state_->spawn_elsewhere_locked(state_, executor, std::move(task), name);
  return true;
}

const core::Clock& ReaperHandle::clock() const { return state_->clock; }

std::size_t ReaperHandle::watched_children() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

// --- owner --------------------------------------------------------------------

ChildReaper::ChildReaper(const core::Clock& clock, ReaperOptions options)
    : state_(std::make_shared<ReaperState>(clock, options)) {
  state_->reaping.start(1, "terminal-process-wait");
  for (auto& loop : state_->output) loop->start(1, "terminal-output");
}

ChildReaper::~ChildReaper() { state_->shutdown(); }

}  // namespace vz::pty
