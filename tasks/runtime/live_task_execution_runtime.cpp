/*
 * Carries task attempts out on the real services: persistence, git, the chat service and
 * notifications. An attempt passes through `plan`, `prepare` and `start` in that order, and each
 * step reads from the attempt what the one before returned: the repository and base commit, then
 * the workspace. Work happens either in a git worktree of an enrolled main checkout or in a plain
 * task folder, and folder and branch names derive from the owner id so that a retry finds them
 * again. Most failures of the services below become fixed sentences, so the underlying detail
 * stops here.
 */
#include "tasks/runtime/live_task_execution_runtime.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/launch/wsl_placement.hpp"
#include "chat/runs/launch/task_turn_start.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/timestamp.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/shell/bootstrap.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tasks/execution/task_folder.hpp"
#include "tasks/runtime/task_prompt.hpp"
#include "terminals/git/git.hpp"
#include "terminals/worktrees/worktree_admission.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::tasks::runtime {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using execution::TaskExecutionError;
using execution::TaskRunState;

constexpr std::string_view kUnavailableAgent = "Unavailable agent";
constexpr domain::StaticSentence kChooseWorkspace = "Choose an enrolled local workspace whose folder is available.";
constexpr domain::StaticSentence kWslFolder =
    "Tasks cannot run in a WSL folder yet. Use Code or Chat in this workspace.";
constexpr domain::StaticSentence kUnsupportedEngine =
    "Choose an agent with a supported chat engine for task execution.";
constexpr domain::StaticSentence kEnrollMainCheckout =
    "Enroll the repository's main checkout and ensure the source has a commit before executing this task.";
constexpr domain::StaticSentence kWorkspaceDisappeared = "Workspace disappeared.";
constexpr domain::StaticSentence kTaskFolderFailed = "Could not create the task folder.";
constexpr domain::StaticSentence kTaskFolderNotEnrolled =
    "The task folder exists but could not be enrolled. Retry to adopt it.";
// The retry promised here works because `prepare_worktree` accepts a worktree that already stands
// at the expected path on the expected branch.
constexpr domain::StaticSentence kWorktreeNotEnrolled =
    "The task worktree exists but could not be enrolled. Retry to adopt it.";
constexpr domain::StaticSentence kRepositoryUnavailable =
    "The recorded repository is unavailable. Reconnect it before resuming.";
constexpr domain::StaticSentence kWorktreeOwnershipChanged = "Task worktree ownership changed.";
constexpr domain::StaticSentence kPreviousUnavailable =
    "The previous task workspace is unavailable. Reconnect it before resuming.";
constexpr domain::StaticSentence kPreviousFolderChanged = "The previous task folder ownership changed.";
constexpr domain::StaticSentence kPreviousWorkspaceChanged = "The previous task workspace ownership changed.";
constexpr domain::StaticSentence kPreviousBranchChanged =
    "The previous task workspace branch changed. Inspect it before resuming.";
constexpr domain::StaticSentence kStartUnavailable = "The task's agent or execution workspace is unavailable.";
constexpr domain::StaticSentence kTurnRefused =
    "The agent did not accept the task. Check its account and availability.";

// Returns the bare unexpected value, which converts to a RuntimeResult of whatever type the
// calling method answers with.
std::unexpected<TaskExecutionError> fail(domain::StaticSentence sentence) {
  return std::unexpected(TaskExecutionError(sentence));
}

// An attempt that continues another's work carries that owner's id. With owner A, attempt B
// resolves to the folder and branch of A; without one, B owns its own.
core::Uuid owner_of(const TaskExecution& attempt) { return attempt.workspace_owner_id.value_or(attempt.id); }

bool task_engine(AgentEngine engine) { return engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex; }

// The nil id is refused like malformed text, so callers have a single failure to handle.
std::optional<core::Uuid> parse_workspace(std::string_view text) {
  auto parsed = core::Uuid::parse(text);
  if (!parsed || parsed->is_nil()) return std::nullopt;
  return *parsed;
}

}  // namespace

// Used both to create a worktree and to find it again on resume. Changing the format would make
// `prepare_existing` look for existing worktrees under the wrong name.
std::string slug_for(const TaskExecution& attempt) { return "task-" + owner_of(attempt).to_string(); }

