#pragma once

// The remote module: the computer's end of the companion link. It owns the
// remote service, made over the desktop credential vault of the data
// folder (or, when that cannot be opened, the stand-in vault that keeps
// nothing, so every save fails and the stored state reads as unavailable)
// and over the hosted service, whose API origin is the relay's. It
// registers the service and its host as states of their own types, for
// the Remote commands (remote/ipc/remote_commands.hpp). Nothing of the link
// is read or started while it is built.
//
// Built and registered on the main thread. Sign-out's first stage revokes
// every authority of the link's phones, before the sign-out waits for the
// effects in flight; the quit's StopLink stage, right after task execution
// stops, stops the service, which revokes them too.

#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "platform/app_module.hpp"

namespace vz::chat {
class ChatService;
}
namespace vz::terminals {
class WorkspaceAdmission;
}
namespace vz::terminals::changes {
class WorkspaceChangesService;
}
namespace vz::files {
class FilesSaveFence;
}
namespace vz::account {
class AuthenticatedResources;
class BearerTokenSource;
struct HostedService;
struct SignedInSession;
}  // namespace vz::account
namespace vz::platform {
struct ModuleContext;
}

namespace vz::remote {

class Host;
class RemoteService;

struct RemoteModule final : platform::AppModule {
  std::shared_ptr<RemoteService> service;
  // The link runtime's way to the signed-in session (AppHost).
  std::shared_ptr<const Host> host;

  void register_states(platform::ModuleStates& states) const override;
  // InterruptRequests: every operation of a phone loses its authority.
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  // Starts the link task on `executor`: setup's last step.
  void start(const boost::asio::any_io_executor& executor) const;
  // StopLink: the service stops; the link goes first after task execution.
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  struct Options {
    std::filesystem::path app_data;
    // None: the program runs on the local session and there is no relay.
    std::shared_ptr<const account::HostedService> hosted;
    const account::SignedInSession& session;
    // The sign-in's tokens; none on the local session.
    std::shared_ptr<account::BearerTokenSource> tokens;
    // What phones see of the desktop: its chats, Agents and workspaces,
    // and the version it reports.
    std::shared_ptr<chat::ChatService> chat = nullptr;
    std::string app_version = {};
    // The account work a phone's turns join, the admission of a general
    // chat's turn into its workspace, and the home workspace roots
    // resolve against.
    std::shared_ptr<account::AuthenticatedResources> resources = nullptr;
    std::shared_ptr<terminals::WorkspaceAdmission> admission = nullptr;
    std::filesystem::path home = {};
    // The fence every file save holds and the changes pane's git reads,
    // which a phone's files and git requests use.
    std::shared_ptr<files::FilesSaveFence> save_fence = nullptr;
    std::shared_ptr<terminals::changes::WorkspaceChangesService> changes = nullptr;
  };
  static std::shared_ptr<RemoteModule> build(const platform::ModuleContext& context, const Options& options);
};

}  // namespace vz::remote
