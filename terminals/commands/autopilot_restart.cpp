/*
 * Swaps the terminal of an Agent's pane for a new one on behalf of a single Auto request. The
 * request's fields are checked first, then the transition lock and the grant fence are taken and
 * kept to the end. A first effect covers loading the Agent and its home; a second covers ending
 * the old terminal, starting the new one and moving the request onto it. The coroutine may be
 * suspended at each wait, so the controller is asked again whether the request is still active
 * before the steps that depend on it.
 */
#include "terminals/commands/autopilot_restart.hpp"

#include <boost/asio/post.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "agents/mind/agent_mind.hpp"
#include "domain/shell/auth_command_error.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"
#include "terminals/commands/terminal_requests.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_commands.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;

constexpr std::size_t kMaxAutoObjectiveBytes = 2'000;

// Shares its code with the refusal of Agents that do not use terminal Auto; only the message tells
// the two apart.
constexpr domain::CommandError kAutoRequestInvalid{"invalid_request", "The Auto terminal request is invalid."};
constexpr domain::CommandError kStaleAutoRequest = kStaleAutopilotRequest;
constexpr domain::CommandError kNoTerminalAuto{"invalid_request", "This Agent does not use terminal Auto."};
constexpr domain::CommandError kAutoHomeUnavailable{
    "agent_terminal_home_unavailable", "This Agent's protected home is unavailable. Reopen the Agent and try again."};

constexpr codec::Policy kPositional{.positional = codec::Positional::Allowed};
// Positional input is allowed, so the order of these fields is part of the request format: moving
// one would change which array element fills which member.
constexpr auto kRestartRequest = codec::record<RestartAgentTerminalForAutopilotRequest>(
    "RestartAgentTerminalForAutopilotRequest", kPositional,
    codec::field("oldSessionId", &RestartAgentTerminalForAutopilotRequest::old_session_id),
    codec::field("newSessionId", &RestartAgentTerminalForAutopilotRequest::new_session_id),
    codec::field("agentId", &RestartAgentTerminalForAutopilotRequest::agent_id),
    codec::field("paneId", &RestartAgentTerminalForAutopilotRequest::pane_id),
    codec::field("runId", &RestartAgentTerminalForAutopilotRequest::run_id),
    codec::field("generation", &RestartAgentTerminalForAutopilotRequest::generation),
    codec::field("prompt", &RestartAgentTerminalForAutopilotRequest::prompt),
    codec::field("columns", &RestartAgentTerminalForAutopilotRequest::columns),
    codec::field("rows", &RestartAgentTerminalForAutopilotRequest::rows));

// Zero is refused, which also catches a request whose size was left at its default.
bool is_auto_dimension(std::uint16_t value) { return value >= 1 && value <= kMaxTerminalDimension; }

using Effect = std::expected<account::AuthenticatedEffect, domain::AuthServiceError>;

// Both arguments are references held across a suspension, so the caller must keep them alive until
// the result arrives.
boost::asio::awaitable<Effect> begin_auto_effect(account::EntitledCommand& entitled,
                                                 account::AuthenticatedResources& resources) {
  auto beginning = entitled.begin_effect(resources);
  co_return co_await std::move(beginning);
}

}  // namespace

VZ_DESCRIBE(kRestartRequest)

std::optional<domain::CommandError> autopilot_restart_refusal(const RestartAgentTerminalForAutopilotRequest& request) {
  // Every id must be set, and the new session must differ from the old one, which is ended before
  // the new terminal starts. A generation of 0 counts as unset. A prompt of only spaces and line
  // breaks trims to nothing and fails. All of these give the same error, so the caller does not
  // learn which field was wrong.
  const bool valid = !request.old_session_id.is_nil() && !request.new_session_id.is_nil() &&
                     request.new_session_id != request.old_session_id && !request.agent_id.is_nil() &&
                     !request.pane_id.is_nil() && !request.run_id.is_nil() && request.generation != 0 &&
                     !core::trim_white_space(request.prompt).empty() &&
                     is_typed_text(request.prompt, kMaxAutoObjectiveBytes, true) &&
                     is_auto_dimension(request.columns) && is_auto_dimension(request.rows);
  if (!valid) return kAutoRequestInvalid;
  return std::nullopt;
}