// For owner A this is "zenth/task-A". `prepare_worktree` compares it with the branch git reports,
// so it must stay the same between attempts of one owner.
std::string worktree_branch(const TaskExecution& attempt) { return "zenth/" + slug_for(attempt); }

execution::RunEvents::Receiver LiveTaskExecutionRuntime::subscribe() { return services_.chat->subscribe_run_events(); }

// A failed load, a missing profile and a blank name all give the same placeholder. White space is
// trimmed only for the test; the name is returned as stored.
asio::awaitable<std::string> LiveTaskExecutionRuntime::agent_name(core::Uuid agent) {
  auto loading = persistence::load_agent_profile(services_.persistence, agent);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded || core::trim_white_space((*loaded)->name).empty()) co_return std::string(kUnavailableAgent);
  co_return std::move((*loaded)->name);
}

// Turns a workspace id into a local folder that exists at this moment. The other steps call it
// again rather than keep a path, since a folder can vanish between them.
asio::awaitable<RuntimeResult<fs::path>> LiveTaskExecutionRuntime::workspace_root(std::string workspace) {
  const std::optional<core::Uuid> id = parse_workspace(workspace);
  if (!id) co_return fail(kChooseWorkspace);
  auto looking = persistence::resolve_ssh_workspace(services_.persistence, *id);
  auto ssh = co_await std::move(looking);
  // Refuses both when the lookup failed and when it found an SSH workspace; only a successful
  // lookup that found none goes on.
  if (!ssh || *ssh) co_return fail(kChooseWorkspace);
  auto resolving = persistence::resolve_workspace_root(services_.persistence, *id, services_.home);
  auto root = co_await std::move(resolving);
  if (!root) co_return fail(kChooseWorkspace);
  // The error_code overload reports an unreadable path as no directory instead of throwing out of
  // the coroutine.
  std::error_code error;
  if (!fs::is_directory(*root, error)) co_return fail(kChooseWorkspace);
  // Tested last because it needs the resolved path, and given its own sentence because the folder
  // itself is available.
  if (agents::wsl_location(root->string())) co_return fail(kWslFolder);
  co_return std::move(*root);
}

asio::awaitable<RuntimeResult<void>> LiveTaskExecutionRuntime::validate(std::string source_workspace, core::Uuid agent,
                                                                        std::optional<core::Uuid> reviewer) {
  auto rooting = workspace_root(std::move(source_workspace));
  auto root = co_await std::move(rooting);
  if (!root) co_return std::unexpected(root.error());
  // Without a reviewer the agent fills both places, so the loop needs no special case and merely
  // loads the same profile twice.
  const std::array<core::Uuid, 2> agents{agent, reviewer.value_or(agent)};
  for (const core::Uuid& who : agents) {
    auto loading = persistence::load_agent_profile(services_.persistence, who);
    auto loaded = co_await std::move(loading);
    // Both must run on Claude Code or Codex: a supported agent with an unsupported reviewer is
    // refused before any work begins.
    if (!loaded || !*loaded || !task_engine((*loaded)->engine)) co_return fail(kUnsupportedEngine);
  }
  co_return RuntimeResult<void>{};
}

asio::awaitable<RuntimeResult<TaskPlan>> LiveTaskExecutionRuntime::plan(TaskExecution attempt) {
  // A recorded repository keeps its recorded base commit. Discovering again would move the base to
  // wherever the source's HEAD is now.
  if (attempt.repository_root) co_return TaskPlan{attempt.repository_root, attempt.base_commit};
  // A workspace without a repository means that the attempt already works in a plain folder, so it
  // must not turn into a worktree.
  if (attempt.workspace) co_return TaskPlan{std::nullopt, attempt.base_commit};
  // An empty plan, with no repository, sends `prepare_new` to a plain task folder.
  if (attempt.new_project) co_return TaskPlan{};
  auto discovering = discover_plan(attempt);
  // Awaited here rather than handed back, because `discover_plan` holds the attempt by reference
  // and this frame owns it.
  co_return co_await std::move(discovering);
}

