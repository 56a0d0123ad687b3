#include "chat/runs/engine_event_reduction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "chat/runs/approval_redaction.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "chat/service/views/sensitive_markers.hpp"
#include "domain/chat/runs/chat_redaction.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;
using domain::ChatEngineEvent;
using domain::ChatItem;
using domain::ChatItemKind;
using domain::ChatThreadStatus;
using Event = ChatRuntimeEventView;
using FoldResult = std::expected<void, ChatApplicationError>;

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t utf8_char_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte < 0x80) return 1;
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string run_hex(const core::Uuid& run_id) {
  std::string text = run_id.to_string();
  std::erase(text, '-');
  return text;
}

std::optional<std::size_t> indexed_position(const ActiveChatRunState& state, const std::string& item_id) {
  if (!state.item_index) return std::nullopt;
  const auto found = state.item_index->find(item_id);
  if (found == state.item_index->end() || found->second >= state.thread.items.size()) return std::nullopt;
  return found->second;
}

// How an item without a position is new: the run's index holds every item
// of the transcript, so an id it lacks is in no item.
domain::NewItemId new_item_check(const ActiveChatRunState& state, const std::string& item_id) {
  return state.item_index && !state.item_index->contains(item_id) ? domain::NewItemId::Indexed
                                                                  : domain::NewItemId::Searched;
}

ChatItemIndex& writable_index(ActiveChatRunState& state) { return writable_item_index(state.item_index); }

ChatApplicationError from_app(domain::AppError error) { return chat_error(std::move(error)); }

FoldResult pushed(std::expected<void, domain::AppError> result) {
  if (!result) return std::unexpected(from_app(std::move(result.error())));
  return {};
}

bool usable_cost(double cost) { return std::isfinite(cost) && cost >= 0.0; }

// A failure's text as the transcript shows it: a curated sentence, or the
// chat's own refusal of a reply past the transcript's caps; anything else
// becomes the generic sentence.
std::string shown_failure(std::string message) {
  if (domain::is_curated_provider_diagnostic(message) || message == domain::kChatTranscriptTooLarge) return message;
  return std::string(kGenericFailureSentence);
}

ChatApplicationError usage_invalid() { return ChatApplicationError::invalid_request("Chat usage is invalid."); }

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool plugin_tool(const std::optional<std::string>& tool_name) {
  return tool_name && domain::should_redact_plugin_transcript(*tool_name);
}

class Fold {
 public:
  Fold(ActiveChatRunState& state, const core::Uuid& run_id, const core::Clock& clock)
      : state_(state), run_id_(run_id), clock_(clock), now_(mutation_time(clock, state.thread)) {}

  FoldResult run(domain::ChatEngineEvents events) {
    for (ChatEngineEvent& event : events) {
      if (state_.finished) break;
      auto folded = std::visit([this](auto& value) { return fold(value); }, event.value);
      if (!folded) return folded;
    }
    if (changed_) {
      state_.thread.updated_at_unix_ms = now_;
      state_.unstored_changes = true;
    }
    return {};
  }

 private:
  FoldResult fold(ChatEngineEvent::ResumeCursor& cursor) {
    state_.thread.resume_cursor = std::move(cursor.resume_cursor);
    changed_ = true;
    return {};
  }

  FoldResult fold(ChatEngineEvent::Item& event) {
    ChatItem item = std::move(event.item);
    if (scan_sensitive_markers(item.text, 0)) item.text = std::string(kSensitiveProviderOutputOmitted);
    if (item.title && scan_sensitive_markers(*item.title, 0)) item.title = std::string(kSensitiveContentOmitted);
    if (item.detail && scan_sensitive_markers(*item.detail, 0)) item.detail.reset();
    const bool plugin = plugin_tool(item.tool_name);
    if (plugin) {
      item.text.clear();
      item.detail.reset();
    }
    const std::string id = item.id;
    const std::optional<std::size_t> position = indexed_position(state_, id);
    std::optional<ChatItemView> prior;
    if (position) prior = state_.live_item_view(state_.thread.items[*position]);
    auto placed = state_.thread.upsert_item_at(position, std::move(item), new_item_check(state_, id));
    if (!placed) return std::unexpected(from_app(std::move(placed.error())));
    if (!position) writable_index(state_)[id] = *placed;
    // An empty text keeps what the item said before; plugin output must go.
    if (plugin) state_.thread.items[*placed].text.clear();
    // Its approval dialog may have opened before the call was announced.
    state_.tie_approval_wait(*placed);
    changed_ = true;
    return pushed(push_projected_upsert(state_, prior, id));
  }

