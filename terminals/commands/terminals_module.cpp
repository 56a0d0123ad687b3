/*
 * Builds the terminal services in dependency order, wires them to the agent runtime, publishes
 * them as shared states and clears attachment folders at quit. The terminal manager comes into
 * being early and receives its collaborators through setters, because several of them are built
 * from the manager or from objects made after it. The same shared instances that are wired
 * together here are later handed out by register_states, so commands and background work see one
 * set of state. build must have run before register_states, which dereferences what it made; quit
 * alone tolerates a module that was never built.
 */
#include "terminals/commands/terminals_module.hpp"

#include <set>
#include <utility>
#include <vector>

#include "agents/commands/grant_mutation_admission.hpp"
#include "agents/discovery/agent_discovery.hpp"
#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "agents/ssh/ssh_terminal.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "persistence/history/command_history_service.hpp"
#include "terminals/assist/terminal_assist_runtime.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/changes/work_tree_watch.hpp"
#include "terminals/changes/workspace_changes_service.hpp"
#include "terminals/commands/command_history_schedule.hpp"
#include "terminals/commands/launch_resolution.hpp"
#include "terminals/commands/persisted_workspace_roots.hpp"
#include "terminals/commands/resume/resume_prompt.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"

namespace vz::terminals {

std::shared_ptr<TerminalsModule> TerminalsModule::build(const platform::ModuleContext& context, Options options,
                                                        const agents::AgentRuntimeModule& agents) {
  auto module = std::make_shared<TerminalsModule>(context.executor);
  module->home = options.home;
  // Opened first, since both the shell integration and the maintenance task below are built from
  // this one history.
  module->command_history = std::make_shared<persistence::HistoryService>(
      persistence::HistoryService::open(options.home, context.blocking, *context.clock));
  module->terminal_assist = TerminalAssistRuntime::create(*module->command_history, options.app_data);
  module->tasks.start("history.maintenance", run_history_maintenance(*module->command_history, *context.clock));
  module->workspace_roots = std::make_shared<PersistedWorkspaceRoots>(options.persistence, options.home);
  // The manager starts without roots, shell integration, hooks or a continuity sink; the setters
  // further down supply them. `options.background` is moved from here and can't be used again in
  // this function.
  module->terminal_manager = std::make_shared<TerminalManager>(TerminalManager::native(
      context.executor, *context.clock, context.blocking, context.native_terminals, std::move(options.background)));
  module->terminal_manager->set_workspace_roots(module->workspace_roots);
  module->terminal_manager->set_terminal_assist(module->terminal_assist);
  module->workspace_terminals = std::make_shared<WorkspaceTerminals>(*module->terminal_manager);
  module->workspace_terminals->use_ssh_client(agents.ssh_client);
  module->workspace_terminals->use_provider_accounts(std::move(options.claude_accounts),
                                                     std::move(options.codex_accounts));
  // Needs the workspace terminals, so it can't move above their creation. `options.persistence` is
  // copied here because later steps still read it.
  module->workspace_admission =
      std::make_shared<ManualWorkspaceAdmission>(options.persistence, options.home, module->workspace_terminals);
  module->terminal_attachments = std::make_shared<TerminalAttachmentStore>(options.app_data);
  module->workspace_changes = std::make_shared<changes::WorkspaceChangesService>(
      changes::WorkspaceChangesService::native(context.reaper, options.app_data / "git-writes"));
  // The watches are built over the changes service, which therefore has to exist by now.
  module->work_tree_watches = std::make_shared<changes::WorkTreeWatches>(context.executor, *context.clock,
                                                                         context.blocking, *module->workspace_changes);
  // This run's repository locks and grant fence: launches into a lane and
  // the lane commands share one lock per repository, and every launch and
  // grant change holds the fence a lane's removal takes whole.
  module->manual_worktrees = std::make_shared<worktrees::ManualWorktreeService>(
      worktrees::WorktreeContext{options.persistence, context.reaper, options.home});
  module->workspace_terminals->use_worktrees(*module->manual_worktrees);
  // The agent hook service serves the manager: forget, interrupt, typed
  // input, the turn state of the output answers.
  module->terminal_manager->set_hook_tracking(agents.agent_hooks);
  module->terminal_manager->set_program_attachments(agents.program_attachments);
  // A handled hook call ends its pane's waiting read, so the window hears
  // at once that the agent asks for the user, or goes on.
  if (agents.agent_hooks) {
    // The listener holds the manager weakly. The hook service belongs to the agent runtime and can
    // outlive this module; a strong pointer in its listener would keep the manager alive with it.
    agents.agent_hooks->set_change_listener(
        [manager = std::weak_ptr<TerminalManager>(module->terminal_manager)](core::Uuid session) {
          // Once the manager is gone the lock yields null and the change is dropped, as no pane is
          // left to wake.
          if (auto held = manager.lock()) held->notice_hook_change(session);
        });
  }
  module->terminal_manager->set_agent_discovery(agents.agent_discovery);
  // Created after the manager, but needed by the manager, the hook service and the resume prompt,
  // so it precedes all three uses.
  module->continuity_sink = ContinuitySink::create({.executor = context.executor,
                                                    .clock = *context.clock,
                                                    .blocking = context.blocking,
                                                    .persistence = options.persistence,
                                                    .claude_home = agents.claude_config_dir,
                                                    .codex_home = agents.codex_home});
  // Set before the sink is handed to the manager and the hook service, so neither can feed it
  // while it has no attention listener.
  module->continuity_sink->set_attention_listener(std::move(options.attention));
  module->terminal_manager->set_continuity_sink(module->continuity_sink);
  // The hook service may be null, as with the change listener above; the sink then gets no hook
  // events from it, while the manager still holds the sink.
  if (agents.agent_hooks) agents.agent_hooks->set_continuity_observer(module->continuity_sink);
  // Built last, because it takes both the manager and the finished sink.
  module->resume_prompt = std::make_shared<ResumePromptState>(ResumePromptSources{.persistence = options.persistence,
                                                                                  .manager = module->terminal_manager,
                                                                                  .sink = module->continuity_sink,
                                                                                  .home = options.home,
                                                                                  .reason = {}});
  return module;
}

// Takes the list of sessions to keep on the calling task and does the folder removal on the
// blocking pool, so slow file-system work doesn't hold up the runtime.
boost::asio::awaitable<void> TerminalsModule::quit(core::BlockingPool& blocking) const {
  // A module constructed without build has null members here, and quitting is then a no-op.
  if (!terminal_manager || !terminal_attachments) co_return;
  // Read before the hop to the pool, so the pool thread works on a fixed set and never touches the
  // manager.
  const auto held = terminal_manager->host_held_live_session_ids();
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // those twice.
  auto sweep = [attachments = terminal_attachments, keep = std::set<core::Uuid>(held.begin(), held.end())] {
    // The closure owns the store's pointer and the set. With folders for sessions A, B and C and a
    // host still holding A and B, the folder of C is the one that goes.
    attachments->remove_sessions_except(keep);
  };
  auto sweeping = core::run_blocking(blocking, std::move(sweep));
  (void)co_await std::move(sweeping);
}

boost::asio::awaitable<void> TerminalsModule::quit_stage(platform::QuitStage stage,
                                                         core::BlockingPool& blocking) const {
  // The other quit stages return at once, so the sweep runs in its own stage alone.
  if (stage != platform::QuitStage::SweepTerminalAttachments) co_return;
  auto sweeping = quit(blocking);
  co_await std::move(sweeping);
}

namespace {

// Agent profile edits take a shared hold of the grant fence through this.
class FencedGrantAdmission final : public agent_commands::GrantMutationAdmission {
  // Wraps the fence's hold in the interface's polymorphic type, so the caller can keep it without
  // knowing about the fence. The hold lives exactly as long as this object.
  struct FenceHold final : Hold {
    explicit FenceHold(WorktreeGrantFence::SharedHold held) : hold(std::move(held)) {}
    WorktreeGrantFence::SharedHold hold;
  };