asio::awaitable<RuntimeResult<TaskPlan>> LiveTaskExecutionRuntime::discover_plan(const TaskExecution& attempt) {
  auto rooting = workspace_root(attempt.source_workspace);
  auto root = co_await std::move(rooting);
  if (!root) co_return std::unexpected(root.error());
  auto finding = execution::git::repository_root(services_.reaper, *root);
  // A source outside any git repository is not an error: it gets the empty plan and so a plain
  // folder.
  if (!co_await std::move(finding)) co_return TaskPlan{};
  auto listing = execution::git::list_worktrees(services_.reaper, *root);
  auto worktrees = co_await std::move(listing);
  if (!worktrees) co_return fail(worktrees.error());
  if (worktrees->empty()) co_return fail(kEnrollMainCheckout);
  // Git lists the main checkout first, so the front entry is the main one even if the source is
  // itself a linked worktree. The plan records its workspace id, not its path.
  auto looking = enrolled_workspace_at(worktrees->front().path);
  auto main_checkout = co_await std::move(looking);
  if (!main_checkout) co_return std::unexpected(main_checkout.error());
  auto main_rooting = workspace_root(*main_checkout);
  auto main_root = co_await std::move(main_rooting);
  if (!main_root) co_return std::unexpected(main_root.error());
  // The enrolled folder must itself still resolve to a repository, since worktrees will be added
  // from it.
  auto checking = execution::git::repository_root(services_.reaper, *main_root);
  if (!co_await std::move(checking)) co_return fail(kEnrollMainCheckout);
  // HEAD is read in the source, not in the main checkout. With the main checkout at commit A and
  // the source worktree at B, the task starts from B. A repository without commits has no head and
  // is refused.
  auto heading = execution::git::head_commit(services_.reaper, *root);
  std::optional<std::string> head = co_await std::move(heading);
  if (!head) co_return fail(kEnrollMainCheckout);
  co_return TaskPlan{std::move(*main_checkout), std::move(*head)};
}

// Finds the enrolled local workspace whose root is this folder. SSH workspaces are skipped, as are
// those whose root does not resolve, so one broken entry does not hide a later match.
asio::awaitable<RuntimeResult<std::string>> LiveTaskExecutionRuntime::enrolled_workspace_at(fs::path folder) {
  auto loading = persistence::load_bootstrap(services_.persistence);
  auto bootstrap = co_await std::move(loading);
  if (!bootstrap) co_return fail(kEnrollMainCheckout);
  for (const auto& workspace : bootstrap->workspaces) {
    if (workspace.ssh) continue;
    auto resolving = persistence::resolve_workspace_root(services_.persistence, workspace.id, services_.home);
    auto root = co_await std::move(resolving);
    if (root && execution::git::same_path(*root, folder)) co_return workspace.id.to_string();
  }
  co_return fail(kEnrollMainCheckout);
}

// The caller supplies the sentence because by now the folder or worktree exists on disk, and the
// user must be told which of them to retry.
asio::awaitable<RuntimeResult<std::string>> LiveTaskExecutionRuntime::enroll(fs::path folder,
                                                                             domain::StaticSentence failure) {
  auto adding = persistence::add_workspace(services_.persistence, std::move(folder), services_.home);
  auto added = co_await std::move(adding);
  if (!added) co_return fail(failure);
  co_return added->summary.id.to_string();
}

asio::awaitable<RuntimeResult<PreparedWorkspace>> LiveTaskExecutionRuntime::prepare(TaskExecution attempt) {
  // Checked again even if the task was validated earlier: an agent or folder may have gone since
  // then.
  auto validating = validate(attempt.source_workspace, attempt.agent_id, attempt.reviewer_id);
  if (auto valid = co_await std::move(validating); !valid) co_return std::unexpected(valid.error());
  const std::optional<core::Uuid> source_id = parse_workspace(attempt.source_workspace);
  if (!source_id) co_return fail(kWorkspaceDisappeared);
  // The admission is a local of this frame, so it lives until the preparation awaited below has
  // finished. Letting it go earlier would leave that work outside the admission.
  auto admitting = terminals::admit_launch(services_.persistence, services_.home, services_.worktree_locks, *source_id);
  auto admission = co_await std::move(admitting);
  if (!admission) co_return fail(admission.error());
  // The root is resolved after the admission, as the one `validate` saw dates from before that
  // wait.
  auto rooting = workspace_root(attempt.source_workspace);
  auto source = co_await std::move(rooting);
  if (!source) co_return fail(kWorkspaceDisappeared);
  // A recorded workspace marks a resumed attempt, which is verified instead of being given a new
  // place.
  if (attempt.workspace) {
    auto preparing = prepare_existing(attempt, *source);
    co_return co_await std::move(preparing);
  }
  auto preparing = prepare_new(attempt, *source);
  co_return co_await std::move(preparing);
}

