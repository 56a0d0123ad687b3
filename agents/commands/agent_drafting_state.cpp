/*
 * Moves one hosted draft at a time from request to outcome and tracks the hosted rows still to be
 * deleted. `begin` fills `active_request`; `settle`, `fail`, `retire` or `cancel` empties it
 * again, and a settled draft leaves `ready_draft` behind for `give_up` or a later acceptance. A
 * row to delete sits in the lifecycle's cleanup state or in `orphaned_rows`. Nothing here locks:
 * `with_state` runs a step under the state lock, then calls `rows_change` to see whether the rows
 * need storing.
 */
#include "agents/commands/agent_drafting_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vz::agent_commands {

using domain::AgentDraftingErrorKind;
using domain::DraftFailure;
namespace ds = domain::draft_state;
using State = AgentDraftingService::ServiceState;

namespace {

bool pending_for(const domain::AgentDraftLifecycle& lifecycle, const std::string& request_id) {
  const auto* pending = std::get_if<ds::Pending>(&lifecycle.state());
  return pending != nullptr && pending->request_id == request_id;
}

// Clamps instead of wrapping, since a wrapped deadline would already lie in the past. With a span
// of 100, a `now_ms` of max - 40 gives max, not 59.
std::uint64_t saturating_deadline(std::uint64_t now_ms) {
  const auto span = static_cast<std::uint64_t>(kDraftDeadline.count());
  return now_ms > std::numeric_limits<std::uint64_t>::max() - span ? std::numeric_limits<std::uint64_t>::max()
                                                                   : now_ms + span;
}

}  // namespace

// Points into the lifecycle's state, so use it before the next lifecycle change.
const std::string* State::cleanup_row() const {
  const auto* cleanup = std::get_if<ds::CleanupRequired>(&lifecycle.state());
  return cleanup != nullptr ? &cleanup->row_id : nullptr;
}

void State::queue_orphan(std::string row_id) {
  const std::string* held = cleanup_row();
  if (held != nullptr && *held == row_id) return;
  if (std::find(orphaned_rows.begin(), orphaned_rows.end(), row_id) != orphaned_rows.end()) return;
  orphaned_rows.push_back(std::move(row_id));
}

std::vector<std::string> State::waiting_rows() const {
  std::vector<std::string> rows = orphaned_rows;
  const std::string* held = cleanup_row();
  // The check is needed although `queue_orphan` skips the held row: the lifecycle can come to hold
  // a row that was queued earlier.
  if (held != nullptr && std::find(rows.begin(), rows.end(), *held) == rows.end()) rows.push_back(*held);
  return rows;
}

bool State::waits_for(const std::string& row_id) const {
  const std::string* held = cleanup_row();
  return (held != nullptr && *held == row_id) ||
         std::find(orphaned_rows.begin(), orphaned_rows.end(), row_id) != orphaned_rows.end();
}

std::optional<AgentDraftingService::RowsWrite> State::rows_change() {
  std::vector<std::string> rows = waiting_rows();
  // Order counts in this comparison. With [a] kept and [a, b] waiting, a write with the next
  // version is returned; a second call with no change between returns nothing.
  if (rows == kept_rows) return std::nullopt;
  kept_rows = rows;
  return RowsWrite{++rows_version, std::move(rows)};
}

DraftingResult<void> State::begin(const std::string& request_id, const std::string& seed, domain::AgentEngine engine,
                                  std::shared_ptr<DraftCall> call, std::uint64_t now_ms) {
  if (active_request || pending_acceptance) return refused(AgentDraftingErrorKind::Busy);
  // Refusing new drafts here bounds the backlog, as each draft may leave another row to delete.
  if (orphaned_rows.size() >= kOrphanedRowsRefusal) return refused(AgentDraftingErrorKind::CleanupRequired);
  auto begun = lifecycle.begin(request_id, /*hosted=*/true, seed, now_ms, saturating_deadline(now_ms));
  if (!begun) return refused(begun.error());
  // Cleared only once the lifecycle has accepted the new request, so a refused `begin` leaves the
  // previous draft and acceptance usable.
  ready_draft.reset();
  completed_acceptance.reset();
  active_request = ActiveDraftRequest{request_id, std::move(call), engine};
  return {};
}