namespace {

// The Agent's new terminal, read while the first effect holds: only an Agent
// of a terminal program that has a home restarts.
boost::asio::awaitable<std::expected<AgentTerminalStart, domain::CommandFailure>> autopilot_agent_start(
    persistence::PersistenceService& persistence, agents::AgentMindService& minds,
    const RestartAgentTerminalForAutopilotRequest& request, domain::TerminalOwner owner) {
  auto loading = load_standing_agent(persistence, request.agent_id);
  auto profile = co_await std::move(loading);
  // The lookup's own failure is passed on unchanged.
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  if (has_chat_surface(profile->engine)) co_return std::unexpected(domain::CommandFailure(kNoTerminalAuto));
  auto resolving = minds.resolve_existing_home_for_process(request.agent_id);
  auto home = co_await std::move(resolving);
  // Whatever the reason the home could not be resolved, the caller gets this one error.
  if (!home) co_return std::unexpected(domain::CommandFailure(kAutoHomeUnavailable));
  // The session is the request's new id, not the old one. The prompt is not part of this value; it
  // is handed over separately when the terminal starts.
  co_return AgentTerminalStart{.session = request.new_session_id,
                               .owner = std::move(owner),
                               .engine = profile->engine,
                               .brief = std::move(profile->brief),
                               .home = std::move(*home),
                               .size = {request.columns, request.rows}};
}

// Ends the pane's old terminal while the request still holds the autopilot's
// authority, and lets its resources go; its staged images and dropped files
// go in the background, with nothing waiting. The failure that answers, if any.
boost::asio::awaitable<std::optional<domain::CommandFailure>> end_replaced_terminal(
    TerminalManager& manager, const domain::TerminalOwner& owner, core::Uuid session, AutopilotController& controller,
    const AutopilotAuthority& authority, account::AuthenticatedResources& resources, core::BlockingPool& blocking,
    const TerminalAttachmentStore& attachments) {
  // Looked up before anything is changed, so a session the manager does not find for this owner
  // ends the request with the terminal failure.
  auto found = manager.managed(owner, session);
  if (!found) co_return terminal_command_failure(found.error());
  // Asked right before the terminal is ended, with no suspension in between.
  if (!controller.ensure_authority(authority)) co_return domain::CommandFailure(kStaleAutoRequest);
  auto ending = manager.terminate(owner, session);
  auto ended = co_await std::move(ending);
  if (!ended) co_return terminal_command_failure(ended.error());
  // The call has two kinds of bad outcome: an error, handled above, and a plain false, which is
  // answered as a stale request.
  if (!*ended) co_return domain::CommandFailure(kStaleAutoRequest);
  // Reached only once the terminal has ended, so a failed end leaves it among the tracked
  // resources.
  auto forgetting = resources.forget_terminal(session);
  co_await std::move(forgetting);
  // The job may run after this coroutine is gone, so it captures its own copy of the store and the
  // id and no reference. Nobody waits for it, so an exception would have no one to reach.
  boost::asio::post(blocking.executor(), [store = attachments, session] {
    try {
      store.remove_session(session);
    } catch (...) {
      // The start-up sweep removes what is left.
    }
  });
  // An empty result means success here; the caller treats a value as the failure.
  co_return std::nullopt;
}

}  // namespace