asio::awaitable<RuntimeResult<fs::path>> LiveTaskExecutionRuntime::task_folder(fs::path source, core::Uuid owner) {
  // Folder work runs on the blocking pool to keep the coroutine's executor free. The lambda copies
  // its inputs and so does not depend on this frame.
  auto creating =
      core::run_blocking(*services_.blocking, [source, owner] { return execution::create_task_folder(source, owner); });
  auto created = co_await std::move(creating);
  if (!created) co_return fail(kTaskFolderFailed);
  co_return std::move(*created);
}

asio::awaitable<RuntimeResult<PreparedWorkspace>> LiveTaskExecutionRuntime::prepare_new(const TaskExecution& attempt,
                                                                                        fs::path source) {
  if (attempt.repository_root) {
    auto preparing = prepare_worktree(attempt);
    co_return co_await std::move(preparing);
  }
  auto creating = task_folder(source, owner_of(attempt));
  auto folder = co_await std::move(creating);
  if (!folder) co_return std::unexpected(folder.error());
  auto enrolling = enroll(*folder, kTaskFolderNotEnrolled);
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return std::unexpected(enrolled.error());
  // The absent branch is what later tells `prepare_existing` to check a task folder rather than a
  // worktree.
  co_return PreparedWorkspace{.workspace = std::move(*enrolled), .branch = std::nullopt};
}

asio::awaitable<RuntimeResult<PreparedWorkspace>> LiveTaskExecutionRuntime::prepare_worktree(
    const TaskExecution& attempt) {
  namespace git = execution::git;
  // The base commit is dereferenced when the worktree is added, so an attempt lacking one must
  // stop here.
  if (!attempt.base_commit) co_return fail(kRepositoryUnavailable);
  // Despite its name, `repository_root` holds a workspace id, which has to be resolved to a path.
  auto rooting = workspace_root(*attempt.repository_root);
  auto repo = co_await std::move(rooting);
  if (!repo) co_return fail(kRepositoryUnavailable);
  const std::string slug = slug_for(attempt);
  const std::string branch = worktree_branch(attempt);
  auto path = git::checked_worktree_directory(*repo, slug, git::WorktreesFolder::Create);
  if (!path) co_return fail(path.error());
  auto listing = git::list_worktrees(services_.reaper, *repo);
  auto worktrees = co_await std::move(listing);
  if (!worktrees) co_return fail(worktrees.error());
  const auto entry = std::ranges::find_if(
      *worktrees, [&](const git::WorktreeEntry& worktree) { return git::same_path(worktree.path, *path); });
  // A worktree at this path on another branch is not taken over. One on the expected branch is
  // adopted: if an earlier try added it and then failed to enroll it, this try skips the adding
  // and goes straight to enrolling.
  if (entry != worktrees->end() && entry->branch != branch) co_return fail(kWorktreeOwnershipChanged);
  if (entry == worktrees->end()) {
    auto adding = git::add_worktree(services_.reaper, *repo, *path, branch, *attempt.base_commit);
    if (auto added = co_await std::move(adding); !added) co_return fail(added.error());
  }
  // The directory is checked again once it must exist, whether it was just added or adopted,
  // before it becomes a workspace.
  if (auto checked = git::checked_worktree_directory(*repo, slug, git::WorktreesFolder::MustExist); !checked) {
    co_return fail(checked.error());
  }
  auto enrolling = enroll(*path, kWorktreeNotEnrolled);
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return std::unexpected(enrolled.error());
  co_return PreparedWorkspace{.workspace = std::move(*enrolled), .branch = branch};
}

