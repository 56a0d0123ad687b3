#pragma once

// The catalog's bodies of the two SSH workspace commands, with the readers of
// their requests (see command_entry.hpp for the form). Each body lends the
// commands of ssh_workspace_commands.hpp the program's workspace locks, its
// key file dialog, its store and sign-in, and the ssh client the program runs
// (`AppServices::ssh_client`), then awaits the command, so that everything it
// lent outlives it.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "app/ssh/ssh_workspace_commands.hpp"

namespace vz::app {
struct AppServices;
}

namespace vz::app::commands {

template <>
struct ArgumentReader<ssh::ConnectSshWorkspaceRequest>
    : ReadWith<ssh::ConnectSshWorkspaceRequest, ssh::read_connect_ssh_workspace_request> {};

template <>
struct ArgumentReader<ssh::ReconnectSshWorkspaceRequest>
    : ReadWith<ssh::ReconnectSshWorkspaceRequest, ssh::read_reconnect_ssh_workspace_request> {};

}  // namespace vz::app::commands

namespace vz::app::ssh {

boost::asio::awaitable<SshCommandReply> connect_ssh_workspace_body(commands::CommandScope& scope,
                                                                   std::shared_ptr<AppServices> services,
                                                                   ConnectSshWorkspaceRequest request);
boost::asio::awaitable<SshCommandReply> reconnect_ssh_workspace_body(commands::CommandScope& scope,
                                                                     std::shared_ptr<AppServices> services,
                                                                     ReconnectSshWorkspaceRequest request);

}  // namespace vz::app::ssh
