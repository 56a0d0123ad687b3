#pragma once

// The hosted service module: the bearer client of the service calls made
// for the signed-in user (velmora_bearer_api.hpp), with the sign-in service
// as its token source, and the Auto controller (autopilot_controller.hpp).
// Without a hosted service the bearer handle stays empty and the commands
// answer that none is set up; the controller exists either way, so that
// ending an agent pane's terminal and the Auto terminal restart find it.
//
// Sign-out's InterruptRequests and the quit's CancelAutopilot stage
// (`cancel_requests`) cancel every Auto request and interrupt the persona's
// requests (voice_requests.hpp); quit's Last stage joins the service calls
// still running.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "platform/app_module.hpp"

namespace vz::account {
struct AccountModule;
}
namespace vz::platform {
struct ModuleContext;
}

namespace vz::hosted {

class AutopilotController;
class VoiceRequests;
struct BearerHandle;

struct HostedModule final : platform::AppModule {
  std::shared_ptr<BearerHandle> bearer;
  std::shared_ptr<AutopilotController> autopilot;
  std::shared_ptr<VoiceRequests> voice_requests;

  void register_states(platform::ModuleStates& states) const override;
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;
  boost::asio::awaitable<void> cancel_requests() const;

  // Fails (the stage "hosted_client") when a hosted service is set up but
  // its bearer client cannot be built.
  static std::expected<std::shared_ptr<HostedModule>, domain::AppError> build(const platform::ModuleContext& context,
                                                                                const account::AccountModule& account,
                                                                                const std::string& app_version);
};

}  // namespace vz::hosted