 public:
  explicit FencedGrantAdmission(std::shared_ptr<WorktreeGrantFence> fence) : fence_(std::move(fence)) {}
  // Waits for the shared hold, then passes its ownership to the caller. The caller must keep the
  // returned pointer until its edit is finished, since dropping it ends the hold and a lane's
  // removal could then take the fence whole.
  boost::asio::awaitable<std::unique_ptr<Hold>> admit() override {
    auto fencing = admit_grant_mutation(fence_);
    WorktreeGrantFence::SharedHold held = co_await std::move(fencing);
    co_return std::make_unique<FenceHold>(std::move(held));
  }

 private:
  std::shared_ptr<WorktreeGrantFence> fence_;
};

}  // namespace

// Call after build: `manual_worktrees` is dereferenced without a check.
void TerminalsModule::register_states(platform::ModuleStates& states) const {
  // The explicit conversion gives the argument the interface as its static type; the concrete
  // class is local to this file and can't be named elsewhere.
  states.add(std::shared_ptr<agent_commands::GrantMutationAdmission>(
      std::make_shared<FencedGrantAdmission>(manual_worktrees->grant_fence())));
  states.add(command_history);
  states.add(terminal_assist);
  states.add(workspace_roots);
  states.add(terminal_manager);
  states.add(workspace_terminals);
  states.add(workspace_admission);
  states.add(terminal_attachments);
  states.add(workspace_changes);
  states.add(work_tree_watches);
  states.add(manual_worktrees);
  states.add(continuity_sink);
  states.add(resume_prompt);
  // The home path travels in a type of its own, which is how the changes and git command bodies
  // receive it.
  states.add(std::make_shared<TerminalWorkspaceHome>(home));
}

}  // namespace vz::terminals