  FoldResult fold(ChatEngineEvent::Delta& event) {
    const std::string& id = event.item_id;
    const std::optional<std::size_t> position = indexed_position(state_, id);
    bool light = false;
    bool old_notice_prefix = false;
    std::size_t old_length = 0;
    std::optional<ChatItemView> prior;
    if (position) {
      const ChatItem& existing = state_.thread.items[*position];
      if (existing.text == kSensitiveProviderOutputOmitted) return {};
      old_length = existing.text.size();
      const ChatItemKind kind = existing.kind;
      light = !existing.tool_name && (kind == ChatItemKind::User || kind == ChatItemKind::Assistant ||
                                      kind == ChatItemKind::Reasoning || kind == ChatItemKind::Note);
      if (light) {
        old_notice_prefix = kSensitiveProviderOutputOmitted.starts_with(existing.text);
      } else {
        prior = state_.live_item_view(existing);
      }
    }
    auto appended = state_.thread.append_delta_at(position, id, event.delta_text, now_, new_item_check(state_, id));
    if (!appended) return std::unexpected(from_app(std::move(appended.error())));
    if (!position) writable_index(state_)[id] = *appended;
    ChatItem& item = state_.thread.items[*appended];
    changed_ = true;

    const bool marker = delta_carries_marker(item.text, old_length);
    if (marker) item.text = std::string(kSensitiveProviderOutputOmitted);
    if (plugin_tool(item.tool_name)) {
      item.text.clear();
      item.detail.reset();
    }

    if (!position) return pushed(push_projected_upsert(state_, std::nullopt, id));
    const std::string presentation = presentation_item_id(state_.thread.id, id);
    if (light) {
      if (!marker) return pushed(push_delta_chunks(state_, presentation, event.delta_text));
      if (!old_notice_prefix) return pushed(state_.invalidate_incremental_history());
      return pushed(push_delta_chunks(state_, presentation, kSensitiveProviderOutputOmitted.substr(old_length)));
    }
    const ChatItemView now = state_.live_item_view(item);
    if (now.text.size() < prior->text.size() || !now.text.starts_with(prior->text)) {
      return pushed(state_.invalidate_incremental_history());
    }
    return pushed(push_delta_chunks(state_, presentation, std::string_view(now.text).substr(prior->text.size())));
  }

  // The delta (behind `old_length` bytes of the text) scanned with up to 64
  // bytes of what came before it.
  static bool delta_carries_marker(std::string_view text, std::size_t old_length) {
    std::size_t start = old_length > kDeltaLookBackBytes ? old_length - kDeltaLookBackBytes : 0;
    while (start < old_length && utf8_continuation(text[start])) ++start;
    if (start >= old_length) return scan_sensitive_markers(text.substr(old_length), 0);
    const std::size_t skip = start > 0 ? std::min(utf8_char_length(text[start]), text.size() - start) : 0;
    return scan_sensitive_markers(text.substr(start), skip);
  }

  FoldResult fold(ChatEngineEvent::Usage& event) {
    const domain::ChatUsage& add = event.usage;
    if (!usable_cost(add.cost_usd)) return std::unexpected(usage_invalid());
    return add_usage(add);
  }

  FoldResult fold(ChatEngineEvent::EngineUsageTotal& event) {
    const domain::ChatUsage& totals = event.usage;
    if (!usable_cost(totals.cost_usd)) return std::unexpected(usage_invalid());
    domain::ChatUsage growth = totals;
    const auto& previous = state_.thread.engine_usage_total;
    if (previous && totals.input_tokens >= previous->input_tokens && totals.output_tokens >= previous->output_tokens) {
      growth.input_tokens = totals.input_tokens - previous->input_tokens;
      growth.output_tokens = totals.output_tokens - previous->output_tokens;
      growth.cost_usd = totals.cost_usd > previous->cost_usd ? totals.cost_usd - previous->cost_usd : 0.0;
    }
    state_.thread.engine_usage_total = totals;
    return add_usage(growth);
  }

