#pragma once

// The remote module: the computer's end of the companion link. It owns the
// remote service, made over the desktop credential vault of the data
// folder (or, when that cannot be opened, the stand-in vault that keeps
// nothing, so every save fails and the stored state reads as unavailable)
// and over the hosted service, whose API origin is the relay's. It
// registers the service as a state of its own type. Nothing of the link
// is read or started while it is built.
//
// Built and registered on the main thread; the quit teardown's early stage
// stops the service.

#include <filesystem>
#include <memory>

#include "platform/app_module.hpp"

namespace vz::account {
struct HostedService;
}
namespace vz::platform {
struct ModuleContext;
}

namespace vz::remote {

class RemoteService;

struct RemoteModule final : platform::AppModule {
  std::shared_ptr<RemoteService> service;

  void register_states(platform::ModuleStates& states) const override;
  // The quit's first stop after task execution: the link goes first.
  void stop() const;

  static std::shared_ptr<RemoteModule> build(const platform::ModuleContext& context,
                                             const std::filesystem::path& app_data,
                                             std::shared_ptr<const account::HostedService> hosted);
};

}  // namespace vz::remote
