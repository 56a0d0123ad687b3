#pragma once

// The terminals module: the command history with its maintenance task, shell
// integration over it, the workspace roots over the workspace list, the
// terminal manager over the native terminals, the start flows of workspace
// terminals over the manager, and the folders of files given to programs in
// terminals ("terminal-attachments" in the data folder). The manager tracks
// agent terminals through the agent runtime's hook service and finds agent
// programs through its discovery; workspace terminals run ssh as the agent
// runtime says. The terminal host module, built next, gives the manager its
// persistent backend.
//
// Its task set holds "history.maintenance". The quit's
// SweepTerminalAttachments stage removes the attachment folders of every
// terminal that ends with the program.

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/named_task_set.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::agents {
struct AgentRuntimeModule;
}
namespace vz::agents::provider_accounts {
class ClaudeAccounts;
class CodexAccounts;
}  // namespace vz::agents::provider_accounts
namespace vz::persistence {
class HistoryService;
}
namespace vz::platform {
class TerminalBackground;
}

namespace vz::terminals::worktrees {
class ManualWorktreeService;
}
namespace vz::terminals::changes {
class WorkspaceChangesService;
class WorkTreeWatches;
}

namespace vz::terminals {

class ContinuitySink;
class ResumePromptState;
class TerminalAssistRuntime;
class TerminalAttachmentStore;
class TerminalManager;
class WorkspaceAdmission;
class WorkspaceRoots;
class WorkspaceTerminals;

struct TerminalsModule final : platform::AppModule {
  explicit TerminalsModule(boost::asio::any_io_executor executor) : tasks(std::move(executor)) {}

  std::shared_ptr<persistence::HistoryService> command_history;
  // Shell integration, with the command history; set on the manager.
  std::shared_ptr<TerminalAssistRuntime> terminal_assist;
  std::shared_ptr<WorkspaceRoots> workspace_roots;
  std::shared_ptr<TerminalManager> terminal_manager;
  std::shared_ptr<WorkspaceTerminals> workspace_terminals;
  // The admission of launches into a workspace, for the chat turn starts.
  std::shared_ptr<WorkspaceAdmission> workspace_admission;
  std::shared_ptr<TerminalAttachmentStore> terminal_attachments;
  // The changes pane's git reads and writes, one at a time per workspace.
  std::shared_ptr<changes::WorkspaceChangesService> workspace_changes;
  // The changes pane's watches of work trees, one per workspace waited on.
  std::shared_ptr<changes::WorkTreeWatches> work_tree_watches;
  // The lane commands' repository locks and what they run with.
  std::shared_ptr<worktrees::ManualWorktreeService> manual_worktrees;
  // The one writer of agent pane continuity records, over the agent
  // runtime's default program homes; set on the manager and fed by the hook
  // service. The exit path flushes it.
  std::shared_ptr<ContinuitySink> continuity_sink;
  // The start-up resume prompt of this run; its question is built on first
  // use.
  std::shared_ptr<ResumePromptState> resume_prompt;
  // Where workspace terminals of no workspace start.
  std::filesystem::path home;
  core::NamedTaskSet tasks;

  struct Options {
    persistence::PersistenceService persistence;
    // The command history and the workspace root rules live in the home
    // folder; the integration scripts and attachments in the data folder.
    std::filesystem::path home;
    std::filesystem::path app_data;
    // The background new terminals are told about (a live setting).
    std::shared_ptr<const platform::TerminalBackground> background;
    // Told the pane id of a pane whose resume failed ("agent-pane://attention").
    std::function<void(const core::Uuid&)> attention;
    // The provider accounts reopened agent panes are pinned to (none: no
    // account is known).
    std::shared_ptr<const agents::provider_accounts::ClaudeAccounts> claude_accounts;
    std::shared_ptr<const agents::provider_accounts::CodexAccounts> codex_accounts;
  };

  // Main thread, with the runtime running; file-system work in place.
  static std::shared_ptr<TerminalsModule> build(const platform::ModuleContext& context, Options options,
                                                const agents::AgentRuntimeModule& agents);

  // The quit step: on the blocking pool, the attachment folders of every
  // session but those the terminal host holds and that have not exited go
  // (the host keeps those running past the program).
  boost::asio::awaitable<void> quit(core::BlockingPool& blocking) const;

  void register_states(platform::ModuleStates& states) const override;
  // SweepTerminalAttachments: quit.
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;
};

}  // namespace vz::terminals
