#pragma once

// The window's commands over agent programs: re-probing which are
// installed, previewing an install's command line, and running an install,
// sign-in or prerequisite terminal to its completion. The command surface
// has already refused callers other than the main window and read the
// request strictly. Any task of the runtime.
//
//   reprobe_agent_availability  {supportedSchemaVersion}: the terminal
//       manager forgets the agent programs it found, then availability is
//       probed again (one probe for every caller in flight)
//   plan_agent_install          {supportedSchemaVersion, engine, action}:
//       the line the install terminal would run, before the user confirms
//   start_agent_install, complete_agent_install: agent_install_service.hpp

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "terminals/programs/agent_install_records.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::agents {
class AgentAvailabilityService;
}

namespace vz::terminals {

class AgentInstallService;
class TerminalManager;

boost::asio::awaitable<std::expected<agents::AgentAvailabilityView, domain::CommandFailure>>
reprobe_agent_availability_body(std::shared_ptr<TerminalManager> manager,
                                std::shared_ptr<agents::AgentAvailabilityService> availability,
                                ReprobeAgentAvailabilityRequest request);
boost::asio::awaitable<std::expected<AgentInstallPlanView, domain::CommandFailure>> plan_agent_install_body(
    std::shared_ptr<AgentInstallService> installs, PlanAgentInstallRequest request);
boost::asio::awaitable<std::expected<AgentInstallStartView, domain::CommandFailure>> start_agent_install_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentInstallService> installs,
    StartAgentInstallRequest request);
boost::asio::awaitable<std::expected<AgentInstallCompleteView, domain::CommandFailure>> complete_agent_install_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentInstallService> installs,
    CompleteAgentInstallRequest request);

}  // namespace vz::terminals
