#include "chat/runs/run_update_reads.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/run_update_signal.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/json/written_json.hpp"

namespace vz::chat {

namespace {

using domain::ChatApplicationError;

bool run_engine_can_chat(domain::AgentEngine engine) {
  switch (engine) {
    case domain::AgentEngine::ClaudeCode:
    case domain::AgentEngine::Codex:
    case domain::AgentEngine::OpenCode:
    case domain::AgentEngine::Cursor:
    case domain::AgentEngine::Grok:
      return true;
    default:
      return false;
  }
}

ChatApplicationError sequence_invalid() {
  return ChatApplicationError::invalid_request("The chat sequence is invalid.");
}

std::uint64_t latest_sequence(const ActiveChatRunState& state) {
  const std::uint64_t next = state.updates.next_sequence();
  return next == 0 ? 0 : next - 1;
}

// Nothing more will come, or the transcript changed (text or an item) since
// what the reader holds. The drivers fold what the engine wrote into one
// batch per flush tick, and a batch's events are all in the log by the time
// the reader holds the run's state, so the transcript waits for no later
// batch: the window shows it at once.
bool settle_ends_early(const ActiveChatRunState& state, std::uint64_t after) {
  if (state.finished) return true;
  const std::optional<std::uint64_t> first_text = state.updates.first_delta_sequence();
  if (first_text && *first_text > after) return true;
  const BoundedEventLog::Slice news = state.updates.read_after(after);
  return std::ranges::any_of(news.events, [](const BoundedEventLog::Shared& event) {
    return std::holds_alternative<ChatRuntimeEventView::Delta>(event->body) ||
           std::holds_alternative<ChatRuntimeEventView::Upsert>(event->body);
  });
}

}  // namespace

bool run_owned_by(const domain::ChatThread& thread, const RunOwner& owner) {
  if (!run_engine_can_chat(thread.provider)) return false;
  if (owner) return thread.profile_id == *owner;
  return !thread.profile_id && !thread.routine_id;
}

bool ChatTurnUpdates::holds_finished() const {
  return std::any_of(events.begin(), events.end(), [](const auto& event) {
    return std::holds_alternative<ChatRuntimeEventView::Finished>(event->body);
  });
}

bool write_chat_turn_updates(const ChatTurnUpdates& updates, JsonSink& sink) {
  JsonObjectWriter out(sink);
  out.unsigned_integer("schemaVersion", 1)
      .uuid("runId", updates.run_id)
      .unsigned_integer("afterSequence", updates.after_sequence)
      .unsigned_integer("nextSequence", updates.next_sequence)
      .text("revision", updates.revision)
      .boolean("resyncRequired", updates.resync_required);
  if (updates.snapshot) {
    out.value("snapshot", [&](JsonSink& s) { return write_chat_thread_view(*updates.snapshot, s); });
    if (updates.partial_snapshot) out.boolean("partialSnapshot", true);
  }
  out.value("events", [&](JsonSink& s) {
    if (!s.write("[")) return false;
    for (std::size_t i = 0; i < updates.events.size(); ++i) {
      if (i > 0 && !s.write(",")) return false;
      if (!write_chat_runtime_event(*updates.events[i], s)) return false;
    }
    return s.write("]");
  });
  return out.close();
}

core::Json chat_turn_updates_json(const ChatTurnUpdates& updates) {
  std::string text;
  StringSink sink(text);
  write_chat_turn_updates(updates, sink);
  return core::written_json(text);
}

namespace {

// A burst leaves in one reply: the read sleeps on for up to 20 ms, but no
// longer than it takes for nothing more to come (the turn finished) or for
// the transcript to change, which the window shows at once.
boost::asio::awaitable<void> settle_burst(const core::Clock& clock, ActiveChatRun& run, RunUpdateSignal& signal,
                                          core::SteadyTime deadline, std::uint64_t after) {
  const core::SteadyTime settle = std::min(deadline, clock.now_monotonic() + kRunUpdateSettle);
  for (bool settling = true; settling;) {
    const std::uint64_t version = signal.version();
    {
      auto state = co_await run.state.lock();
      settling = !settle_ends_early(*state, after);
    }
    if (!settling) continue;
    auto more = co_await core::with_deadline<std::uint64_t>(clock, settle, signal.changed_since(version));
    settling = more.has_value();
  }
}

// Waits up to `wait` for an update past `after`, unless one is there already
// or the turn has finished.
boost::asio::awaitable<std::expected<void, ChatApplicationError>> wait_for_news(const core::Clock& clock,
                                                                                ActiveChatRun& run,
                                                                                const RunOwner& owner,
                                                                                std::uint64_t after,
                                                                                std::chrono::milliseconds wait) {
  const core::SteadyTime deadline = clock.now_monotonic() + wait;
  std::shared_ptr<RunUpdateSignal> signal;
  std::uint64_t seen = 0;
  bool nothing_new = false;
  {
    auto state = co_await run.state.lock();
    signal = state->update_signal;
    // Read before the check, so a push in between still wakes the wait.
    seen = signal->version();
    if (!run_owned_by(state->thread, owner)) co_return std::unexpected(chat_not_found());
    const std::uint64_t latest = latest_sequence(*state);
    if (latest < after) co_return std::unexpected(sequence_invalid());
    nothing_new = latest == after && !state->finished;
  }
  if (!nothing_new) co_return std::expected<void, ChatApplicationError>{};
  auto woken = co_await core::with_deadline<std::uint64_t>(clock, deadline, signal->changed_since(seen));
  if (woken) {
    auto settling = settle_burst(clock, run, *signal, deadline, after);
    co_await std::move(settling);
  }
  co_return std::expected<void, ChatApplicationError>{};
}

}  // namespace

boost::asio::awaitable<std::expected<ChatTurnUpdates, ChatApplicationError>> read_updates_for_owner(
    ChatService& service, RunOwner owner, core::Uuid thread_id, core::Uuid run_id, std::uint64_t after,
    std::chrono::milliseconds wait) {
  if (thread_id.is_nil() || run_id.is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The chat run request is invalid."));
  }
  auto found = co_await service.run_for_pair(thread_id, run_id);
  if (!found) co_return std::unexpected(found.error());
  std::shared_ptr<ActiveChatRun> run = std::move(*found);

  if (wait.count() > 0) {
    auto waiting = wait_for_news(service.clock(), *run, owner, after, wait);
    auto waited = co_await std::move(waiting);
    if (!waited) co_return std::unexpected(waited.error());
  }

  auto state = co_await run->state.lock();
  if (!run_owned_by(state->thread, owner)) co_return std::unexpected(chat_not_found());
  auto revision = state->current_revision();
  if (!revision) co_return std::unexpected(revision.error());
  const std::uint64_t latest = latest_sequence(*state);
  if (latest < after) co_return std::unexpected(sequence_invalid());

  ChatTurnUpdates updates;
  updates.run_id = run_id;
  updates.after_sequence = after;
  updates.revision = std::move(*revision);
  BoundedEventLog::Slice slice = state->updates.read_after(after);
  if (after + 1 < state->updates.oldest_sequence() || slice.needs_resync || after < state->resync_below) {
    auto view = state->view();
    std::uint64_t through = latest;
    if (!view && view.error().kind() == domain::ChatApplicationErrorKind::ReadOnly) {
      // Too long for a whole view: the reader gets the items it is missing,
      // as many as one view holds, and comes back for the rest.
      auto changed = state->changed_items_view(after);
      if (!changed) co_return std::unexpected(changed.error());
      if (*changed) {
        view = std::move((*changed)->view);
        updates.partial_snapshot = true;
        if ((*changed)->through) {
          through = *(*changed)->through;
          state->resync_below = std::max(state->resync_below, through + 1);
        }
      }
    }
    if (!view) co_return std::unexpected(view.error());
    updates.resync_required = true;
    updates.snapshot = std::move(*view);
    updates.next_sequence = through;
  } else {
    updates.events = std::move(slice.events);
    updates.next_sequence = updates.events.empty() ? after : updates.events.back()->sequence;
  }
  co_return updates;
}

}  // namespace vz::chat
