#pragma once

// The presence module: the Discord presence service. Sign-out's CancelWork
// stage and the quit's service cancels clear it (the owner forgotten, the
// connection to Discord dropped).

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
  // The quit's cancel of presence: Discord shows nothing of this program.
  boost::asio::awaitable<void> clear() const;

  static std::shared_ptr<PresenceModule> build(const platform::ModuleContext& context, Inputs inputs);
};

}  // namespace vz::notifications
