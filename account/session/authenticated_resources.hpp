#pragma once

// The registry of the work that acts for the signed-in account, and the
// owner of the session's effect gate. Commands that start a terminal or a
// chat turn for the account record it here and forget it when it ends, so
// that a sign-out can stop what is still running; the sign-out teardown
// takes the gate's exclusive side and so waits for every effect in flight.
//
// The registries hold ids only: tracking neither keeps the work alive nor
// owns it. Every operation holds its registry's lock for the one insert,
// removal or copy; none fails. Any task of the runtime.
//
// The application state builds one for the process and hands it to the
// sign-in service as its teardown. The services whose account work the
// teardown stops are attached once at start-up as `AccountWork`; a service
// the program has not built is left empty and its step is skipped.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/session/auth_teardown.hpp"
#include "account/session/effect_gate.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/uuid.hpp"

namespace vz::account {

// Runs work on the window's main thread.
class MainThreadPoster {
 public:
  virtual ~MainThreadPoster() = default;
  // Queues `task` for the main thread; false when it cannot be queued. A
  // queued task may also be dropped unrun (the loop ended).
  virtual bool post(std::function<void()> task) = 0;
};

// What the terminal manager reports of ending the account's terminals.
struct TerminalsEnded {
  std::vector<core::Uuid> ended;
  bool all_ended = false;  // no failed host kill_all and no failed terminate
};

enum class ChatRunCancel : std::uint8_t { Ended, NotFound, Failed };

// The services whose account work a teardown stops, in the order it stops
// them. Every member may be empty: that step is skipped.
struct AccountWork {
  std::function<boost::asio::awaitable<void>()> interrupt_account_requests;
  std::function<boost::asio::awaitable<void>()> close_live_voice;
  std::function<boost::asio::awaitable<void>()> interrupt_task_executions;
  std::function<boost::asio::awaitable<void>()> stop_scheduler;
  std::function<boost::asio::awaitable<void>()> stop_plugins;
  std::function<boost::asio::awaitable<void>()> stop_message_wakes;
  std::function<boost::asio::awaitable<void>()> cancel_reflections;
  // Ends the listed terminals (and every session of the terminal host).
  std::function<boost::asio::awaitable<TerminalsEnded>(std::vector<core::Uuid>)> end_terminals;
  // Cancels one tracked chat turn of its owner.
  std::function<boost::asio::awaitable<ChatRunCancel>(core::Uuid thread_id, core::Uuid run_id)> cancel_chat_run;
  // Forgets the browser pane's surfaces for a new renderer document; false
  // on failure.
  std::function<bool()> begin_renderer_navigation;
  // Resets the native browser surfaces; runs on the main thread through
  // `main_thread`.
  std::function<bool()> reset_native_browser_surfaces;
  std::shared_ptr<MainThreadPoster> main_thread;
  std::function<boost::asio::awaitable<void>()> cancel_account_scoped_work;
  std::function<void(std::string_view name, std::chrono::nanoseconds elapsed)> record_duration;
  // Not a teardown step: starts the routine scheduler unless it runs. Every
  // effect begun for the signed-in session calls it, so that routines run
  // again once the account is in use after a sign-out. Answers at once.
  std::function<void()> start_scheduler;
};

class AuthenticatedResources final : public AuthTeardown {
 public:
  EffectGate& gate() { return gate_; }

  // Set once at start-up, before the first teardown can run.
  void attach_work(AccountWork work) { work_ = std::move(work); }

  // An effect of the signed-in session has begun (EntitledCommand::begin_effect).
  void effect_begun() const {
    if (work_.start_scheduler) work_.start_scheduler();
  }

  // Stops every kind of account work in a fixed order and ends the tracked
  // terminals and chat turns. No step's failure stops it; Incomplete when
  // a terminal, a chat turn or the browser reset did not end, and what did
  // not end stays tracked for the next teardown.
  boost::asio::awaitable<TeardownResult> teardown(TeardownScope scope) override;

  boost::asio::awaitable<void> track_terminal(core::Uuid session_id);
  boost::asio::awaitable<void> forget_terminal(core::Uuid session_id);
  // At most one tracked turn per thread: a new one replaces the old.
  boost::asio::awaitable<void> track_chat_run(core::Uuid thread_id, core::Uuid run_id);
  // Removes the thread's entry only while it still names this run.
  boost::asio::awaitable<void> forget_chat_run(core::Uuid thread_id, core::Uuid run_id);
  // Removes the thread's entry whatever run it names.
  boost::asio::awaitable<void> forget_chat_thread(core::Uuid thread_id);

  // Copies of the registries, as the teardown takes them.
  boost::asio::awaitable<std::vector<core::Uuid>> terminals();
  boost::asio::awaitable<std::vector<std::pair<core::Uuid, core::Uuid>>> chat_runs();

 private:
  boost::asio::awaitable<void> stop_services_under_gate();
  boost::asio::awaitable<bool> end_terminals(std::vector<core::Uuid> ids);
  boost::asio::awaitable<bool> end_chat_runs(std::vector<std::pair<core::Uuid, core::Uuid>> pairs);
  boost::asio::awaitable<bool> reset_browser_surfaces();

  AccountWork work_;
  EffectGate gate_;
  core::AsyncMutex terminals_mutex_;
  std::set<core::Uuid> terminals_;  // guarded by terminals_mutex_
  core::AsyncMutex chat_runs_mutex_;
  std::map<core::Uuid, core::Uuid> chat_runs_;  // thread -> run, guarded by chat_runs_mutex_
};

}  // namespace vz::account
