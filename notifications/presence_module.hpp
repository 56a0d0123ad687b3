#pragma once

// The presence module: the Discord presence service. Sign-out's CancelWork
// stage and the quit's ClearPresence stage clear it (the owner forgotten,
// the connection to Discord dropped): Discord shows nothing of this program.

#include <memory>
#include <optional>
#include <string>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::platform {
class PresenceBackend;
}

namespace vz::notifications {

class PresenceService;

struct PresenceModule final : platform::AppModule {
  struct Inputs {
    persistence::PersistenceService persistence;
    std::optional<std::string> application_id;  // none: this build cannot connect
    std::string product_url;
    std::shared_ptr<platform::PresenceBackend> backend;  // null: the native one
  };

  std::shared_ptr<PresenceService> presence;

  void register_states(platform::ModuleStates& states) const override;
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  static std::shared_ptr<PresenceModule> build(const platform::ModuleContext& context, Inputs inputs);
};

}  // namespace vz::notifications
