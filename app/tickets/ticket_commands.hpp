#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "app/tickets/ticket_state.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"

// The front end's ticket commands: each checks that the main window calls,
// runs one operation of the ticket store (or of the tool staging) on the
// blocking pool as the local user, and answers its value or a
// {"code", "message"} error: the store's own code and sentence, or
// "operation_failed" when the operation delivered no outcome. They keep no
// state, log nothing and emit no event.
namespace vz::app::tickets {

// The seventeen tools of the catalog, in its order.
enum class TicketTool : std::uint8_t {
  GetWorkspace,
  ListTeams,
  ListIssueStatuses,
  ListIssueLabels,
  ListProjects,
  ListActors,
  GetProject,
  GetIssue,
  ListIssues,
  ListComments,
  ListHistory,
  SaveIssue,
  SaveComment,
  SaveProject,
  SaveIssueLabel,
  ArchiveIssue,
  RestoreIssue,
};

std::string_view tool_name(TicketTool tool);

// `ticket_call`: a tool and its arguments (any JSON value; the store checks
// it against the tool's schema).
struct TicketCall {
  TicketTool tool = TicketTool::GetWorkspace;
  core::Json arguments;
};

// `ticket_connect`: a new connection's name and whether it may only read.
struct TicketConnection {
  std::string name;
  bool read_only = false;
};

// `ticket_revoke` and `ticket_configuration`: a connection by its id.
struct TicketRevoke {
  core::Uuid id;
};

// Every member required, no other member accepted.
std::expected<TicketCall, core::JsonError> read_ticket_call(const core::Json& value, const std::string& path = "$");
std::expected<TicketConnection, core::JsonError> read_ticket_connection(const core::Json& value,
                                                                        const std::string& path = "$");
std::expected<TicketRevoke, core::JsonError> read_ticket_revoke(const core::Json& value, const std::string& path = "$");

using TicketAnswer = boost::asio::awaitable<std::expected<core::Json, domain::CommandError>>;
using TicketDone = boost::asio::awaitable<std::expected<std::monostate, domain::CommandError>>;

// The workspace document without its receipts.
TicketAnswer ticket_snapshot_body(commands::CommandScope& scope, std::shared_ptr<TicketState> state);
// The tool's result as the store gives it.
TicketAnswer ticket_call_body(commands::CommandScope& scope, std::shared_ptr<TicketState> state, TicketCall request);
// Stages the tool, then creates the connection: its client configuration.
TicketAnswer ticket_connect_body(commands::CommandScope& scope, std::shared_ptr<TicketState> state,
                                 TicketConnection request);
// The client configuration of a usable connection.
TicketAnswer ticket_configuration_body(commands::CommandScope& scope, std::shared_ptr<TicketState> state,
                                       TicketRevoke request);
TicketDone ticket_revoke_body(commands::CommandScope& scope, std::shared_ptr<TicketState> state, TicketRevoke request);
// Puts the previous copy of the document back.
TicketDone ticket_recover_body(commands::CommandScope& scope, std::shared_ptr<TicketState> state);

}  // namespace vz::app::tickets

namespace vz::app::commands {

template <>
struct ArgumentReader<tickets::TicketCall> : ReadWith<tickets::TicketCall, tickets::read_ticket_call> {};

template <>
struct ArgumentReader<tickets::TicketConnection>
    : ReadWith<tickets::TicketConnection, tickets::read_ticket_connection> {};

template <>
struct ArgumentReader<tickets::TicketRevoke> : ReadWith<tickets::TicketRevoke, tickets::read_ticket_revoke> {};

}  // namespace vz::app::commands
