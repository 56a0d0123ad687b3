/*
 * Runs the workspace list commands and the terminal file commands as coroutines that hand the lent
 * services and the parsed request to the function doing the work, then answer with its result
 * unchanged. Commands that need the blocking pool or the child reaper get them from the command
 * scope. Copying a path goes straight to the persistence layer, which takes an effect gate, so
 * EntitledEffects is built there to let the store begin the session's effect and to turn account
 * errors into command errors.
 */
#include "app/app_state.hpp"
#include "app/workspaces/workspace_command_bodies.hpp"

#include "account/authenticated_resources.hpp"
#include "account/entitled_command.hpp"
#include "app/app_services.hpp"
#include "app/commands/command_error_mapping.hpp"
#include "app/workspaces/terminal_attachment_commands.hpp"
#include "app/workspaces/workspace_commands.hpp"
#include "app/workspaces/workspace_list_commands.hpp"
#include "libs/core/runtime.hpp"

namespace vz::app::commands {
namespace {

// The session's effects as the copy-path body of the store begins them.
class EntitledEffects final : public persistence::SessionEffectGate {
 public:
  // Issues the entitlement when the gate is built, before the store is called, so effects begun
  // through one gate share it. The resources are held by reference: authenticated_resources must
  // be set, and the services must outlive the gate.
  explicit EntitledEffects(AppServices& services)
      : entitled_(account::EntitledCommand::issue(services.sign_in)), resources_(*services.authenticated_resources) {}

  boost::asio::awaitable<std::expected<std::unique_ptr<Effect>, domain::CommandError>> begin_effect() override {
    auto beginning = entitled_.begin_effect(resources_);
    auto effect = co_await std::move(beginning);
    // On failure the account error is mapped to a command failure, of which only the error part
    // fits the gate's signature. No Effect is made in that case.
    if (!effect) co_return std::unexpected(auth_command_error(effect.error()).error);
    co_return std::make_unique<HeldEffect>(std::move(*effect));
  }

 private:
  // Has no behaviour of its own. It ties the account's effect to the pointer the store receives,
  // so the effect is held until the store lets go of that pointer.
  struct HeldEffect final : Effect {
    explicit HeldEffect(account::AuthenticatedEffect held) : effect(std::move(held)) {}
    account::AuthenticatedEffect effect;
  };
  account::EntitledCommand entitled_;
  account::AuthenticatedResources& resources_;
};

}  // namespace

boost::asio::awaitable<WorkspaceReply> add_workspace_body(CommandScope&, std::shared_ptr<AppServices> services,
                                                          workspaces::AddWorkspaceRequest request) {
  // The coroutine frame owns the services pointer, and awaiting here keeps the frame until the
  // work is done. A plain function returning the inner awaitable would drop its pointer before the
  // work had started. The std::move is needed because an awaitable is move-only.
  auto adding = workspaces::add_workspace(*services, request);
  co_return co_await std::move(adding);
}

boost::asio::awaitable<WorkspaceReply> move_workspace_body(CommandScope&, std::shared_ptr<AppServices> services,
                                                           workspaces::MoveWorkspaceRequest request) {
  auto moving = workspaces::move_workspace(*services, request);
  co_return co_await std::move(moving);
}

boost::asio::awaitable<WorkspaceReply> rename_workspace_body(CommandScope&, std::shared_ptr<AppServices> services,
                                                             workspaces::RenameWorkspaceRequest request) {
  auto renaming = workspaces::rename_workspace(*services, std::move(request));
  co_return co_await std::move(renaming);
}

boost::asio::awaitable<WorkspaceReply> set_workspace_pinned_body(CommandScope&, std::shared_ptr<AppServices> services,
                                                                 workspaces::SetWorkspacePinnedRequest request) {
  auto pinning = workspaces::set_workspace_pinned(*services, request);
  co_return co_await std::move(pinning);
}

boost::asio::awaitable<WorkspaceReply> remove_workspace_from_list_body(CommandScope&,
                                                                       std::shared_ptr<AppServices> services,
                                                                       workspaces::WorkspaceFolderRequest request) {
  auto removing = workspaces::remove_workspace_from_list(*services, request);
  co_return co_await std::move(removing);
}

boost::asio::awaitable<WorkspaceReply> reveal_workspace_body(CommandScope& scope, std::shared_ptr<AppServices> services,
                                                             workspaces::WorkspaceFolderRequest request) {
  // The scope is only a reference and the coroutine starts when it is awaited, so the caller must
  // still hold the scope when this line runs.
  auto revealing = workspaces::reveal_workspace(*services, scope.runtime().blocking(),
                                                scope.app().child_reaper().handle(), request);
  co_return co_await std::move(revealing);
}

boost::asio::awaitable<std::expected<std::string, domain::CommandFailure>> copy_workspace_path_body(
    CommandScope& scope, std::shared_ptr<AppServices> services, persistence::CopyWorkspacePathRequest request) {
  // The gate refers into *services, which this frame's own pointer keeps alive across the await.
  // The caller's name is copied into a string below, so the store does not depend on the scope's
  // text.
  auto effects = std::make_shared<EntitledEffects>(*services);
  auto copying =
      persistence::copy_workspace_path(services->persistence, std::move(effects), std::string(scope.caller()), request);
  co_return co_await std::move(copying);
}

boost::asio::awaitable<WorkspaceReply> insert_terminal_drop_paths_body(
    CommandScope& scope, std::shared_ptr<AppServices> services, workspaces::InsertTerminalDropPathsRequest request) {
  auto inserting = workspaces::insert_terminal_drop_paths(*services, scope.runtime().blocking(), std::move(request));
  co_return co_await std::move(inserting);
}

boost::asio::awaitable<WorkspaceReply> stage_terminal_clipboard_image_body(
    CommandScope& scope, std::shared_ptr<AppServices> services,
    workspaces::StageTerminalClipboardImageRequest request) {
  auto staging = workspaces::stage_terminal_clipboard_image(*services, scope.runtime().blocking(), std::move(request));
  co_return co_await std::move(staging);
}

}  // namespace vz::app::commands
