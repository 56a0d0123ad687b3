#include "app/command_bodies.hpp"

#include "app/app_services.hpp"
#include "libs/core/runtime.hpp"

namespace vz::app::commands {

boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>> bootstrap_body(
    CommandScope& scope, std::shared_ptr<AppServices> services, BootstrapRequest request) {
  // Awaited here, so that `services` outlives the body.
  auto answer = bootstrap(scope.app(), *services, request);
  co_return co_await std::move(answer);
}

std::expected<void, domain::CommandError> app_quit_ready_body(CommandScope& scope, AppQuitReadyRequest request) {
  return app_quit_ready(scope.app(), request);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_shell_state_body(
    CommandScope&, std::shared_ptr<AppServices> services, SaveShellStateRequest request) {
  // Awaited here, so that `services` outlives the save.
  auto saved = save_shell_state(services->persistence, *services->live_settings, std::move(request));
  co_return co_await std::move(saved);
}

}  // namespace vz::app::commands
