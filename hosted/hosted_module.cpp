/*
 * Builds the objects the hosted commands share, hands them to the other modules and winds them
 * down. Sign-out and the quit's cancel stage only interrupt and cancel, so the objects stay
 * usable; stopping them is left to the quit's last stage.
 */
#include "hosted/hosted_module.hpp"

#include "account/account_module.hpp"
#include "account/sign_in/auth_service.hpp"
#include "hosted/autopilot_controller.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "hosted/voice_requests.hpp"
#include "platform/module_context.hpp"

namespace vz::hosted {

void HostedModule::register_states(platform::ModuleStates& states) const {
  states.add(bearer);
  states.add(autopilot);
  states.add(voice_requests);
  // The Auto terminal restart and the terminal commands know the
  // controller by the interface they stand on.
  states.add(std::static_pointer_cast<terminals::AutopilotController>(autopilot));
}

boost::asio::awaitable<void> HostedModule::account_stage(platform::AccountStage stage) const {
  if (stage != platform::AccountStage::InterruptRequests) co_return;
  // A plain call that does not suspend, so the persona's requests are already interrupted while
  // the Auto cancellation is awaited.
  voice_requests->interrupt_all();
  auto cancelling = autopilot->cancel_all();
  co_await std::move(cancelling);
}

boost::asio::awaitable<void> HostedModule::cancel_requests() const {
  voice_requests->interrupt_all();
  auto cancelling = autopilot->cancel_all();
  co_await std::move(cancelling);
}

boost::asio::awaitable<void> HostedModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage == platform::QuitStage::CancelAutopilot) {
    auto cancelling = cancel_requests();
    co_await std::move(cancelling);
    co_return;
  }
  if (stage != platform::QuitStage::Last) co_return;
  // One after the other: the persona's requests are stopped only once the controller has finished
  // stopping.
  auto stopping = autopilot->stop();
  co_await std::move(stopping);
  auto joining = voice_requests->stop();
  co_await std::move(joining);
}

std::expected<std::shared_ptr<HostedModule>, domain::AppError> HostedModule::build(
    const platform::ModuleContext& context, const account::AccountModule& account, const std::string& app_version) {
  auto api = VelmoraBearerApi::production(account.hosted_service, context.blocking, app_version);
  // An error means the client could not be built. A null pointer without an error is no failure
  // and leaves the handle empty.
  if (!api) return std::unexpected(domain::AppError::startup(domain::StartupStage::HostedClient));
  auto module = std::make_shared<HostedModule>();
  module->bearer = std::make_shared<BearerHandle>();
  // Both are set or neither, as configured() expects. The handle itself exists either way, because
  // the commands dereference it to ask.
  if (*api && account.auth_service) {
    module->bearer->api = std::move(*api);
    module->bearer->tokens = account.auth_service;
  }
  module->autopilot = std::make_shared<AutopilotController>(context.executor);
  module->voice_requests = std::make_shared<VoiceRequests>(context.executor);
  return module;
}

}  // namespace vz::hosted
