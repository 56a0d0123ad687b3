#pragma once

// The updates module: the updater's state for the life of the process
// (app_update_state.hpp), which every updater command takes. It checks and
// installs in the way of this build's installer kind, against the window
// tests' own release host in test builds that name one; without an HTTPS
// client there is no state, and the commands answer that it is missing.
// The installers that earlier runs left behind go at the start, in the
// background; the quit's last job drops the staged release, whose file
// would otherwise stay, as the process ends without unwinding.

#include <memory>
#include <string>

#include "platform/app_module.hpp"

namespace vz::platform {
struct ModuleContext;
}

namespace vz::updates {

class AppUpdateState;

struct UpdatesModule final : platform::AppModule {
  std::shared_ptr<AppUpdateState> state;

  void register_states(platform::ModuleStates& states) const override;
  void quit_last_job() const override;

  static std::shared_ptr<UpdatesModule> build(const platform::ModuleContext& context, std::string app_version);
};

}  // namespace vz::updates