// The services come as shared pointers by value, so the coroutine itself keeps them alive across
// every suspension. The helpers above take plain references and rely on that.
boost::asio::awaitable<std::expected<TerminalStartResult, domain::CommandFailure>> restart_agent_terminal_for_autopilot(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<agents::AgentMindService> minds,
    std::shared_ptr<WorkspaceTerminals> starts, std::shared_ptr<TerminalAttachmentStore> attachments,
    std::shared_ptr<core::BlockingPool> blocking, std::shared_ptr<AutopilotController> controller,
    RestartAgentTerminalForAutopilotRequest request) {
  using Failure = domain::CommandFailure;
  // Comes first, so an invalid request takes no lock and begins no effect.
  if (auto refusal = autopilot_restart_refusal(request)) co_return std::unexpected(Failure(*refusal));
  auto entitled = account::EntitledCommand::issue(std::move(sign_in));

  // Held until the answer: every other autopilot transition waits.
  auto locking = controller->lock_transition();
  core::AsyncMutex::Guard transition = co_await std::move(locking);
  // Names the old session. Every check below uses this value until the request is moved onto the
  // new terminal.
  const AutopilotAuthority authority{.agent_id = request.agent_id,
                                     .pane_id = request.pane_id,
                                     .session_id = request.old_session_id,
                                     .run_id = request.run_id,
                                     .generation = request.generation};
  // The request may have stopped being active while this coroutine waited for the lock.
  if (!controller->ensure_authority(authority)) co_return std::unexpected(Failure(kStaleAutoRequest));
  // Keeps manual-worktree removals out until the answer; released after the
  // second effect and before the transition lock (locals go in reverse).
  auto fencing = terminals::admit_grant_mutation(starts->grant_fence());
  terminals::WorktreeGrantFence::SharedHold fence = co_await std::move(fencing);

  // The first effect, while the Agent is loaded.
  auto preparing = begin_auto_effect(entitled, *resources);
  // Wrapped in an optional so that the first effect can be dropped before the second begins. One
  // star reaches the result, so the test below asks whether the effect was granted, not whether
  // the optional is filled.
  std::optional<Effect> effect = co_await std::move(preparing);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));
  const domain::TerminalOwner owner{domain::TerminalOwner::Agent{request.agent_id, request.pane_id}};
  auto reading = autopilot_agent_start(*persistence, *minds, request, owner);
  auto start = co_await std::move(reading);
  if (!start) co_return std::unexpected(std::move(start.error()));

  // The second effect, while the terminals are replaced.
  effect.reset();
  auto replacing = begin_auto_effect(entitled, *resources);
  effect = co_await std::move(replacing);
  // The second effect can be refused although the first was granted. The old terminal has not been
  // touched yet, so it keeps running.
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));

  TerminalManager& manager = starts->manager();
  auto ending = end_replaced_terminal(manager, owner, request.old_session_id, *controller, authority, *resources,
                                      *blocking, *attachments);
  if (auto failed = co_await std::move(ending)) co_return std::unexpected(std::move(*failed));

  // Ending the old terminal involved waits, so the request is confirmed once more. A refusal here
  // comes after the old terminal has ended and before a new one exists.
  if (!controller->ensure_authority(authority)) co_return std::unexpected(Failure(kStaleAutoRequest));
  // Start and prompt are moved out and must not be read after this line.
  auto starting = starts->start_agent_for_autopilot(std::move(*start), std::move(request.prompt));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(terminal_command_failure(started.error()));
  // Checks and moves in one step, so no change can slip in between. The authority still names the
  // old session, which is what the controller's record must hold for the move to succeed.
  if (!controller->move_to_session(authority, started->session_id)) {
    // The request moved on while the terminal started: nothing keeps it.
    auto ending_new = manager.terminate_any(started->session_id);
    (void)co_await std::move(ending_new);
    co_return std::unexpected(Failure(kStaleAutoRequest));
  }
  // Done after the move, so a new terminal that was ended because the request had gone stale is
  // never tracked.
  auto tracking = resources->track_terminal(started->session_id);
  co_await std::move(tracking);
  // The second effect lasts until the new terminal is tracked.
  effect.reset();
  co_return std::move(*started);
}

}  // namespace vz::terminals
