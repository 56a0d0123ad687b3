#include "terminals/programs/agent_install_commands.hpp"

#include "account/session/signed_in_session.hpp"
#include "agents/discovery/agent_availability.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/programs/agent_install_service.hpp"

namespace vz::terminals {

boost::asio::awaitable<std::expected<agents::AgentAvailabilityView, domain::CommandFailure>>
reprobe_agent_availability_body(std::shared_ptr<TerminalManager> manager,
                                std::shared_ptr<agents::AgentAvailabilityService> availability,
                                ReprobeAgentAvailabilityRequest request) {
  if (request.supported_schema_version != 1) {
    co_return std::unexpected(domain::CommandFailure(
        domain::CommandError{"unsupported_schema", "This state was written by a newer Velmora build."}));
  }
  // Agent terminals opened from now on look for their programs anew.
  auto invalidating = manager->invalidate_native_agents();
  co_await std::move(invalidating);
  auto reprobing = availability->reprobe();
  co_return co_await std::move(reprobing);
}

boost::asio::awaitable<std::expected<AgentInstallPlanView, domain::CommandFailure>> plan_agent_install_body(
    std::shared_ptr<AgentInstallService> installs, PlanAgentInstallRequest request) {
  auto planning = installs->plan(request);
  co_return co_await std::move(planning);
}

boost::asio::awaitable<std::expected<AgentInstallStartView, domain::CommandFailure>> start_agent_install_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentInstallService> installs,
    StartAgentInstallRequest request) {
  auto starting = installs->start(*session, request);
  co_return co_await std::move(starting);
}

boost::asio::awaitable<std::expected<AgentInstallCompleteView, domain::CommandFailure>> complete_agent_install_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<AgentInstallService> installs,
    CompleteAgentInstallRequest request) {
  auto completing = installs->complete(*session, request);
  co_return co_await std::move(completing);
}

}  // namespace vz::terminals
