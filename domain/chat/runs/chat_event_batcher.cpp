#include "domain/chat/runs/chat_event_batcher.hpp"

#include <limits>
#include <utility>

namespace vz::domain {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::optional<ChatEngineEvents> ChatEventBatcher::push(ChatEngineEvent event) {
  auto* delta = event.get_if<ChatEngineEvent::Delta>();
  if (delta == nullptr || delta->delta_text.size() > kChatEventBatchMaxBytes) {
    // Any other event, or a delta too large to hold: flush with it. An
    // oversized delta is passed on whole rather than split.
    ChatEngineEvents batch = take_pending();
    batch.push_back(std::move(event));
    return batch;
  }
  const std::uint64_t size = delta->delta_text.size();
  if (saturating_add(pending_bytes_, size) <= kChatEventBatchMaxBytes) {
    enqueue(std::move(*delta));
    return std::nullopt;
  }
  ChatEngineEvents batch = take_pending();
  enqueue(std::move(*delta));
  if (batch.empty()) return std::nullopt;
  return batch;
}

void ChatEventBatcher::enqueue(ChatEngineEvent::Delta&& delta) {
  // Same as enqueue_delta, but a new pending delta takes the string over
  // instead of copying it.
  auto* last = pending_events_.empty() ? nullptr : pending_events_.back().get_if<ChatEngineEvent::Delta>();
  const std::uint64_t size = delta.delta_text.size();
  if (last != nullptr && last->item_id == delta.item_id) {
    last->delta_text.append(delta.delta_text);
  } else {
    pending_events_.push_back(std::move(delta));
  }
  pending_bytes_ = saturating_add(pending_bytes_, size);
}

void ChatEventBatcher::enqueue_delta(std::string_view item_id, std::string_view text, std::uint64_t byte_length) {
  auto* last = pending_events_.empty() ? nullptr : pending_events_.back().get_if<ChatEngineEvent::Delta>();
  if (last != nullptr && last->item_id == item_id) {
    last->delta_text.append(text);
  } else {
    pending_events_.push_back(ChatEngineEvent::Delta{std::string(item_id), std::string(text)});
  }
  pending_bytes_ = saturating_add(pending_bytes_, byte_length);
}

ChatEngineEvents ChatEventBatcher::take_pending() {
  ChatEngineEvents out = std::move(pending_events_);
  pending_events_.clear();
  pending_bytes_ = 0;
  return out;
}

}  // namespace vz::domain