  FoldResult add_usage(const domain::ChatUsage& add) {
    domain::ChatUsage& usage = state_.thread.usage;
    usage.input_tokens = saturating_sum(usage.input_tokens, add.input_tokens);
    usage.output_tokens = saturating_sum(usage.output_tokens, add.output_tokens);
    usage.cost_usd += add.cost_usd;
    if (!usable_cost(usage.cost_usd)) return std::unexpected(usage_invalid());
    changed_ = true;
    return pushed(state_.updates.push(Event::Usage{usage}));
  }

  FoldResult fold(ChatEngineEvent::ApprovalRequested& event) {
    domain::PendingToolApproval approval = std::move(event.approval);
    if (scan_sensitive_markers(approval.tool_name, 0)) {
      approval.tool_name = std::string(kSensitiveProviderOutputOmitted);
    }
    if (scan_sensitive_markers(approval.title, 0)) approval.title = std::string(kSensitiveContentOmitted);
    if (approval.detail) approval.detail = redact_credential_spans(*approval.detail);
    if (scan_sensitive_markers(approval.impact, 0)) approval.impact = std::string(kSensitiveProviderOutputOmitted);
    changed_ = true;

    // A question asked again replaces itself where it stands.
    if (state_.pending_approval && state_.pending_approval->id == approval.id) {
      state_.pending_approval = approval;
      return open_approval(std::move(approval));
    }
    if (state_.pending_approval) {
      auto same = std::find_if(state_.queued_approvals.begin(), state_.queued_approvals.end(),
                               [&](const domain::PendingToolApproval& queued) { return queued.id == approval.id; });
      if (same != state_.queued_approvals.end()) {
        *same = std::move(approval);
      } else {
        state_.queued_approvals.push_back(std::move(approval));
      }
      if (state_.thread.status == ChatThreadStatus::Waiting) return {};
      state_.thread.status = ChatThreadStatus::Waiting;
      return pushed(state_.updates.push(Event::Status{ChatThreadStatus::Waiting}));
    }
    state_.pending_approval = approval;
    return open_approval(std::move(approval));
  }

  FoldResult open_approval(domain::PendingToolApproval approval) {
    state_.thread.status = ChatThreadStatus::Waiting;
    if (auto status = state_.updates.push(Event::Status{ChatThreadStatus::Waiting}); !status) {
      return pushed(std::move(status));
    }
    return pushed(state_.updates.push(Event::ApprovalOpened{std::move(approval)}));
  }

  FoldResult fold(ChatEngineEvent::ApprovalResolved& event) {
    const std::string& id = event.approval_id;
    if (!state_.pending_approval || state_.pending_approval->id != id) {
      // An approval still waiting behind the shown one is simply withdrawn.
      std::erase_if(state_.queued_approvals,
                    [&](const domain::PendingToolApproval& queued) { return queued.id == id; });
      return {};
    }
    state_.pending_approval.reset();
    changed_ = true;
    if (auto resolved = state_.updates.push(Event::ApprovalResolved{id}); !resolved) return pushed(std::move(resolved));
    if (!state_.queued_approvals.empty()) {
      domain::PendingToolApproval next = std::move(state_.queued_approvals.front());
      state_.queued_approvals.pop_front();
      state_.pending_approval = next;
      return pushed(state_.updates.push(Event::ApprovalOpened{std::move(next)}));
    }
    if (state_.thread.status != ChatThreadStatus::Waiting) return {};
    state_.thread.status = ChatThreadStatus::Running;
    return pushed(state_.updates.push(Event::Status{ChatThreadStatus::Running}));
  }

  FoldResult fold(ChatEngineEvent::Failed& event) {
    if (state_.stop_requested) return {};
    state_.failed = true;
    ChatItem item;
    item.id = failure_item_id(run_id_);
    item.kind = ChatItemKind::Error;
    item.text = shown_failure(std::move(event.failure_message));
    item.status = domain::ChatItemStatus::Failed;
    item.created_at_unix_ms = now_;
    std::optional<ChatItemView> prior;
    for (const ChatItem& existing : state_.thread.items) {
      if (existing.id == item.id) {
        prior = state_.live_item_view(existing);
        break;
      }
    }
    if (auto placed = place(std::move(item)); !placed) return placed;
    if (auto upsert = push_projected_upsert(state_, prior, failure_item_id(run_id_)); !upsert) {
      return pushed(std::move(upsert));
    }
    state_.thread.status = ChatThreadStatus::Error;
    changed_ = true;
    return pushed(state_.updates.push(Event::Status{ChatThreadStatus::Error}));
  }

