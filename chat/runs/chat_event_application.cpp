// Applying engine events to a live run: stage, fold, validate, store by
// compare-and-swap, commit; and the follow-ups of a finished turn.
//
// The run's state lock is held from staging to the end of the follow-ups,
// across the store, so the batches of one run apply one at a time in the
// order their callers reach the lock, and a reader of the run waits for a
// batch being applied. `stored_base` changes only under that lock (here,
// and when a generated title is stored): two batches of one run never race
// at the store; the compare-and-swap guards against writers outside the
// run. A store writes the working copy where it lies (the lock keeps it
// still) and keeps only the mark of what it wrote, so a run holds one copy
// of its thread however long it grows.

#include <algorithm>
#include <chrono>

#include "chat/runs/chat_event_application.hpp"
#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/staged_batch.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_turn_follow_ups.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {
namespace {

// The turn did not plan: an implement action is pending, or no action and
// plan mode is off.
bool turn_ran_without_planning(const domain::ChatThread& thread) {
  if (thread.pending_plan_action) return thread.pending_plan_action->kind == domain::ChatPlanActionKind::Implement;
  return !thread.plan;
}

// A phone's turn is not the user's own conversation with the Agent: its
// memory is not reflected on.
bool reflection_follows(const ActiveChatRun& run, const domain::ChatThread& thread, bool succeeded) {
  return succeeded && !run.remote_authority && turn_ran_without_planning(thread) &&
         thread.mode != domain::ChatRunMode::ReadOnly && thread.profile_id && !thread.profile_id->is_nil() &&
         !thread.routine_id && !thread.task_workspace_id;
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

// A batch its fold or validation refused, on the state as it was before
// the batch: the refusal is logged, and remembered for the run's failure,
// which then says why the turn ended.
domain::ChatApplicationError refuse_batch(ActiveChatRunState& state, const core::Uuid& run_id,
                                          domain::ChatApplicationError error) {
  // The reply's code and sentence: our own fixed texts, never engine output.
  const domain::CommandError shown = domain::chat_command_error(error).error;
  core::log_warn("chat.batch_refused",
                 {{"run_id", run_id.to_string()}, {"code", shown.code}, {"reason", shown.message}});
  state.refused_batch = error;
  return error;
}

constexpr std::string_view kUnnamedAgent = "Agent";

// One event of an Agent chat's run, named `agent_name`. General chats send
// none: their turns are the user's own, watched where they run.
domain::AgentRunEvent run_event(const core::Uuid& run_id, const domain::ChatThread& thread, std::int64_t now,
                                domain::AgentRunEvent::Kind kind, std::string agent_name) {
  return domain::AgentRunEvent{.agent_name = std::move(agent_name),
                               .run_id = run_id,
                               .occurred_at_ms = now,
                               .kind = std::move(kind),
                               .profile_id = thread.profile_id,
                               .routine_id = thread.routine_id,
                               .target = {.source = domain::AgentRunSource::AgentChat, .id = thread.id}};
}

// The Agent's stored name, "Agent" when its profile does not load or the
// name is blank.
boost::asio::awaitable<std::string> agent_name_of(const ChatService& service, core::Uuid agent_id) {
  auto loading = persistence::load_agent_profile(service.persistence(), agent_id);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded) co_return std::string(kUnnamedAgent);
  const std::string_view name = core::trim_white_space((*loaded)->name);
  co_return std::string(name.empty() ? kUnnamedAgent : (*loaded)->name);
}

}  // namespace

boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> apply_engine_events(
    ChatService& service, std::shared_ptr<ActiveChatRun> run, domain::ChatEngineEvents events, bool persist_now) {
  using Result = std::expected<void, domain::ChatApplicationError>;
  auto state = co_await run->state.lock();
  if (state->finished) co_return Result{};
  const domain::ChatThreadStatus previous = state->thread.status;
  std::optional<StagedBatch> staged(StagedBatch::begin(*state, events, run->run_id));
  const BatchValidation scope = BatchValidation::for_events(events);
  const std::size_t first_changed = first_item_changed(*state, events);

  Result folded = reduce_engine_events(*state, run->run_id, std::move(events), service.clock());
  if (folded) folded = scope.validate(*state);
  if (!folded) {
    staged.reset();
    co_return std::unexpected(refuse_batch(*state, run->run_id, std::move(folded.error())));
  }
  state->revision.reset_from_item(first_changed);

  bool store = persist_now || state->finished;
  if (!store) {
    const auto elapsed = service.clock().now_monotonic() - state->persisted_at;
    const bool within_second = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() == 0;
    store = !within_second && state->unstored_changes;
  }
  if (store) {
    // The working copy itself is stored: the run's state stays locked until
    // the store answers, so nothing changes it meanwhile.
    std::shared_ptr<const domain::ChatThread> working(run, &state->thread);
    auto writing = service.store_running_thread(run->thread_id, state->stored_base, std::move(working));
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(chat_error(std::move(written.error())));
    if (!*written) co_return std::unexpected(chat_conflict());
    state->stored_base = std::move(**written);
    state->persisted_at = service.clock().now_monotonic();
    state->unstored_changes = false;
  }
  staged->commit();
  publish_task_pause_transition(service, run->run_id, state->thread, previous);

  if (state->finished) co_await settle_finished_turn(service, run, *state);
  co_return Result{};
}

boost::asio::awaitable<void> settle_finished_turn(ChatService& service, std::shared_ptr<ActiveChatRun> run,
                                                  const ActiveChatRunState& state) {
  if (state.thread.profile_id) {
    auto naming = agent_name_of(service, *state.thread.profile_id);
    std::string name = co_await std::move(naming);
    const std::int64_t now = std::max(now_unix_ms(service.clock()), state.thread.updated_at_unix_ms);
    service.publish_run_event(run_event(run->run_id, state.thread, now,
                                        domain::AgentRunEvent::Settled{finished_outcome(state)}, std::move(name)));
  }
  if (!service.follow_ups() && !run->on_finished) co_return;
  // A finished turn never changes again: the follow-ups share the working
  // copy (a long thread is many megabytes).
  FinishedChatTurn turn{.run_id = run->run_id,
                        .thread = std::shared_ptr<const domain::ChatThread>(run, &state.thread),
                        .succeeded = state.succeeded,
                        .stop_requested = state.stop_requested,
                        .reflection_wanted = reflection_follows(*run, state.thread, state.succeeded)};
  if (service.follow_ups()) co_await service.follow_ups()->turn_finished(turn);
  if (run->on_finished) co_await run->on_finished(std::move(turn));
}

void publish_task_pause_transition(ChatService& service, core::Uuid run_id, const domain::ChatThread& thread,
                                   domain::ChatThreadStatus previous) {
  using Status = domain::ChatThreadStatus;
  if (!thread.profile_id) return;
  const bool asks = thread.status == Status::Waiting && previous != Status::Waiting;
  if (asks || (thread.status == Status::Running && previous == Status::Waiting)) {
    const std::int64_t now = std::max(now_unix_ms(service.clock()), thread.updated_at_unix_ms);
    domain::AgentRunEvent::Kind kind = domain::AgentRunEvent::InputAnswered{};
    if (asks) kind = domain::AgentRunEvent::NeedsInput{domain::InputRequestKind::Unknown};
    service.publish_run_event(run_event(run_id, thread, now, kind, std::string(kUnnamedAgent)));
  }
  if (!service.follow_ups()) return;
  const Status current = thread.status;
  bool paused = false;
  if (current == Status::Waiting && previous != Status::Waiting) {
    paused = true;
  } else if (current == Status::Running && previous == Status::Waiting) {
    paused = false;
  } else {
    return;
  }
  service.follow_ups()->pause_changed(
      {.run_id = run_id,
       .thread_id = thread.id,
       .profile_id = thread.profile_id,
       .routine_id = thread.routine_id,
       .occurred_at_ms = std::max(now_unix_ms(service.clock()), thread.updated_at_unix_ms),
       .paused = paused});
}

}  // namespace vz::chat
