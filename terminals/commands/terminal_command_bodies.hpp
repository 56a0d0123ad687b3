#pragma once

// The window's commands that start, type into, resize and end terminals,
// launch a workspace's panes at once and load a workspace's pane layout.
// The command surface has already refused callers other than the main
// window and read the request strictly; each body then makes its own
// checks, acts as an effect of the signed-in session (held until it
// answers, so a sign-out waits for it) and answers JSON or a
// {"code", "message"} failure. Terminal failure kinds are answered from the
// terminal commands' fixed sentences; an operation that failed is also
// reported to crash telemetry as "terminal_operation_failed".

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_profile.hpp"
#include "domain/app_error.hpp"
#include "domain/shell/workspace_pane_state.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/commands/terminal_requests.hpp"
#include "terminals/commands/workspace_terminals.hpp"

namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account
namespace vz::agents {
class AgentMindService;
}

namespace vz::terminals {

class AutopilotController;
class ResumePromptState;

using TerminalCommandReply = boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>>;
using TerminalCommandDone = boost::asio::awaitable<std::expected<void, domain::CommandFailure>>;

// {"terminated": whether this call ended the terminal}.
struct TerminateTerminalReply {
  bool terminated = false;
};
VZ_DESCRIBED(TerminateTerminalReply);

// A notice of a stored document that a load could not use as stored.
struct LayoutRecoveryNotice {
  std::string code;
  std::string message;
  friend bool operator==(const LayoutRecoveryNotice&, const LayoutRecoveryNotice&) = default;
};

// The reply of `load_workspace_layout`: {"layout" (null when none is stored
// or usable), "recoveryNotices": [{"code", "message"}], "readOnly"}. The
// pane tree of the layout is the domain's own JSON, unchecked here.
struct WorkspaceLayoutReply {
  std::optional<domain::WorkspacePaneState> layout;
  std::vector<LayoutRecoveryNotice> recovery_notices;
  bool read_only = false;
};
VZ_DESCRIBED(WorkspaceLayoutReply);

// The folder workspace folders are checked against (the user's home).
struct TerminalWorkspaceHome {
  std::filesystem::path path;
};

// `start_terminal`: a workspace shell, a workspace launch's pane or a
// standing Agent's terminal, started or joined; its `TerminalStartResult`.
// An agent pane that the start-up resume prompt asks about is refused with
// terminal_resume_awaiting_choice "Waiting for your answer to Resume
// agents." until the answer.
// A standing Agent's start refuses, besides the terminal failures:
//   invalid_request  "The agent is invalid." / "The agent no longer exists."
//   invalid_request  "This Agent uses its chat surface instead of a terminal."
//   agent_terminal_home_unavailable  "This Agent's protected home is
//                    unavailable. Reopen the Agent and try again."
//   invalid_request  `kBriefUntypeable`
boost::asio::awaitable<std::expected<TerminalStartResult, domain::CommandFailure>> start_terminal(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<agents::AgentMindService> minds, std::shared_ptr<WorkspaceTerminals> starts,
    std::shared_ptr<ResumePromptState> resume_prompt, StartTerminalRequest request);
// The stored profile of a standing Agent: a nil id is "The agent is
// invalid.", a missing one "The agent no longer exists.".
boost::asio::awaitable<std::expected<domain::AgentProfile, domain::CommandFailure>> load_standing_agent(
    const persistence::PersistenceService& persistence, core::Uuid agent_id);
// The profile a workspace shell starts with: the stored preference when the
// user stored one, else the request's; a start folder inside a WSL
// distribution (a share path) overrules both with that distribution.
domain::TerminalPreference workspace_shell_profile(const std::optional<domain::TerminalPreference>& stored,
                                                   const domain::TerminalPreference& requested,
                                                   const std::filesystem::path& start_folder);
// `write_terminal`: the bytes of `input`, unfiltered; null.
TerminalCommandDone write_terminal(std::shared_ptr<account::SessionLeases> sign_in,
                                   std::shared_ptr<account::AuthenticatedResources> resources,
                                   std::shared_ptr<TerminalManager> manager, WriteTerminalRequest request);
// `resize_terminal`: null; the same size again touches nothing.
TerminalCommandDone resize_terminal(std::shared_ptr<account::SessionLeases> sign_in,
                                    std::shared_ptr<account::AuthenticatedResources> resources,
                                    std::shared_ptr<TerminalManager> manager, ResizeTerminalRequest request);
// `terminate_terminal`: {"terminated": whether this call ended it}.
boost::asio::awaitable<std::expected<TerminateTerminalReply, domain::CommandFailure>> terminate_terminal(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<TerminalManager> manager, std::shared_ptr<TerminalAttachmentStore> attachments,
    std::shared_ptr<core::BlockingPool> blocking, std::shared_ptr<AutopilotController> autopilot,
    TerminateTerminalRequest request);
// `launch_workspace_terminals`: the started (or still running) panes.
boost::asio::awaitable<std::expected<LaunchWorkspaceTerminalsReply, domain::CommandFailure>> launch_workspace_terminals(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<WorkspaceTerminals> workspace_terminals, LaunchWorkspaceTerminalsRequest request);
// `load_workspace_layout`: the stored layout of one workspace.
boost::asio::awaitable<std::expected<WorkspaceLayoutReply, domain::CommandFailure>> load_workspace_layout(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, LoadWorkspaceLayoutRequest request);

}  // namespace vz::terminals
