// Applying engine events to a live run: stage, fold, validate, store by
// compare-and-swap, commit; and the follow-ups of a finished turn.
//
// The run's state lock is held from staging to the end of the follow-ups,
// across the store, so the batches of one run apply one at a time in the
// order their callers reach the lock, and a reader of the run waits for a
// batch being applied. `persisted_thread` changes only here, under that
// lock: two batches of one run never race at the store; the compare-and-swap
// guards against writers outside the run.

#include <algorithm>
#include <chrono>

#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/staged_batch.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_state.hpp"
#include "chat/service/chat_turn_follow_ups.hpp"
#include "persistence/chat_thread_store.hpp"

namespace vz::chat {
namespace {

// The turn did not plan: an implement action is pending, or no action and
// plan mode is off.
bool turn_ran_without_planning(const domain::ChatThread& thread) {
  if (thread.pending_plan_action) return thread.pending_plan_action->kind == domain::ChatPlanActionKind::Implement;
  return !thread.plan;
}

bool reflection_follows(const domain::ChatThread& thread, bool succeeded) {
  return succeeded && turn_ran_without_planning(thread) && thread.mode != domain::ChatRunMode::ReadOnly &&
         thread.profile_id && !thread.profile_id->is_nil() && !thread.routine_id && !thread.task_workspace_id;
}

// The first transcript item a batch can change: a batch that ends the turn
// can change any; another changes only the items its events name (the ones
// its staging keeps for an undo) and appends new ones after the rest.
std::size_t first_item_changed(const ActiveChatRunState& state, const domain::ChatEngineEvents& events) {
  using domain::ChatEngineEvent;
  std::size_t first = state.thread.items.size();
  for (const ChatEngineEvent& event : events) {
    if (event.is<ChatEngineEvent::Failed>() || event.is<ChatEngineEvent::Completed>()) return 0;
    const std::string* id = nullptr;
    if (const auto* item = event.get_if<ChatEngineEvent::Item>()) id = &item->item.id;
    if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) id = &delta->item_id;
    if (id == nullptr) continue;
    if (!state.item_index) return 0;
    const auto found = state.item_index->find(*id);
    if (found != state.item_index->end()) first = std::min(first, found->second);
  }
  return first;
}

}  // namespace

ChatService::Async<void> ChatService::apply_engine_events(std::shared_ptr<ActiveChatRun> run,
                                                          domain::ChatEngineEvents events, bool persist_now) {
  auto state = co_await run->state.lock();
  if (state->finished) co_return Result<void>{};
  const domain::ChatThreadStatus previous = state->thread.status;
  StagedBatch staged = StagedBatch::begin(*state, events);
  const BatchValidation scope = BatchValidation::for_events(events);
  const std::size_t first_changed = first_item_changed(*state, events);

  if (auto folded = reduce_engine_events(*state, run->run_id, std::move(events), *state_->clock); !folded) {
    co_return std::unexpected(std::move(folded.error()));
  }
  if (auto valid = scope.validate(*state); !valid) co_return std::unexpected(std::move(valid.error()));
  state->revision.reset_from_item(first_changed);

  bool store = persist_now || state->finished;
  if (!store) {
    const auto elapsed = state_->clock->now_monotonic() - state->persisted_at;
    const bool within_second = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() == 0;
    store = !within_second && !(state->persisted_thread && state->thread == *state->persisted_thread);
  }
  if (store) {
    auto snapshot = persistence::make_chat_thread_snapshot(state->thread);
    std::expected<bool, domain::AppError> written = false;
    if (state_->thread_writer) {
      written = co_await state_->thread_writer(run->thread_id, state->persisted_thread, snapshot);
    } else {
      written = co_await persistence::replace_chat_thread_snapshot_if_unchanged(state_->persistence, run->thread_id,
                                                                                state->persisted_thread, snapshot);
    }
    if (!written) co_return std::unexpected(chat_error(std::move(written.error())));
    if (!*written) co_return std::unexpected(chat_conflict());
    state->persisted_thread = std::move(snapshot);
    state->persisted_at = state_->clock->now_monotonic();
  }
  staged.commit();
  publish_task_pause_transition(run->run_id, state->thread, previous);

  if (state->finished && (state_->follow_ups || run->on_finished)) {
    // A finished turn is always stored, so the stored snapshot is the thread.
    FinishedChatTurn turn{.run_id = run->run_id,
                          .thread = state->persisted_thread,
                          .succeeded = state->succeeded,
                          .stop_requested = state->stop_requested,
                          .reflection_wanted = reflection_follows(state->thread, state->succeeded)};
    if (state_->follow_ups) co_await state_->follow_ups->turn_finished(turn);
    if (run->on_finished) co_await run->on_finished(std::move(turn));
  }
  co_return Result<void>{};
}

void ChatService::publish_task_pause_transition(core::Uuid run_id, const domain::ChatThread& thread,
                                                domain::ChatThreadStatus previous) {
  if (!thread.profile_id || !state_->follow_ups) return;
  using Status = domain::ChatThreadStatus;
  const Status current = thread.status;
  bool paused = false;
  if (current == Status::Waiting && previous != Status::Waiting) {
    paused = true;
  } else if (current == Status::Running && previous == Status::Waiting) {
    paused = false;
  } else {
    return;
  }
  state_->follow_ups->pause_changed({.run_id = run_id,
                                     .thread_id = thread.id,
                                     .profile_id = thread.profile_id,
                                     .routine_id = thread.routine_id,
                                     .occurred_at_ms = std::max(now_unix_ms(*state_->clock), thread.updated_at_unix_ms),
                                     .paused = paused});
}

}  // namespace vz::chat
