/*
 * Answers the three Discord presence commands. Each body first takes a hold on the signed-in
 * session through hold_owner, then asks PresenceService with the user id from that hold, and
 * to_reply turns the service's result into the reply. The codec records at the top tie the request
 * structs to their JSON fields. A sync does the most: it reads the current view, checks the
 * activity, looks up a name where the level allows one, and fills in live counts before it calls
 * presence->sync.
 */
#include "notifications/presence_commands.hpp"

#include <algorithm>
#include <utility>

#include "chat/commands/signed_in_hold.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::notifications {
namespace {

namespace codec = core::codec;

// A new WorkMode needs a row here before a request can name it.
constexpr std::pair<domain::WorkMode, std::string_view> kWorkModeNames[] = {
    {domain::WorkMode::Agent, "agent"}, {domain::WorkMode::Code, "code"}, {domain::WorkMode::Chat, "chat"}};

constexpr codec::Policy kPresencePositional{.positional = codec::Positional::Allowed};

constexpr auto kSetPresenceRequest = codec::record<SetPresenceRequest>(
    "SetPresenceRequest", kPresencePositional, codec::field("schemaVersion", &SetPresenceRequest::schema_version),
    codec::field("level", &SetPresenceRequest::level, codec::enumeration(kPresenceLevelNames)));
constexpr auto kPresenceActivityRequest = codec::record<PresenceActivityRequest>(
    "PresenceActivityRequest", kPresencePositional,
    codec::field("mode", &PresenceActivityRequest::mode, codec::enumeration(kWorkModeNames)),
    codec::field("workspaceId", &PresenceActivityRequest::workspace_id),
    codec::field("agentId", &PresenceActivityRequest::agent_id),
    codec::field("runningAgents", &PresenceActivityRequest::running_agents),
    codec::field("openTerminals", &PresenceActivityRequest::open_terminals));
// Nests kPresenceActivityRequest, which therefore has to be defined above. The activity is
// optional: a sync without one reaches the service as nullopt and takes the presence down.
constexpr auto kSyncPresenceRequest = codec::record<SyncPresenceRequest>(
    "SyncPresenceRequest", kPresencePositional, codec::field("schemaVersion", &SyncPresenceRequest::schema_version),
    codec::field("activity", &SyncPresenceRequest::activity, codec::nested(kPresenceActivityRequest)));

// The one answer to every failure of these commands.
domain::CommandFailure not_updated() {
  return domain::CommandFailure(
      domain::CommandError{"invalid_request", "Discord presence could not be updated. Try again."},
      domain::FailureForm::MessageOnly);
}

std::unexpected<domain::CommandFailure> refusal() { return std::unexpected(not_updated()); }

// A level other than off on a build that has nowhere to show it: trying
// again would not help, so the answer says why instead.
std::unexpected<domain::CommandFailure> no_application() {
  return std::unexpected(domain::CommandFailure(
      domain::CommandError{"invalid_request",
                           "This build of Velmora has no Discord application, so presence cannot be shown."},
      domain::FailureForm::MessageOnly));
}

// Drops the service's AppError and answers the fixed refusal, so no detail of the error reaches
// the window.
PresenceReply to_reply(std::expected<PresenceView, domain::AppError> result) {
  if (!result) return refusal();
  return std::move(*result);
}

// The session's user id, the session held until the reply is built.
boost::asio::awaitable<std::expected<chat_commands::SignedInHold, domain::CommandFailure>> hold_owner(
    const account::SignedInSession& session, std::uint16_t schema_version) {
  // Checked before the session is touched. The request structs default schema_version to 0, so a
  // request object that never had it set is refused too.
  if (schema_version != 1) co_return refusal();
  // An awaitable can be moved but not copied, so one kept in a local has to be moved into
  // co_await.
  auto holding = chat_commands::hold_signed_in(session);
  auto held = co_await std::move(holding);
  if (!held) co_return refusal();
  co_return std::move(*held);
}

// Bounds the counts and refuses nil ids, while an absent id passes: 10000 running agents are
// accepted, 10001 are not. Ids are not matched against the mode, so a Code activity carrying only
// an agentId passes and simply gets no name from display_name.
bool activity_ok(const PresenceActivityRequest& activity) {
  return activity.running_agents <= kMaxPresenceCount && activity.open_terminals <= kMaxPresenceCount &&
         !(activity.workspace_id && activity.workspace_id->is_nil()) &&
         !(activity.agent_id && activity.agent_id->is_nil());
}

// The Agent's or the workspace's name for the mode; none when it does not
// exist or the mode names neither.
boost::asio::awaitable<std::expected<std::optional<std::string>, domain::AppError>> display_name(
    persistence::PersistenceService persistence, PresenceActivityRequest activity) {
  using Name = std::optional<std::string>;
  // Three outcomes are kept apart: a failed load is an error, on which the sync refuses; a missing
  // record is an empty Name, which leads to the generic wording; otherwise the name is returned as
  // stored. Both parameters are taken by value, so they live in the coroutine's frame across the
  // suspensions.
  if (activity.mode == domain::WorkMode::Agent && activity.agent_id) {
    auto loading = persistence::load_agent_profile(persistence, *activity.agent_id);
    auto profile = co_await std::move(loading);
    if (!profile) co_return std::unexpected(std::move(profile.error()));
    co_return *profile ? Name((*profile)->name) : Name();
  }
  if (activity.mode == domain::WorkMode::Code && activity.workspace_id) {
    auto listing = persistence::listed_workspace(persistence, *activity.workspace_id);
    auto workspace = co_await std::move(listing);
    if (!workspace) co_return std::unexpected(std::move(workspace.error()));
    co_return *workspace ? Name((*workspace)->display_name) : Name();
  }
  co_return Name();
}

}  // namespace

