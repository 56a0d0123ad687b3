#pragma once

// The installs of agent programs in progress, at most one per engine, and
// the two commands that drive them.
//
//   start     checks the request, takes the start lock (held to the reply)
//             and one effect of the signed-in session, registers the install
//             (the same session id keeps its entry: a retry or re-attach;
//             another replaces the engine's entry, whose terminal is ended),
//             and starts the install terminal in the user's home folder
//             through the terminal manager, which plans the line from the
//             catalog for each shell in turn. The session is tracked as
//             account-scoped work before the reply.
//   complete  takes the engine's entry out when it carries the request's
//             install id, makes the terminal manager forget the agent
//             programs it found, releases the start lock, then re-probes
//             availability and answers whether the engine is now found.
//
// Lock order: the start lock, then the session's effect, then the table's
// mutex, which is held only for its lookups and updates and never across a
// wait. Nothing is stored: installs of an earlier run are unknown. Any task
// of the runtime; the catalog outlives the service, which holds the clock and
// the availability service.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "account/session/entitled_command.hpp"
#include "domain/agent/engine_catalog.hpp"
#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/clock.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/programs/agent_install_records.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::agents {
class AgentAvailabilityService;
}

namespace vz::terminals {

struct InstallEntry {
  std::string display_line;  // empty until a terminal was spawned for it
  core::SteadyTime started_at;
  core::Uuid install_id;
  core::Uuid session_id;
  domain::AgentInstallAction action = domain::AgentInstallAction::Install;
};

class AgentInstallService {
 public:
  struct Dependencies {
    TerminalManager manager;
    std::shared_ptr<agents::AgentAvailabilityService> availability;
    std::filesystem::path home;  // where install terminals start
    std::shared_ptr<const core::Clock> clock;
    const domain::EngineCatalog& catalog;
  };
  explicit AgentInstallService(Dependencies dependencies);

  boost::asio::awaitable<std::expected<AgentInstallStartView, domain::CommandFailure>> start(
      const account::SignedInSession& session, StartAgentInstallRequest request);
  boost::asio::awaitable<std::expected<AgentInstallCompleteView, domain::CommandFailure>> complete(
      const account::SignedInSession& session, CompleteAgentInstallRequest request);

  // The preview of `start`: the line the first shell of this machine that
  // can plan it would run, with the method's kind and the docs page.
  boost::asio::awaitable<std::expected<AgentInstallPlanView, domain::CommandFailure>> plan(
      PlanAgentInstallRequest request);

  // The engine's entry (tests).
  std::optional<InstallEntry> entry(domain::AgentEngine engine) const;

 private:
  // The start lock, then one effect of the signed-in session; the effect
  // ends first when the hold goes.
  struct Hold {
    core::AsyncMutex::Guard start;
    account::EntitledCommand entitled;
    account::AuthenticatedEffect effect;
  };
  boost::asio::awaitable<std::expected<Hold, domain::CommandFailure>> hold(const account::SignedInSession& session);

  struct Begin {
    core::Uuid install_id;
    std::optional<InstallEntry> replaced;
  };
  Begin register_start(const StartAgentInstallRequest& request);
  boost::asio::awaitable<std::expected<void, domain::CommandFailure>> end_replaced(const account::SignedInSession& session,
                                                                                domain::AgentEngine engine,
                                                                                const Begin& begin);
  void remove_if_current(domain::AgentEngine engine, core::Uuid install_id);

  Dependencies dependencies_;
  core::AsyncMutex start_lock_;
  mutable std::mutex table_mutex_;
  std::unordered_map<domain::AgentEngine, InstallEntry> table_;  // guarded by table_mutex_
};

}  // namespace vz::terminals