  // Replaces the item at the position the index holds for its id, or
  // appends and indexes it.
  FoldResult place(ChatItem item) {
    const std::string id = item.id;
    const std::optional<std::size_t> position = indexed_position(state_, id);
    auto placed = state_.thread.upsert_item_at(position, std::move(item), new_item_check(state_, id));
    if (!placed) return std::unexpected(from_app(std::move(placed.error())));
    if (!position) writable_index(state_)[id] = *placed;
    return {};
  }

  FoldResult fold(ChatEngineEvent::Completed& event) {
    const bool stopped = state_.stop_requested;
    const bool completed = event.success && !stopped;
    settle_plans(completed, stopped);
    if (auto ended = end_streaming(); !ended) return ended;
    if (stopped) {
      if (auto noted = note_stop(); !noted) return noted;
    } else if (!completed) {
      if (auto noted = note_unexplained_failure(); !noted) return noted;
    }
    // A failure folded earlier in the turn outweighs a later "completed".
    return finish(completed && !state_.failed, stopped);
  }

  void settle_plans(bool completed, bool stopped) {
    domain::ChatThread& thread = state_.thread;
    const bool plan_succeeded = completed && thread.status != ChatThreadStatus::Error;
    if (plan_succeeded) {
      thread.needs_provider_handoff = false;
      thread.capture_plan(run_id_);
    }
    if (!thread.active_plan_id) return;
    for (domain::ChatPlan& plan : thread.plans) {
      if (plan.id != *thread.active_plan_id || plan.status != domain::ChatPlanStatus::Implementing) continue;
      plan.status = stopped          ? domain::ChatPlanStatus::Interrupted
                    : plan_succeeded ? domain::ChatPlanStatus::Completed
                                     : domain::ChatPlanStatus::Failed;
    }
  }

  FoldResult end_streaming() {
    domain::ChatThread& thread = state_.thread;
    for (std::size_t i = 0; i < thread.items.size(); ++i) {
      if (!thread.items[i].streaming) continue;
      const ChatItemView prior = state_.live_item_view(thread.items[i]);
      thread.items[i].streaming = false;
      if (auto upsert = push_projected_upsert(state_, prior, thread.items[i].id); !upsert) {
        return pushed(std::move(upsert));
      }
    }
    return {};
  }

  FoldResult note_stop() {
    ChatItem note;
    note.id = stop_note_id(run_id_);
    note.kind = ChatItemKind::Note;
    note.text = std::string(state_.stop_cause == RunStopCause::Quit ? kQuitStopNoteText : kStopNoteText);
    note.created_at_unix_ms = now_;
    if (auto placed = place(std::move(note)); !placed) return placed;
    return pushed(push_projected_upsert(state_, std::nullopt, stop_note_id(run_id_)));
  }

  // A turn that failed without saying why still shows a failure, unless one
  // is shown already.
  FoldResult note_unexplained_failure() {
    const std::string id = failure_item_id(run_id_);
    const std::optional<std::size_t> existing = indexed_position(state_, id);
    if (existing && state_.thread.items[*existing].id == id) return {};
    ChatItem item;
    item.id = id;
    item.kind = ChatItemKind::Error;
    item.text = std::string(kGenericFailureSentence);
    item.status = domain::ChatItemStatus::Failed;
    item.created_at_unix_ms = now_;
    if (auto placed = place(std::move(item)); !placed) return placed;
    return pushed(push_projected_upsert(state_, std::nullopt, id));
  }

  // A dialog still open when the turn ends no longer holds the chat.
  FoldResult release_approval_waits() {
    std::vector<std::string> tied;
    for (const ActiveChatRunState::ApprovalWait& wait : state_.approval_waits) {
      if (wait.item_id) tied.push_back(*wait.item_id);
    }
    state_.approval_waits.clear();
    for (const std::string& id : tied) {
      if (auto upsert = push_projected_upsert(state_, std::nullopt, id); !upsert) return pushed(std::move(upsert));
    }
    return {};
  }

