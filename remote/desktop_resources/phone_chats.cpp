/*
 * Creates, configures, renames and messages desktop chats on behalf of a phone. create_chat() is
 * the main path: it makes a general or an Agent chat, then renames it and sends a first message if
 * the request has them. A ChatThreadView passes from step to step, and its revision tells the chat
 * service which state the next change builds on, so a step must use the view returned by the one
 * before. Authority can be withdrawn during a wait, so authorize() is asked again before later
 * changes. A failing step ends the chain with its error, and earlier steps are not undone.
 */
#include "remote/desktop_resources/phone_chats.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "chat/acp/general_turn_start.hpp"
#include "chat/runs/launch/agent_turn_start.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "remote/desktop_resources/resource_checks.hpp"
#include "terminals/worktrees/workspace_admission.hpp"

namespace vz::remote::resources {
namespace {

namespace wire = kit::wire;
using chat::ChatProviderView;
using chat::ChatThreadView;
using domain::ChatRunMode;
using ViewResult = std::expected<ChatThreadView, RemoteError>;
using Checked = std::expected<void, RemoteError>;

// The engine of a general chat that asks for none: the last general
// engine when it can chat, claude otherwise (a failed read included).
boost::asio::awaitable<ChatProviderView> remembered_engine(persistence::PersistenceService persistence) {
  auto loading = persistence::load_last_chat_provider(std::move(persistence));
  auto remembered = co_await std::move(loading);
  if (!remembered) co_return ChatProviderView::Claude;
  co_return chat::chat_provider_view_of(*remembered).value_or(ChatProviderView::Claude);
}

// The model a general chat gets: the request's unless blank (then none),
// the chat's own when the request names none.
std::optional<std::string> general_model(const std::optional<std::string>& asked,
                                         const std::optional<std::string>& current) {
  if (!asked) return current;
  if (blank(*asked)) return std::nullopt;
  return asked;
}

// Works in two steps: the chat is created first and configured after, because the model, mode,
// plan and options it falls back on are known only from the created view.
boost::asio::awaitable<ViewResult> create_general(DesktopServices services, OperationScope scope,
                                                  wire::ResourceRequest request) {
  ChatProviderView provider = ChatProviderView::Claude;
  if (request.provider) {
    // An engine the request names but that is not accepted is an error; the remembered engine
    // stands in only when none is named.
    auto named = engine(*request.provider);
    if (!named) co_return std::unexpected(named.error());
    provider = *named;
  } else {
    auto remembering = remembered_engine(services.chat->persistence());
    provider = co_await std::move(remembering);
  }
  // Reading the remembered engine may have waited, so the authority is asked again before anything
  // is created.
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  std::optional<core::Uuid> workspace;
  if (request.workspace_id) {
    workspace = request_id(request.workspace_id);
    // A workspace id that cannot be parsed refuses the request; it does not turn into a chat
    // without a workspace.
    if (!workspace) co_return std::unexpected(RemoteError::Unverified);
  }
  auto creating = services.chat->create_general_chat_with_policy(provider, workspace, chat::DraftPolicy::Fresh);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(RemoteError::Unavailable);
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  // The cap applies to the chat's own default as well as to a mode the phone asks for. A chat
  // created in FullAccess with no mode requested becomes AcceptEdits, or ReadOnly under a
  // read-only authority.
  const ChatRunMode mode = phone_general_mode(scope, request.mode ? chat_mode(*request.mode) : created->mode);
  // Plan and provider options go back unchanged, so this call alters no more than the model and
  // the mode.
  auto configuring = services.chat->configure_thread(created->id, created->revision, created->provider,
                                                     general_model(request.model, created->model), mode, created->plan,
                                                     created->provider_options);
  auto configured = co_await std::move(configuring);
  if (!configured) co_return std::unexpected(RemoteError::Unavailable);
  co_return std::move(*configured);
}

// A workspace an Agent chat names is only checked: it exists and is not
// placed over SSH.
boost::asio::awaitable<Checked> check_agent_workspace(persistence::PersistenceService persistence,
                                                      std::optional<std::string> member) {
  // Naming no workspace is allowed. The id is not handed on either way: create_agent_chat() below
  // takes the Agent's id alone.
  if (!member) co_return Checked{};
  const std::optional<core::Uuid> id = request_id(member);
  if (!id) co_return std::unexpected(RemoteError::Unverified);
  auto looking = persistence::workspace_exists(persistence, *id);
  auto exists = co_await std::move(looking);
  // Three outcomes are kept apart: a failed read is Unavailable, an unknown workspace is
  // Unverified, and one placed over SSH is NotPermitted.
  if (!exists) co_return std::unexpected(RemoteError::Unavailable);
  if (!*exists) co_return std::unexpected(RemoteError::Unverified);
  auto placing = persistence::resolve_ssh_workspace(std::move(persistence), *id);
  auto ssh = co_await std::move(placing);
  if (!ssh) co_return std::unexpected(RemoteError::Unavailable);
  // The outer result tells whether the lookup worked, the inner optional whether there is an SSH
  // placement; having one is the refusal.
  if (ssh->has_value()) co_return std::unexpected(RemoteError::NotPermitted);
  co_return Checked{};
}

// The Agent may get a chat from this phone: its own provider asked for, if
// any, and no fullAccess default unless it runs codex.
boost::asio::awaitable<std::expected<core::Uuid, RemoteError>> check_agent(persistence::PersistenceService persistence,
                                                                           wire::ResourceRequest request) {
  const std::optional<core::Uuid> agent_id = request_id(request.agent_id);
  if (!agent_id) co_return std::unexpected(RemoteError::Unverified);
  auto loading = persistence::load_agent_profile(std::move(persistence), *agent_id);
  auto profile = co_await std::move(loading);
  if (!profile) co_return std::unexpected(RemoteError::Unavailable);
  // A read that worked but found no such Agent is the request's mistake, unlike the failed read
  // above.
  if (!*profile) co_return std::unexpected(RemoteError::Unverified);
  const std::string label = provider(domain::to_json((*profile)->engine));
  // The provider in the request can only confirm the Agent's engine, never change it: any other
  // label is refused.
  if (request.provider && *request.provider != label) co_return std::unexpected(RemoteError::NotPermitted);
  // A codex Agent with this default passes here, but send() still refuses a chat whose view is in
  // FullAccess.
  if ((*profile)->default_mode == ChatRunMode::FullAccess && (*profile)->engine != domain::AgentEngine::Codex) {
    co_return std::unexpected(RemoteError::NotPermitted);
  }
  co_return *agent_id;
}

// The Agent and the workspace are checked before the chat is created, so a refusal from either
// leaves no chat behind. The mode is compared afterwards, because that check needs the created
// view.
boost::asio::awaitable<ViewResult> create_for_agent(DesktopServices services, OperationScope scope,
                                                    wire::ResourceRequest request) {
  auto checking = check_agent(services.chat->persistence(), request);
  auto agent_id = co_await std::move(checking);
  if (!agent_id) co_return std::unexpected(agent_id.error());
  auto placing = check_agent_workspace(services.chat->persistence(), request.workspace_id);
  if (auto placed = co_await std::move(placing); !placed) co_return std::unexpected(placed.error());
  // Placed after both lookups and directly before the creation, so that a revocation during those
  // reads is noticed.
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  auto creating = services.chat->create_agent_chat(*agent_id);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(RemoteError::Unavailable);
  if (auto moded = require_agent_mode(scope, request.mode, *created); !moded) {
    co_return std::unexpected(moded.error());
  }
  // Last use of the services, scope, view and request, so they are moved. agent_model() returns
  // the view as it is when there is no model to change.
  auto modelling = agent_model(std::move(services), std::move(scope), std::move(*created), std::move(request));
  co_return co_await std::move(modelling);
}

// A run that ended before it was tracked was forgotten before it was
// tracked: it is forgotten again now.
boost::asio::awaitable<void> track_phone_run(std::shared_ptr<account::AuthenticatedResources> resources,
                                             std::shared_ptr<chat::ChatService> chat, core::Uuid thread_id,
                                             core::Uuid run_id) {
  if (resources == nullptr) co_return;
  // Tracking comes before the look at the run's state. In the opposite order a run could end
  // between the two, be forgotten before it was tracked, and then stay tracked.
  co_await resources->track_chat_run(thread_id, run_id);
  // A run that can no longer be found counts as ended, so the default must be true.
  bool ended = true;
  auto finding = chat->run_for_pair(thread_id, run_id);
  auto found = co_await std::move(finding);
  if (found) {
    // `state` goes out of scope with this block, so the run's lock is not held while the run is
    // forgotten below.
    auto state = co_await (*found)->state.lock();
    ended = state->finished;
  }
  if (ended) co_await resources->forget_chat_run(thread_id, run_id);
}

// A general chat's turn holds its workspace's admission until it started;
// a refusal is Unavailable.
boost::asio::awaitable<std::expected<std::unique_ptr<terminals::WorkspaceAdmission::Hold>, RemoteError>> admit_turn(
    std::shared_ptr<terminals::WorkspaceAdmission> admission, std::optional<core::Uuid> workspace_id) {
  // A null hold is a success and means there is nothing to hold; callers must test the expected,
  // not the pointer.
  if (admission == nullptr || !workspace_id) co_return std::unique_ptr<terminals::WorkspaceAdmission::Hold>();
  auto admitting = admission->admit(*workspace_id);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(RemoteError::Unavailable);
  co_return std::move(*admitted);
}

// Agent chats and general chats have separate entry points, and the profile id in the view chooses
// between them. The authority goes along with the turn in both cases and may be null. The view and
// text are taken by value, so they live in this coroutine while it waits.
boost::asio::awaitable<std::expected<chat::ChatTurnStart, domain::ChatApplicationError>> start_turn(
    std::shared_ptr<chat::ChatService> chat, ChatThreadView view, std::string text,
    std::shared_ptr<chat::RemoteAuthority> authority) {
  if (view.profile_id) {
    auto starting =
        chat::start_agent_turn_with_attachments(std::move(chat), *view.profile_id, view.id, std::move(view.revision),
                                                std::move(text), std::nullopt, std::nullopt, {}, std::move(authority));
    co_return co_await std::move(starting);
  }
  auto starting = chat::start_turn_with_attachments(std::move(chat), view.id, std::move(view.revision), std::move(text),
                                                    std::nullopt, std::nullopt, {}, std::move(authority));
  co_return co_await std::move(starting);
}

}  // namespace

// AcceptEdits leaves the switch and shares the final return, so a value outside the enumerators
// also ends there and never in FullAccess.
domain::ChatRunMode chat_mode(wire::RemoteRunMode mode) {
  switch (mode) {
    case wire::RemoteRunMode::ReadOnly:
      return ChatRunMode::ReadOnly;
    case wire::RemoteRunMode::FullAccess:
      return ChatRunMode::FullAccess;
    case wire::RemoteRunMode::AcceptEdits:
      break;
  }
  return ChatRunMode::AcceptEdits;
}

// A phone never gets FullAccess in a general chat. With a writing authority, FullAccess becomes
// AcceptEdits while ReadOnly and AcceptEdits stay; with a read-only authority, or none, every mode
// becomes ReadOnly.
domain::ChatRunMode phone_general_mode(const OperationScope& scope, domain::ChatRunMode asked) {
  const std::shared_ptr<const Authority>& current = scope.current();
  if (current == nullptr || current->read_only()) return ChatRunMode::ReadOnly;
  return asked == ChatRunMode::FullAccess ? ChatRunMode::AcceptEdits : asked;
}

// Turns the start command into a create request for create_chat(). Model, mode and workspace stay
// unset, so a general chat keeps its own model and its own mode, the latter still capped for
// phones.
wire::ResourceRequest chat_start_request(const wire::ChatStart& command) {
  wire::ResourceRequest request{.operation = wire::ResourceKind::ChatCreate};
  request.agent_id = command.agent_id;
  request.provider = command.provider;
  // A blank title is left out, because a name that is present makes create_chat() check it and
  // rename the chat.
  if (command.title && !blank(*command.title)) request.name = command.title;
  request.text = command.text;
  return request;
}

// Returns the view of the last step that ran: creation, renaming or sending. Authority is asked
// for before the first step and again before the rename and the message, since a wait lies between
// them.
boost::asio::awaitable<ViewResult> create_chat(DesktopServices services, OperationScope scope,
                                               wire::ResourceRequest request) {
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  if (!services.chat) co_return std::unexpected(RemoteError::Unavailable);
  // Services, scope and request are copied here, as the steps below still need them.
  auto creating =
      request.agent_id ? create_for_agent(services, scope, request) : create_general(services, scope, request);
  ViewResult view = co_await std::move(creating);
  if (!view) co_return view;
  if (request.name) {
    if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
    // The title is checked after the chat exists, so a refused title returns an error although the
    // chat was created.
    auto titled = title(*request.name);
    if (!titled) co_return std::unexpected(titled.error());
    auto renaming = rename(services, std::move(*view), std::move(*titled));
    view = co_await std::move(renaming);
    if (!view) co_return view;
  }
  // Blank text means "no first message" here and the chat is returned as it is; send() would
  // refuse the same text as Unverified.
  if (request.text && !blank(*request.text)) {
    if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
    auto sending = send(std::move(services), std::move(scope), std::move(*view), std::move(*request.text));
    co_return co_await std::move(sending);
  }
  co_return view;
}

// Changes an Agent chat's model if that makes a difference. With the model "a" set, asking for "a"
// or for nothing returns the view unchanged, asking for "b" sets "b", and a blank request clears
// it.
boost::asio::awaitable<ViewResult> agent_model(DesktopServices services, OperationScope scope, ChatThreadView view,
                                               wire::ResourceRequest request) {
  if (!request.model || !view.profile_id) co_return std::move(view);
  std::optional<std::string> model;
  if (blank(*request.model)) {
    // Blank asks for no model; when there is none already, no change is sent and the revision
    // stays as it is.
    if (!view.model) co_return std::move(view);
  } else {
    if (view.model == request.model) co_return std::move(view);
    model = request.model;
  }
  // Reached only when the model will change, so the early returns above need no fresh
  // authorization.
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  auto configuring =
      services.chat->configure_agent_model(*view.profile_id, view.id, view.revision, view.provider, std::move(model));
  auto configured = co_await std::move(configuring);
  if (!configured) co_return std::unexpected(RemoteError::Unavailable);
  co_return std::move(*configured);
}

// The profile id decides which of the two rename calls applies, and both take the view's revision.
// There is no authorize() call in here, so the caller must have made it just before, as
// create_chat() does.
boost::asio::awaitable<ViewResult> rename(DesktopServices services, ChatThreadView view, std::string title) {
  if (!services.chat) co_return std::unexpected(RemoteError::Unavailable);
  auto renaming = view.profile_id
                      ? services.chat->rename_agent_thread(*view.profile_id, view.id, view.revision, std::move(title))
                      : services.chat->rename_thread(view.id, view.revision, std::move(title));
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return std::unexpected(RemoteError::Unavailable);
  co_return std::move(*renamed);
}

// Starts a turn with the phone's text and returns the thread as it stands once started. The checks
// on text and mode come first, so a refused message neither takes an admission nor starts a run.
// As with rename(), authorization is the caller's part.
boost::asio::awaitable<ViewResult> send(DesktopServices services, OperationScope scope, ChatThreadView view,
                                        std::string text) {
  if (text.size() > kMaxPhoneMessageBytes || blank(text)) co_return std::unexpected(RemoteError::Unverified);
  // Applies whatever the scope allows: a chat in FullAccess takes no message from a phone.
  if (view.mode == ChatRunMode::FullAccess) co_return std::unexpected(RemoteError::NotPermitted);
  if (!services.chat) co_return std::unexpected(RemoteError::Unavailable);
  const std::shared_ptr<const Authority>& current = scope.current();
  std::shared_ptr<chat::RemoteAuthority> authority = current ? current->run_authority() : nullptr;
  // Taken now because the view is moved into start_turn(), while tracking needs the id afterwards.
  const core::Uuid thread_id = view.id;
  // An Agent's chat passes no workspace and so gets a null hold; only a general chat's turn waits
  // for admission.
  std::optional<core::Uuid> admitted_workspace = view.profile_id ? std::nullopt : view.workspace_id;
  auto admitting = admit_turn(services.admission, admitted_workspace);
  auto admission = co_await std::move(admitting);
  if (!admission) co_return std::unexpected(admission.error());
  auto starting = start_turn(services.chat, std::move(view), std::move(text), std::move(authority));
  auto started = co_await std::move(starting);
  // Gives up the admission as soon as the start has succeeded or failed. Without this the hold
  // would last to the end of the coroutine, through the tracking and the reading of the view.
  admission->reset();
  if (!started) co_return std::unexpected(RemoteError::Unavailable);
  // Runs after a successful start, as it needs the run's id. It returns no result, so tracking
  // cannot turn a started message into a refusal.
  auto tracking = track_phone_run(services.resources, services.chat, thread_id, started->run_id);
  co_await std::move(tracking);
  auto viewing = chat::started_thread_view(*started);
  auto shown = co_await std::move(viewing);
  // The run has already started here, so Unavailable means that the view could not be read, not
  // that the message was not sent.
  if (!shown) co_return std::unexpected(RemoteError::Unavailable);
  co_return std::move(*shown);
}

}  // namespace vz::remote::resources
