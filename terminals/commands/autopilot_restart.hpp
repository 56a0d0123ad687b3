#pragma once

// `restart_agent_terminal_for_autopilot`: gives a standing Agent that runs
// Auto in its terminal a fresh terminal for the next objective. The pane's
// running terminal is ended and a new one of the Agent's engine program is
// started in its home with the brief and the objective pasted in, all for
// one active Auto request, which the autopilot controller confirms before
// every irreversible step and which moves onto the new terminal at the end.
//
// Refusals, besides the terminal failures and the sign-in errors:
//   invalid_request  "The Auto terminal request is invalid."    the fields
//   autopilot_stale_request  "That Auto request is no longer active."
//   invalid_request  "This Agent does not use terminal Auto."
//   agent_terminal_home_unavailable  "This Agent's protected home is
//                    unavailable. Reopen the Agent and try again."
//   and the Agent lookup's "The agent is invalid." / "The agent no longer
//   exists."

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/manager/terminal_start_result.hpp"

namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account
namespace vz::agents {
class AgentMindService;
}
namespace vz::core {
class BlockingPool;
}
namespace vz::persistence {
class PersistenceService;
}

namespace vz::terminals {

class TerminalAttachmentStore;
class WorkspaceTerminals;

// The request: {oldSessionId, newSessionId, agentId, paneId, runId,
// generation, prompt, columns, rows}, all required; also a nine-element
// array in that order.
struct RestartAgentTerminalForAutopilotRequest {
  core::Uuid old_session_id;
  core::Uuid new_session_id;
  core::Uuid agent_id;
  core::Uuid pane_id;
  core::Uuid run_id;
  std::uint16_t generation = 0;
  std::string prompt;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};
VZ_DESCRIBED(RestartAgentTerminalForAutopilotRequest);

// The refusal of the request's own rules, nothing when it may go on.
std::optional<domain::CommandError> autopilot_restart_refusal(const RestartAgentTerminalForAutopilotRequest& request);

// The answer to a request that is no longer its pane's active Auto request.
inline constexpr domain::CommandError kStaleAutopilotRequest{"autopilot_stale_request",
                                                             "That Auto request is no longer active."};

// One Auto request, as the controller names it.
struct AutopilotAuthority {
  core::Uuid agent_id;
  core::Uuid pane_id;
  core::Uuid session_id;
  core::Uuid run_id;
  std::uint16_t generation = 0;

  bool operator==(const AutopilotAuthority&) const = default;
};

// What the restart and the end of an agent pane's terminal need of the
// autopilot controller, which keeps at most one active Auto request per
// pane. Any task may call it.
class AutopilotController {
 public:
  virtual ~AutopilotController() = default;
  // The single lock of every autopilot transition, held by the guard.
  virtual boost::asio::awaitable<core::AsyncMutex::Guard> lock_transition() = 0;
  // Whether `authority` is its pane's active request.
  virtual bool ensure_authority(const AutopilotAuthority& authority) = 0;
  // Under the controller's record lock: when the pane's active request is
  // still `authority`, it names `session` from now on; false otherwise.
  virtual bool move_to_session(const AutopilotAuthority& authority, core::Uuid session) = 0;
  // A terminal of an agent pane ended: under the transition lock, the
  // pane's request goes when it is that Agent's on that session.
  virtual boost::asio::awaitable<void> cancel_for_terminal(core::Uuid agent, core::Uuid pane, core::Uuid session) = 0;
};

boost::asio::awaitable<std::expected<TerminalStartResult, domain::CommandFailure>> restart_agent_terminal_for_autopilot(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<agents::AgentMindService> minds,
    std::shared_ptr<WorkspaceTerminals> starts, std::shared_ptr<TerminalAttachmentStore> attachments,
    std::shared_ptr<core::BlockingPool> blocking, std::shared_ptr<AutopilotController> controller,
    RestartAgentTerminalForAutopilotRequest request);

}  // namespace vz::terminals
