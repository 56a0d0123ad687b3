#include "app/commands/command_bodies.hpp"

#include "account/authenticated_resources.hpp"
#include "account/entitled_command.hpp"
#include "app/app_services.hpp"
#include "app/commands/command_error_mapping.hpp"
#include "libs/core/runtime.hpp"
#include "terminals/manager/terminal_manager.hpp"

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

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_workspace_layout_body(
    CommandScope&, std::shared_ptr<AppServices> services, SaveWorkspaceLayoutRequest request) {
  // FIXME: flush and prune through agent pane continuity (the continuity
  // seam of service_seams.hpp and the continuity store's prune) once they
  // exist. Until then no continuity record is ever written, so there is
  // nothing to prune.
  AgentPaneContinuity* continuity = nullptr;
  auto saved = save_workspace_layout(services->persistence, continuity, std::move(request));
  co_return co_await std::move(saved);
}

std::expected<terminals::ReadTerminalOutputRequest, core::JsonError>
ArgumentReader<terminals::ReadTerminalOutputRequest>::read(const core::Json& value, const std::string& path) {
  return terminals::read_read_terminal_output_request(value, path);
}

std::expected<terminals::AttachTerminalRequest, core::JsonError> ArgumentReader<terminals::AttachTerminalRequest>::read(
    const core::Json& value, const std::string& path) {
  return terminals::read_attach_terminal_request(value, path);
}

namespace {

// The account-scoped registry as the terminal commands reach it.
class AccountRegistry final : public terminals::AccountTerminals {
 public:
  explicit AccountRegistry(account::AuthenticatedResources& resources) : resources_(resources) {}
  boost::asio::awaitable<void> track_terminal(core::Uuid session) override {
    auto tracking = resources_.track_terminal(session);
    co_await std::move(tracking);
  }
  boost::asio::awaitable<void> forget_terminal(core::Uuid session) override {
    auto forgetting = resources_.forget_terminal(session);
    co_await std::move(forgetting);
  }

 private:
  account::AuthenticatedResources& resources_;
};

}  // namespace

// The terminal bodies await their work here, so that `services` outlives it.
boost::asio::awaitable<terminals::CommandReply> read_terminal_output_body(
    CommandScope&, std::shared_ptr<AppServices> services, terminals::ReadTerminalOutputRequest request) {
  AccountRegistry accounts(*services->authenticated_resources);
  auto reading = terminals::read_terminal_output(*services->terminal_manager, &accounts, std::move(request));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<terminals::CommandReply> attach_terminal_body(CommandScope&,
                                                                     std::shared_ptr<AppServices> services,
                                                                     terminals::AttachTerminalRequest request) {
  if (auto refusal = terminals::attach_request_refusal(request)) co_return std::unexpected(std::move(*refusal));
  // Held until the reply is ready: a sign-out waits for the join to finish.
  auto entitled = account::EntitledCommand::issue(services->sign_in);
  auto beginning = entitled.begin_effect(*services->authenticated_resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(auth_command_error(effect.error()));
  AccountRegistry accounts(*services->authenticated_resources);
  auto joining = terminals::attach_terminal(*services->terminal_manager, &accounts, std::move(request));
  co_return co_await std::move(joining);
}

boost::asio::awaitable<terminals::CommandReply> list_terminal_profiles_body(CommandScope&,
                                                                            std::shared_ptr<AppServices> services) {
  auto listing = terminals::list_terminal_profiles(*services->terminal_manager);
  co_return co_await std::move(listing);
}

}  // namespace vz::app::commands
