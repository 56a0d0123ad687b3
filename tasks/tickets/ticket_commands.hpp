#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/command_caller.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/uuid.hpp"
#include "tasks/tickets/ticket_state.hpp"

// The front end's ticket commands: each checks that the main window calls,
// runs one operation of the ticket store (or of the tool staging) on the
// blocking pool as the local user, and answers its value or a
// {"code", "message"} error: the store's own code and sentence, or
// "operation_failed" when the operation delivered no outcome. They log
// nothing and emit no event; the only state they keep is the board's last
// reply, in TicketState.
namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::tasks::tickets {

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

// `ticket_history`: a task by its id or its UUID.
struct TicketHistoryRequest {
  std::string issue_id;
};

// The records as the front end sends them: every member required, no other
// member accepted.
VZ_DESCRIBED(TicketCall);
VZ_DESCRIBED(TicketConnection);
VZ_DESCRIBED(TicketRevoke);
VZ_DESCRIBED(TicketHistoryRequest);

// A connection's client configuration, as client_configuration writes it:
// {"mcpServers": {"velmora-tickets": {"args": [...], "command": path}}}.
struct TicketServerLaunch {
  std::vector<std::string> args;
  std::string command;
  friend bool operator==(const TicketServerLaunch&, const TicketServerLaunch&) = default;
};
struct TicketServers {
  TicketServerLaunch tickets;
  friend bool operator==(const TicketServers&, const TicketServers&) = default;
};
struct TicketClientConfiguration {
  TicketServers mcp_servers;
  friend bool operator==(const TicketClientConfiguration&, const TicketClientConfiguration&) = default;
};
VZ_DESCRIBED(TicketClientConfiguration);

// The board as `ticket_snapshot` shows it: the workspace document without
// its receipts and its history (a task's history is read with its detail,
// `ticket_history`). The store writes it; these records only describe its shape
// to the front end, members in the store's (byte) order. Nullable members
// are optional here; history changes are any JSON object.
struct TicketIssueView {
  std::optional<std::string> archived_at;
  std::optional<std::string> assignee;
  std::vector<std::string> blocks;
  std::string created_at;
  std::optional<std::string> delegate;
  std::string description;
  std::optional<std::string> due_date;
  std::optional<std::string> duplicate_of;
  std::string id;
  std::vector<std::string> labels;
  std::optional<std::string> parent_id;
  std::uint32_t priority = 0;
  std::optional<std::string> project_id;
  std::vector<std::string> related_to;
  std::uint64_t revision = 0;
  std::string state;
  std::string title;
  std::string updated_at;
  std::string uuid;
  friend bool operator==(const TicketIssueView&, const TicketIssueView&) = default;
};
struct TicketCommentView {
  std::string author;
  std::string body;
  std::string created_at;
  std::string id;
  std::string issue_id;
  std::optional<std::string> parent_id;
  std::uint64_t revision = 0;
  std::string updated_at;
  friend bool operator==(const TicketCommentView&, const TicketCommentView&) = default;
};
struct TicketHistoryView {
  std::string action;
  std::string actor;
  core::Json changes;
  std::string collection;
  std::string created_at;
  std::string id;
  std::optional<std::string> issue_id;
  std::string record_id;
  friend bool operator==(const TicketHistoryView&, const TicketHistoryView&) = default;
};
// A project or a label.
struct TicketNamedView {
  std::string created_at;
  std::string description;
  std::string id;
  std::string name;
  std::uint64_t revision = 0;
  std::string updated_at;
  friend bool operator==(const TicketNamedView&, const TicketNamedView&) = default;
};
struct TicketConnectionView {
  std::string created_at;
  std::string id;
  std::string name;
  bool read_only = false;
  std::optional<std::string> revoked_at;
  friend bool operator==(const TicketConnectionView&, const TicketConnectionView&) = default;
};
struct TicketBoardView {
  std::vector<TicketCommentView> comments;
  std::vector<TicketConnectionView> connections;
  std::string id;
  std::vector<TicketIssueView> issues;
  std::vector<TicketNamedView> labels;
  std::string name;
  std::uint64_t next_number = 0;
  std::vector<TicketNamedView> projects;
  std::uint64_t revision = 0;
  std::uint32_t schema_version = 0;
  friend bool operator==(const TicketBoardView&, const TicketBoardView&) = default;
};
VZ_DESCRIBED(TicketBoardView);
VZ_DESCRIBED(TicketHistoryView);

// The store's answers are its own documents (the workspace, a tool's
// result): passed on as the store gives them. Their shapes are the store's
// (the tools' own schemas), so the front end sees them unchecked.
using TicketAnswer = boost::asio::awaitable<std::expected<core::Json, domain::CommandError>>;
// A client configuration, passed on as written.
using TicketConfigurationAnswer =
    boost::asio::awaitable<std::expected<core::codec::WrittenAs<TicketClientConfiguration>, domain::CommandError>>;
using TicketDone = boost::asio::awaitable<std::expected<std::monostate, domain::CommandError>>;

// The board, passed on as the store wrote it.
using TicketBoardAnswer =
    boost::asio::awaitable<std::expected<core::codec::WrittenAs<TicketBoardView>, domain::CommandError>>;

// A task's history entries, passed on as the store wrote them.
using TicketHistoryAnswer =
    boost::asio::awaitable<std::expected<core::codec::WrittenAs<std::vector<TicketHistoryView>>, domain::CommandError>>;

// `ticket_snapshot`: the workspace document without its receipts and its
// history.
TicketBoardAnswer ticket_snapshot(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                                  std::shared_ptr<core::BlockingPool> pool);
// Reads the board ahead of the screen's call, so that the call finds it
// decoded and its reply written; does nothing while the folder holds no
// board.
boost::asio::awaitable<void> read_board_ahead(std::shared_ptr<TicketState> state,
                                              std::shared_ptr<core::BlockingPool> pool);
// Keeps the board read ahead until cancelled: once `go_ahead` holds true or
// `every` after the start, whichever comes first, and again once a new text
// of the board's file (a tickets tool's change, say) has stood unchanged for
// `every`. Between reads it only looks at the file.
boost::asio::awaitable<void> keep_board_read(std::shared_ptr<TicketState> state,
                                             std::shared_ptr<core::BlockingPool> pool,
                                             std::shared_ptr<const core::Clock> clock,
                                             std::chrono::steady_clock::duration every,
                                             std::shared_ptr<core::Watch<bool>> go_ahead);
// `ticket_history`: the history entries of one task, in the stored order;
// "not_found" when no task has that id or UUID.
TicketHistoryAnswer ticket_history(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                                   std::shared_ptr<core::BlockingPool> pool, TicketHistoryRequest request);
// `ticket_call`: the tool's result as the store gives it.
TicketAnswer ticket_call(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                         std::shared_ptr<core::BlockingPool> pool, TicketCall request);
// `ticket_connect`: stages the tool, then creates the connection: its client
// configuration.
TicketConfigurationAnswer ticket_connect(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                                         std::shared_ptr<core::BlockingPool> pool, TicketConnection request);
// `ticket_configuration`: the client configuration of a usable connection.
TicketConfigurationAnswer ticket_configuration(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                                               std::shared_ptr<core::BlockingPool> pool, TicketRevoke request);
// `ticket_revoke`.
TicketDone ticket_revoke(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                         std::shared_ptr<core::BlockingPool> pool, TicketRevoke request);
// `ticket_recover`: puts the previous copy of the document back.
TicketDone ticket_recover(domain::CommandCaller caller, std::shared_ptr<TicketState> state,
                          std::shared_ptr<core::BlockingPool> pool);

}  // namespace vz::tasks::tickets
