/*
 * Joins the SSH workspace commands to the program's services. Each body builds a context from the
 * command scope and the services, then awaits the connect or reconnect routine with it. The
 * context holds plain pointers, so what they point to must last until that wait ends; the body's
 * own shared pointer to the services helps with this.
 */
#include "app/app_state.hpp"
#include "app/ssh/ssh_command_bodies.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include "agents/ssh/ssh_terminal.hpp"
#include "app/app_services.hpp"
#include "app/shell/dialogs.hpp"
#include "app/workspaces/dialog_answer.hpp"
#include "app/workspaces/workspace_desk.hpp"

namespace vz::app::ssh {
namespace {

// Shows the shell's open-file dialog and waits for the user's key file.
boost::asio::awaitable<KeyChoice> choose_key_file(std::shared_ptr<workspaces::WorkspaceDesk> desk) {
  if (desk->dialogs == nullptr) co_return std::unexpected(KeyDialogFailed{});
  // Links the dialog's callback to this coroutine: the dialog gets the sender, and the wait below
  // ends with the chosen paths or without an answer.
  workspaces::DialogAnswer<std::vector<std::filesystem::path>> answer;
  desk->dialogs->pick_files(
      shell::FileDialogOptions{.title = "Choose SSH key", .starting_folder = {}, .filters = {}, .suggested_name = {}},
      answer.sender());
  auto receiving = answer.received();
  auto chosen = co_await std::move(receiving);
  if (!chosen) co_return std::unexpected(KeyDialogFailed{});  // the dialog ended without an answer
  // An empty list means that no file was chosen. It is answered as a success without a path, which
  // the caller can tell apart from a dialog that failed.
  if (chosen->empty()) co_return std::optional<std::filesystem::path>();
  // A location without a local path comes back empty.
  if (chosen->front().empty()) co_return std::unexpected(KeyDialogFailed{});
  co_return std::optional<std::filesystem::path>(std::move(chosen->front()));
}

SshWorkspaceCommandContext ssh_command_context(commands::CommandScope& scope, AppServices& services) {
  workspaces::WorkspaceDesk& desk = *services.workspace_desk;
  // The locks belong to the desk, so commands with separate contexts still share them. The key
  // chooser captures the desk's shared pointer and passes a copy to its coroutine, which keeps the
  // desk alive while the dialog is open.
  SshWorkspaceCommandContext context{.dialog_lock = &desk.dialog_lock,
                                     .list_lock = &desk.list_lock,
                                     .persistence = &services.persistence,
                                     .clock = &scope.app().clock(),
                                     .resources = services.authenticated_resources.get(),
                                     .sign_in = services.sign_in,
                                     .choose_key = [desk = services.workspace_desk] { return choose_key_file(desk); },
                                     .probe = {},
                                     .environment_unavailable = false};
  // Without a configured client, the default options supply both the ssh program and the
  // environment settings.
  const vz::agents::SshTerminalOptions client =
      services.ssh_client ? *services.ssh_client : vz::agents::SshTerminalOptions{};
  context.probe.reaper = scope.app().child_reaper().handle();
  context.probe.ssh_program = client.ssh_program;
  auto environment = vz::agents::ssh_environment(client.environment);
  if (environment) {
    context.probe.environment = std::move(*environment);
  } else {
    // This function can only return a context, so a failure to build the environment travels as a
    // flag for the command to act on, and the probe's environment stays as it was initialized.
    context.environment_unavailable = true;
  }
  return context;
}

}  // namespace

boost::asio::awaitable<SshCommandReply> connect_ssh_workspace_body(commands::CommandScope& scope,
                                                                   std::shared_ptr<AppServices> services,
                                                                   ConnectSshWorkspaceRequest request) {
  SshWorkspaceCommandContext context = ssh_command_context(scope, *services);
  // The string lives in this coroutine's frame, so it remains valid for the whole wait.
  const std::string caller(scope.caller());
  auto connecting = connect_ssh_workspace(context, caller, std::move(request));
  co_return co_await std::move(connecting);
}

boost::asio::awaitable<SshCommandReply> reconnect_ssh_workspace_body(commands::CommandScope& scope,
                                                                     std::shared_ptr<AppServices> services,
                                                                     ReconnectSshWorkspaceRequest request) {
  // The context is built anew for each command, so an environment that could not be built for an
  // earlier one is tried again here.
  SshWorkspaceCommandContext context = ssh_command_context(scope, *services);
  const std::string caller(scope.caller());
  auto reconnecting = reconnect_ssh_workspace(context, caller, request);
  co_return co_await std::move(reconnecting);
}

}  // namespace vz::app::ssh
