#pragma once

// The command bodies that read a terminal's output, join a running terminal
// and list the shell profiles (terminals/manager/terminal_commands.hpp does
// the work), over the signed-in session's account registry.

#include <cstdint>
#include <expected>
#include <memory>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/shell/shell_choices.hpp"
#include "libs/core/json/described.hpp"
#include "terminals/manager/terminal_commands.hpp"

namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account

namespace vz::terminals {

class TerminalManager;

// `read_terminal_output`: one answer of a terminal's output, after up to a
// second's wait.
boost::asio::awaitable<std::expected<TerminalReadView, domain::CommandFailure>> read_terminal_output_command(
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<TerminalManager> manager,
    ReadTerminalOutputRequest request);

// `attach_terminal`: joins a running terminal by id and owner, as an effect
// of the signed-in session.
boost::asio::awaitable<AttachReply> attach_terminal_command(std::shared_ptr<account::SessionLeases> sign_in,
                                                            std::shared_ptr<account::AuthenticatedResources> resources,
                                                            std::shared_ptr<TerminalManager> manager,
                                                            AttachTerminalRequest request);

// {"schemaVersion":1,"profiles":[...]}: the shell profiles a workspace
// terminal may use.
struct TerminalProfileList {
  std::uint16_t schema_version = 1;
  std::vector<domain::TerminalPreference> profiles;

  friend bool operator==(const TerminalProfileList&, const TerminalProfileList&) = default;
};
VZ_DESCRIBED(TerminalProfileList);

// `list_terminal_profiles`.
boost::asio::awaitable<std::expected<TerminalProfileList, domain::CommandFailure>> list_terminal_profiles_command(
    std::shared_ptr<TerminalManager> manager);

}  // namespace vz::terminals