DraftingResult<DraftResult> State::settle(const std::string& request_id, const std::string& body,
                                          std::uint64_t now_ms) {
  // Taken out first and put back on a mismatch, so a late answer for one request never ends
  // another.
  std::optional<ActiveDraftRequest> active = std::exchange(active_request, std::nullopt);
  if (!active || active->request_id != request_id) {
    // A late answer: the lifecycle records its row for deletion when the
    // request was cancelled or ran out; it answers nobody.
    active_request = std::move(active);
    (void)lifecycle.complete_hosted(request_id, body, now_ms);
    if (auto hint = domain::hosted_row_hint(body)) queue_orphan(std::move(*hint));
    return refused(AgentDraftingErrorKind::StaleRequest);
  }
  auto completed = lifecycle.complete_hosted(request_id, body, now_ms);
  if (!completed) {
    // An answer that fails to complete may still name a row. `queue_orphan` runs after
    // `complete_hosted` so that it can skip a row the lifecycle has just taken.
    if (auto hint = domain::hosted_row_hint(body)) queue_orphan(std::move(*hint));
    return refused(completed.error());
  }
  ready_draft = ReadyDraftRecord{request_id, active->engine};
  return DraftResult{request_id, std::get<ds::Ready>(lifecycle.state()).draft};
}

void State::fail(const std::string& request_id, account::HostedDraftError error, std::uint64_t now_ms) {
  if (active_request && active_request->request_id == request_id) active_request.reset();
  // The id check keeps a late failure from being recorded against a newer request.
  if (pending_for(lifecycle, request_id)) lifecycle.hosted_call_failed(hosted_failure(error).recorded, now_ms);
}

void State::retire(const std::string& request_id, bool expired) {
  // After `settle` or `fail` has ended the request, this makes `retire` a no-op, so a finished
  // draft survives.
  if (!active_request || active_request->request_id != request_id) return;
  if (!expired) (void)lifecycle.cancel();
  else if (std::holds_alternative<ds::Pending>(lifecycle.state())) lifecycle.expire();
  active_request.reset();
  ready_draft.reset();
}

DraftingResult<void> State::cancel(const std::string& request_id) {
  if (!active_request || active_request->request_id != request_id) {
    return refused(AgentDraftingErrorKind::StaleRequest);
  }
  // Needs the non-null call given to `begin`. It is cancelled even when the lifecycle then
  // refuses, in which case `active_request` stays.
  active_request->call->cancel();
  auto cancelled = lifecycle.cancel();
  if (!cancelled) return refused(cancelled.error());
  active_request.reset();
  ready_draft.reset();
  return {};
}

// Covers what `cancel` cannot: a request that has left `active_request`, with its draft ready or
// its acceptance under way.
DraftingResult<void> State::give_up(const std::string& request_id) {
  if (ready_draft && ready_draft->request_id == request_id) {
    const auto& current = lifecycle.state();
    if (std::holds_alternative<ds::Pending>(current)) {
      auto cancelled = lifecycle.cancel();
      if (!cancelled) return refused(cancelled.error());
    } else if (std::holds_alternative<ds::Ready>(current)) {
      lifecycle.abandon();
    } else {
      return refused(AgentDraftingErrorKind::InvalidRequest);
    }
    ready_draft.reset();
    return {};
  }
  if (pending_acceptance && pending_acceptance->request_id == request_id) {
    if (!std::holds_alternative<ds::Accepted>(lifecycle.state())) return refused(AgentDraftingErrorKind::InvalidRequest);
    // The acceptance in progress then ends with a stale request.
    lifecycle.abandon();
    pending_acceptance.reset();
    return {};
  }
  return refused(AgentDraftingErrorKind::StaleRequest);
}

void State::row_deleted(const std::string& row_id) {
  // Both places are checked, since a row may be in each; an unknown row changes nothing.
  std::erase(orphaned_rows, row_id);
  const std::string* held = cleanup_row();
  if (held != nullptr && *held == row_id) lifecycle.row_deleted();
}

}  // namespace vz::agent_commands