// Checks that the recorded workspace is still the one this owner would be given, and returns the
// recorded values unchanged. Nothing is enrolled again.
asio::awaitable<RuntimeResult<PreparedWorkspace>> LiveTaskExecutionRuntime::prepare_existing(
    const TaskExecution& attempt, fs::path source) {
  namespace git = execution::git;
  auto working_rooting = workspace_root(*attempt.workspace);
  auto working = co_await std::move(working_rooting);
  if (!working) co_return fail(kPreviousUnavailable);
  const PreparedWorkspace unchanged{.workspace = *attempt.workspace, .branch = attempt.branch};
  // Without both a branch and a repository this was a plain folder. The owner's folder is worked
  // out again from the source and must be the recorded one.
  if (!attempt.branch || !attempt.repository_root) {
    auto creating = task_folder(source, owner_of(attempt));
    auto folder = co_await std::move(creating);
    if (!folder) co_return std::unexpected(folder.error());
    if (!git::same_path(*folder, *working)) co_return fail(kPreviousFolderChanged);
    co_return unchanged;
  }
  auto rooting = workspace_root(*attempt.repository_root);
  auto repo = co_await std::move(rooting);
  if (!repo) co_return fail(kRepositoryUnavailable);
  // MustExist, unlike the first preparation: a resume must not go on in a fresh, empty place.
  auto path = git::checked_worktree_directory(*repo, slug_for(attempt), git::WorktreesFolder::MustExist);
  if (!path) co_return fail(path.error());
  if (!git::same_path(*path, *working)) co_return fail(kPreviousWorkspaceChanged);
  auto listing = git::list_worktrees(services_.reaper, *repo);
  auto worktrees = co_await std::move(listing);
  if (!worktrees) co_return fail(worktrees.error());
  // Path and branch must match in the same entry. If someone switched this worktree to "main", its
  // entry no longer carries the recorded branch and the resume is refused, even if another
  // worktree has that branch.
  const bool on_branch = std::ranges::any_of(*worktrees, [&](const git::WorktreeEntry& worktree) {
    return git::same_path(worktree.path, *working) && worktree.branch == attempt.branch;
  });
  if (!on_branch) co_return fail(kPreviousBranchChanged);
  co_return unchanged;
}

asio::awaitable<RuntimeResult<void>> LiveTaskExecutionRuntime::start(TaskExecution attempt) {
  // Held until the start returns: no manual worktree removal meanwhile.
  terminals::WorktreeGrantFence::SharedHold fence = co_await terminals::admit_grant_mutation(services_.grant_fence);
  const std::optional<core::Uuid> workspace =
      attempt.workspace ? parse_workspace(*attempt.workspace) : std::optional<core::Uuid>();
  if (!workspace) co_return fail(kStartUnavailable);
  // Like the fence above, the admission stays in this frame until the start returns.
  auto admitting = terminals::admit_launch(services_.persistence, services_.home, services_.worktree_locks, *workspace);
  auto admission = co_await std::move(admitting);
  if (!admission) co_return fail(admission.error());
  // `start_stage` dereferences both ids without testing them, so they are checked here.
  if (!attempt.thread_id || !attempt.engine_run_id) co_return fail(kStartUnavailable);
  auto starting = start_stage(attempt, *workspace);
  co_return co_await std::move(starting);
}

asio::awaitable<RuntimeResult<void>> LiveTaskExecutionRuntime::start_stage(const TaskExecution& attempt,
                                                                           core::Uuid workspace) {
  const core::Uuid thread = *attempt.thread_id;
  const core::Uuid run = *attempt.engine_run_id;
  // A review without a reviewer of its own falls back to the task's agent.
  const core::Uuid agent = attempt.reviewing && attempt.reviewer_id ? *attempt.reviewer_id : attempt.agent_id;
  auto preparing = chat::prepare_task_thread(*services_.chat, thread, agent, workspace, task_thread_title(attempt),
                                             attempt.reviewing);
  if (auto prepared = co_await std::move(preparing); !prepared) {
    // A refusal that has its own sentence is passed on; the others get the general one.
    co_return fail(chat::task_thread_refusal(prepared.error()).value_or(kStartUnavailable));
  }
  // The run id comes from the attempt rather than from the chat service, so `stop`, `run_outcome`
  // and `engine_session` can name the same run later.
  auto launching = chat::start_task_turn(services_.chat, thread, agent, run, task_stage_prompt(attempt));
  if (auto launched = co_await std::move(launching); !launched) co_return fail(kTurnRefused);
  // Tracked only once the turn was accepted, so a refused turn leaves no entry behind. The
  // resources are optional.
  if (services_.resources) co_await services_.resources->track_chat_run(thread, run);
  co_return RuntimeResult<void>{};
}

// An attempt without a thread or run id has no turn to cancel, and stopping it does nothing.
asio::awaitable<void> LiveTaskExecutionRuntime::stop(TaskExecution attempt) {
  if (!attempt.thread_id || !attempt.engine_run_id) co_return;
  auto cancelling = chat::cancel_task_turn(services_.chat, *attempt.thread_id, *attempt.engine_run_id);
  // If the cancel did not succeed the run stays tracked, because it may still be going.
  if (!co_await std::move(cancelling)) co_return;
  if (services_.resources) co_await services_.resources->forget_chat_run(*attempt.thread_id, *attempt.engine_run_id);
}