  FoldResult finish(bool succeeded, bool stopped) {
    if (auto released = release_approval_waits(); !released) return released;
    domain::ChatThread& thread = state_.thread;
    thread.status = succeeded || stopped ? ChatThreadStatus::Idle : ChatThreadStatus::Error;
    if (auto status = state_.updates.push(Event::Status{thread.status}); !status) return pushed(std::move(status));
    if (auto finished = state_.updates.push(Event::Finished{succeeded, stopped}); !finished) {
      return pushed(std::move(finished));
    }
    state_.pending_approval.reset();
    state_.queued_approvals.clear();
    state_.finished = true;
    state_.succeeded = succeeded;
    state_.finished_at = clock_.now_monotonic();
    changed_ = true;
    return {};
  }

  ActiveChatRunState& state_;
  const core::Uuid& run_id_;
  const core::Clock& clock_;
  const std::int64_t now_;
  bool changed_ = false;
};

}  // namespace

std::string failure_item_id(const core::Uuid& run_id) { return "error-" + run_hex(run_id); }
std::string stop_note_id(const core::Uuid& run_id) { return "stopped-" + run_hex(run_id); }

std::expected<void, ChatApplicationError> reduce_engine_events(ActiveChatRunState& state, const core::Uuid& run_id,
                                                               domain::ChatEngineEvents events,
                                                               const core::Clock& clock) {
  return Fold(state, run_id, clock).run(std::move(events));
}

std::expected<void, domain::AppError> push_projected_upsert(ActiveChatRunState& state,
                                                            const std::optional<ChatItemView>& prior,
                                                            std::string_view item_id) {
  const std::optional<std::size_t> position = indexed_position(state, std::string(item_id));
  if (!position) return std::unexpected(domain::AppError::persisted_data_invalid());
  ChatItemView view = state.live_item_view(state.thread.items[*position]);
  if (view.text.size() <= kRuntimeTextChunkBytes) return state.updates.push(Event::Upsert{std::move(view)});
  std::string part;
  if (!prior || prior->text.empty()) {
    part = std::move(view.text);
  } else {
    if (view.text.size() < prior->text.size() || !view.text.starts_with(prior->text)) {
      return state.invalidate_incremental_history();
    }
    part = view.text.substr(prior->text.size());
  }
  // Emptied with its room: the log keeps the event, and a cleared text
  // would keep the whole item's size in memory with it.
  std::string().swap(view.text);
  std::string presentation = view.id;
  if (auto upsert = state.updates.push(Event::Upsert{std::move(view)}); !upsert) return upsert;
  return push_delta_chunks(state, presentation, part);
}

std::expected<void, domain::AppError> push_delta_chunks(ActiveChatRunState& state, std::string_view presentation_id,
                                                        std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kRuntimeTextChunkBytes);
    if (end < text.size()) {
      std::size_t cut = end;
      while (cut > start && utf8_continuation(text[cut])) --cut;
      if (cut > start) end = cut;
    }
    auto pushed_chunk =
        state.updates.push(Event::Delta{std::string(presentation_id), std::string(text.substr(start, end - start))});
    if (!pushed_chunk) return pushed_chunk;
    start = end;
  }
  return {};
}

void push_bounded_stderr(std::string& tail, std::string_view line) {
  if (!tail.empty()) tail.push_back('\n');
  tail.append(line);
  if (tail.size() <= kStderrTailBytes) return;
  std::size_t cut = tail.size() - kStderrTailBytes;
  while (cut < tail.size() && utf8_continuation(tail[cut])) ++cut;
  tail.erase(0, cut);
}

std::string assistant_reply_tail(const domain::ChatThread& thread, std::size_t count) {
  std::vector<std::string_view> pieces;  // newest first
  std::size_t remaining = count;
  bool first = true;
  for (auto item = thread.items.rbegin(); item != thread.items.rend() && remaining > 0; ++item) {
    if (item->kind != ChatItemKind::Assistant) continue;
    if (!first) {
      pieces.emplace_back("\n");
      if (--remaining == 0) break;
    }
    first = false;
    const std::string_view text = item->text;
    std::size_t start = text.size();
    while (start > 0 && remaining > 0) {
      --start;
      while (start > 0 && utf8_continuation(text[start])) --start;
      --remaining;
    }
    pieces.push_back(text.substr(start));
  }
  std::string out;
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) out.append(*piece);
  return out;
}

}  // namespace vz::chat
