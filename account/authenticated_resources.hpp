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
// The application state builds one for the process. The teardown that
// stops the registered work comes with the sign-in service; until then the
// registry only collects.

#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/effect_gate.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/uuid.hpp"

namespace vz::account {

class AuthenticatedResources {
 public:
  EffectGate& gate() { return gate_; }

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
  EffectGate gate_;
  core::AsyncMutex terminals_mutex_;
  std::set<core::Uuid> terminals_;  // guarded by terminals_mutex_
  core::AsyncMutex chat_runs_mutex_;
  std::map<core::Uuid, core::Uuid> chat_runs_;  // thread -> run, guarded by chat_runs_mutex_
};

}  // namespace vz::account