VZ_DESCRIBE(kSetPresenceRequest)
VZ_DESCRIBE(kPresenceActivityRequest)
VZ_DESCRIBE(kSyncPresenceRequest)

boost::asio::awaitable<PresenceReply> discord_presence_status_body(std::shared_ptr<account::SignedInSession> session,
                                                                   std::shared_ptr<PresenceService> presence) {
  // A status read carries no request and so no schema version; the 1 satisfies hold_owner's check.
  auto holding = hold_owner(*session, 1);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto reading = presence->status(held->user_id);
  co_return to_reply(co_await std::move(reading));
}

boost::asio::awaitable<PresenceReply> set_discord_presence_body(std::shared_ptr<account::SignedInSession> session,
                                                                std::shared_ptr<PresenceService> presence,
                                                                SetPresenceRequest request) {
  auto holding = hold_owner(*session, request.schema_version);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // Comes before set_level, so a refused level does not replace the stored one. Off skips this
  // test and can be set on any build.
  if (request.level != PresenceLevel::Off && !presence->configured()) co_return no_application();
  auto setting = presence->set_level(held->user_id, request.level);
  co_return to_reply(co_await std::move(setting));
}

boost::asio::awaitable<PresenceReply> sync_discord_presence_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<PresenceService> presence,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<chat::ChatService> chats,
    std::shared_ptr<terminals::TerminalManager> terminals, SyncPresenceRequest request) {
  auto holding = hold_owner(*session, request.schema_version);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // The status read has to come first: it loads this owner into the rules, and PresenceRules::sync
  // refuses any other owner than the loaded one. It also yields the level that decides about the
  // name below.
  auto reading = presence->status(held->user_id);
  auto current = co_await std::move(reading);
  if (!current) co_return refusal();
  if (!request.activity) {
    auto syncing = presence->sync(held->user_id, std::nullopt);
    co_return to_reply(co_await std::move(syncing));
  }
  const PresenceActivityRequest& activity = *request.activity;
  if (!activity_ok(activity)) co_return refusal();

  PresenceContext context;
  context.mode = activity.mode;
  // At the other levels neither store is queried and context.name stays empty.
  if (current->level == PresenceLevel::Detailed) {
    auto naming = display_name(*persistence, activity);
    auto named = co_await std::move(naming);
    if (!named) co_return refusal();
    context.name = std::move(*named);
  }
  auto listing = chats->live_chat_runs();
  const std::size_t runs = (co_await std::move(listing)).size();
  // The clamp has to come before the cast: 70000 runs cast directly to sixteen bits would become
  // 4464, whereas the minimum gives 10000.
  context.running_agents = static_cast<std::uint16_t>(std::min<std::size_t>(runs, kMaxPresenceCount));
  context.open_terminals =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(terminals->live_presence_count(), kMaxPresenceCount));
  // A good reply does not mean that something was just published: within the throttle the rules
  // answer the current view and send nothing.
  auto syncing = presence->sync(held->user_id, std::move(context));
  co_return to_reply(co_await std::move(syncing));
}

}  // namespace vz::notifications
