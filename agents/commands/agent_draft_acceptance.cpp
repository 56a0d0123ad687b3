// Accepting a ready draft: the Agent is built and recorded as a pending
// acceptance under the state lock, stored with that lock released (the
// acceptance lock held throughout, so acceptances and abandons queue), and
// only then recorded as completed. A retry with the same request id and
// idempotency key replays the finished result or stores the very same
// profile again; it never makes a second Agent.

#include <limits>
#include <utility>

#include "agents/commands/agent_command_frame.hpp"
#include "agents/commands/agent_drafting_service.hpp"
#include "agents/commands/agent_drafting_state.hpp"
#include "persistence/agents/agent_store.hpp"

namespace vz::agent_commands {

using domain::AgentDraftingErrorKind;
using State = AgentDraftingService::ServiceState;

namespace {

// The wall clock for the new Agent's creation time; a clock before the
// epoch reads as the latest time there is.
std::int64_t creation_time(const core::Clock& clock) {
  const std::int64_t now = clock.now_unix_ms();
  return now < 0 ? std::numeric_limits<std::int64_t>::max() : now;
}

}  // namespace

DraftingResult<AcceptanceStart> State::start_acceptance(const std::string& request_id,
                                                        const std::string& idempotency_key,
                                                        std::int64_t now_unix_ms) {
  if (completed_acceptance) {
    if (completed_acceptance->request_id == request_id && completed_acceptance->idempotency_key == idempotency_key) {
      return completed_acceptance->agent_id;
    }
    return refused(AgentDraftingErrorKind::StaleRequest);
  }
  if (pending_acceptance) {
    if (pending_acceptance->request_id == request_id && pending_acceptance->idempotency_key == idempotency_key) {
      return pending_acceptance->intent;
    }
    return refused(AgentDraftingErrorKind::StaleRequest);
  }
  const auto* ready = std::get_if<domain::draft_state::Ready>(&lifecycle.state());
  if (!ready_draft || ready_draft->request_id != request_id || ready == nullptr) {
    return refused(AgentDraftingErrorKind::StaleRequest);
  }
  // Briefs are stored with line feeds only, as a hand-made Agent's are.
  auto profile = domain::AgentProfile::create(core::Uuid::v4(), ready->draft.name, ready_draft->engine,
                                              with_line_feeds(ready->draft.brief), now_unix_ms);
  if (!profile) return refused(AgentDraftingErrorKind::InvalidResponse);
  auto accepted = lifecycle.accept();
  if (!accepted) return DraftingRefusal(drafting_error(accepted.error()));
  ready_draft.reset();
  AgentProfilePersistIntent intent{std::move(*profile), idempotency_key, std::move(accepted->row_id)};
  pending_acceptance = PendingAcceptance{intent, request_id, idempotency_key};
  return intent;
}

DraftingResult<core::Uuid> State::finish_acceptance(const std::string& request_id, const std::string& idempotency_key,
                                                    const core::Uuid& stored) {
  std::optional<PendingAcceptance> pending = std::exchange(pending_acceptance, std::nullopt);
  if (!pending) return refused(AgentDraftingErrorKind::StaleRequest);
  if (pending->request_id != request_id || pending->idempotency_key != idempotency_key ||
      pending->intent.profile.id != stored) {
    pending_acceptance = std::move(pending);
    return refused(AgentDraftingErrorKind::PersistenceUnavailable);
  }
  completed_acceptance = CompletedAcceptance{request_id, idempotency_key, stored};
  return stored;
}

boost::asio::awaitable<DraftingResult<core::Uuid>> AgentDraftingService::accept(std::string request_id,
                                                                                std::string idempotency_key) {
  auto acceptance = co_await acceptance_lock_.lock();
  if (!domain::validate_opaque_id(request_id) || !domain::validate_opaque_id(idempotency_key)) {
    co_return refused(AgentDraftingErrorKind::InvalidRequest);
  }
  const std::int64_t now = creation_time(*ports_.clock);
  auto starting = with_state(
      [&](ServiceState& state) { return state.start_acceptance(request_id, idempotency_key, now); });
  auto started = co_await std::move(starting);
  if (!started) co_return DraftingRefusal(started.error());
  if (const auto* replayed = std::get_if<core::Uuid>(&*started)) co_return *replayed;
  auto persisting = ports_.sink->persist(std::get<AgentProfilePersistIntent>(std::move(*started)));
  auto stored = co_await std::move(persisting);
  // The pending acceptance stays: a retry with the same ids stores again.
  if (!stored) co_return refused(AgentDraftingErrorKind::PersistenceUnavailable);
  auto finishing = with_state(
      [&](ServiceState& state) { return state.finish_acceptance(request_id, idempotency_key, *stored); });
  co_return co_await std::move(finishing);
}

boost::asio::awaitable<std::expected<core::Uuid, ProfileSinkFailure>> PersistenceAgentProfileSink::persist(
    AgentProfilePersistIntent intent) {
  const domain::AgentProfile& profile = intent.profile;
  if (!domain::AgentProfile::validate(profile)) co_return std::unexpected(ProfileSinkFailure{});
  auto reading = persistence::load_agent_profile(persistence_, profile.id);
  auto found = co_await std::move(reading);
  if (!found) co_return std::unexpected(ProfileSinkFailure{});
  if (*found) {
    if (**found == profile) co_return profile.id;
    co_return std::unexpected(ProfileSinkFailure{});
  }
  auto inserting = persistence::create_agent_profile(persistence_, profile);
  auto inserted = co_await std::move(inserting);
  if (inserted) {
    if (*inserted == profile) co_return profile.id;
    co_return std::unexpected(ProfileSinkFailure{});
  }
  // Stored meanwhile (by an earlier try of this very acceptance): it
  // counts when it is this profile.
  auto rereading = persistence::load_agent_profile(persistence_, profile.id);
  auto again = co_await std::move(rereading);
  if (again && *again && **again == profile) co_return profile.id;
  co_return std::unexpected(ProfileSinkFailure{});
}

}  // namespace vz::agent_commands
