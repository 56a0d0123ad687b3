/*
 * Builds the presence service with its backend and ties it to the program's life cycle. build
 * fills `presence`, register_states hands it to the module states, and the sign-out and quit hooks
 * each clear it at a single stage. At other stages, or while `presence` is null, the hooks return
 * without doing anything.
 */
#include "notifications/presence_module.hpp"

#include "notifications/presence_service.hpp"
#include "platform/notifications/discord_ipc.hpp"

namespace vz::notifications {

void PresenceModule::register_states(platform::ModuleStates& states) const { states.add(presence); }

boost::asio::awaitable<void> PresenceModule::account_stage(platform::AccountStage stage) const {
  if (stage != platform::AccountStage::CancelWork || !presence) co_return;
  auto clearing = presence->clear();
  co_await std::move(clearing);
}

boost::asio::awaitable<void> PresenceModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage != platform::QuitStage::ClearPresence || !presence) co_return;
  auto clearing = presence->clear();
  co_await std::move(clearing);
}

std::shared_ptr<PresenceModule> PresenceModule::build(const platform::ModuleContext& context, Inputs inputs) {
  auto module = std::make_shared<PresenceModule>();
  // The members of `inputs` are moved out one by one from here on, so none may be read again
  // afterwards.
  std::shared_ptr<platform::PresenceBackend> backend = std::move(inputs.backend);
  if (!backend) backend = std::make_shared<platform::NativePresenceBackend>();
  module->presence = std::make_shared<PresenceService>(PresenceService::Options{
      .application_id = std::move(inputs.application_id),
      .product_url = std::move(inputs.product_url),
      .persistence = std::move(inputs.persistence),
      .backend = std::move(backend),
      .clock = context.clock,
      .executor = context.executor,
  });
  return module;
}

}  // namespace vz::notifications