// Gives nothing when the attempt has no run or the chat service knows no leader process for it;
// otherwise it records the session of that leader.
asio::awaitable<std::optional<pty::RecordedSession>> LiveTaskExecutionRuntime::engine_session(TaskExecution attempt) {
  if (!attempt.thread_id || !attempt.engine_run_id) co_return std::nullopt;
  auto finding = services_.chat->engine_session_leader(*attempt.thread_id, *attempt.engine_run_id);
  const std::optional<std::int32_t> leader = co_await std::move(finding);
  if (!leader) co_return std::nullopt;
  co_return pty::record_session(*leader);
}

// The reply is looked up by thread alone, not by run.
asio::awaitable<std::string> LiveTaskExecutionRuntime::reply(TaskExecution attempt) {
  auto reading = chat::reply_text(*services_.chat, attempt.thread_id);
  co_return co_await std::move(reading);
}

namespace {

// Anything but success or cancellation counts as failed, including a state that is not final.
domain::AgentRunOutcome completion_outcome(TaskRunState state) {
  if (state == TaskRunState::Succeeded) return domain::AgentRunOutcome::Completed;
  if (state == TaskRunState::Cancelled) return domain::AgentRunOutcome::Cancelled;
  return domain::AgentRunOutcome::Failed;
}

// Dates the event by the attempt's last update, so a late delivery still shows when the task
// ended. The clock serves only when that timestamp does not parse.
domain::AgentRunEvent completion_event(const TaskExecution& attempt, const core::Clock& clock) {
  std::int64_t at = clock.now_unix_ms();
  if (auto updated = core::parse_timestamp(attempt.updated_at)) {
    // Seconds and nanoseconds become milliseconds, with the rest cut off: 12 s and 345,678,901 ns
    // give 12,000 + 345 = 12,345.
    at = updated->seconds * 1000 + static_cast<std::int64_t>(updated->nanos / 1'000'000);
  }
  return domain::AgentRunEvent{
      .agent_name = "Task " + attempt.task_id + " \u00b7 " + std::string(execution::wire_name(attempt.state)),
      .run_id = attempt.id,
      .occurred_at_ms = at,
      .kind = domain::AgentRunEvent::Settled{completion_outcome(attempt.state)},
      .profile_id = attempt.reviewer_id.value_or(attempt.agent_id),
      .routine_id = std::nullopt,
      .target = {.source = domain::AgentRunSource::Task, .id = attempt.id}};
}

}  // namespace

// The event callback and the notification are independent: either may be absent, and the callback
// fires first whatever becomes of the notification.
asio::awaitable<void> LiveTaskExecutionRuntime::completed(TaskExecution attempt) {
  if (services_.events) services_.events(kTaskExecutionCompletedEvent, execution::to_value(attempt));
  if (!services_.notifications) co_return;
  domain::AgentRunEvent event = completion_event(attempt, *services_.clock);
  // Copied before the event is moved away, because the warning below still needs the text.
  const std::string text = event.agent_name;
  auto ingesting = services_.notifications->ingest(std::move(event));
  // A failed notification is only logged; the task's own result is not affected.
  if (!co_await std::move(ingesting)) {
    core::log_warn("task_execution.notification_ingest_failed",
                   {{"event", text}, {"run_id", attempt.id.to_string()}, {"error", "not_ingested"}});
  }
}

asio::awaitable<void> LiveTaskExecutionRuntime::changed(execution::TaskExecutionSnapshot snapshot) {
  if (services_.events) services_.events(kTaskExecutionChangedEvent, execution::to_value(snapshot));
  co_return;
}

asio::awaitable<std::optional<domain::AgentRunOutcome>> LiveTaskExecutionRuntime::run_outcome(TaskExecution attempt) {
  // An attempt that never received a thread or run id cannot finish later, so it is reported as
  // failed rather than left open.
  if (!attempt.thread_id || !attempt.engine_run_id) co_return domain::AgentRunOutcome::Failed;
  auto asking = services_.chat->run_outcome(*attempt.thread_id, *attempt.engine_run_id);
  co_return co_await std::move(asking);
}

}  // namespace vz::tasks::runtime
