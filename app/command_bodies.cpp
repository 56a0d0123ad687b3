#include "app/command_bodies.hpp"

#include "libs/core/async/runtime.hpp"

namespace vz::app::commands {

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_shell_state_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<ShellLiveSettings> live,
    SaveShellStateRequest request) {
  // Awaited here, so that `live` outlives the save.
  auto saved = save_shell_state(*persistence, *live, std::move(request));
  co_return co_await std::move(saved);
}

}  // namespace vz::app::commands
