#include "chat/runs/staged_batch.hpp"

#include <algorithm>

#include "chat/service/chat_revision.hpp"

namespace vz::chat {
namespace {

using domain::ChatEngineEvent;

bool ends_turn(const ChatEngineEvent& event) {
  return event.is<ChatEngineEvent::Failed>() || event.is<ChatEngineEvent::Completed>();
}

const std::string* named_item(const ChatEngineEvent& event) {
  if (const auto* item = event.get_if<ChatEngineEvent::Item>()) return &item->item.id;
  if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) return &delta->item_id;
  return nullptr;
}

}  // namespace

StagedBatch StagedBatch::begin(ActiveChatRunState& state, const domain::ChatEngineEvents& events) {
  StagedBatch batch(state);
  if (std::any_of(events.begin(), events.end(), ends_turn)) {
    batch.full_.emplace(state);
    return batch;
  }
  std::vector<std::size_t> positions;
  const auto& items = state.thread.items;
  for (const ChatEngineEvent& event : events) {
    const std::string* id = named_item(event);
    if (id == nullptr || !state.item_index) continue;
    const auto found = state.item_index->find(*id);
    if (found != state.item_index->end() && found->second < items.size()) positions.push_back(found->second);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  batch.items_.reserve(positions.size());
  for (std::size_t position : positions) batch.items_.emplace_back(position, items[position]);
  batch.item_count_ = items.size();

  // The rest of the state, copied while the items and plans are moved out.
  auto moved_items = std::move(state.thread.items);
  auto moved_plans = std::move(state.thread.plans);
  state.thread.items.clear();
  state.thread.plans.clear();
  batch.rest_.emplace(state);
  state.thread.items = std::move(moved_items);
  state.thread.plans = std::move(moved_plans);
  return batch;
}

StagedBatch::StagedBatch(StagedBatch&& other) noexcept
    : state_(other.state_),
      committed_(other.committed_),
      full_(std::move(other.full_)),
      rest_(std::move(other.rest_)),
      item_count_(other.item_count_),
      items_(std::move(other.items_)) {
  other.committed_ = true;
}

StagedBatch::~StagedBatch() {
  if (!committed_) restore();
}

void StagedBatch::restore() {
  if (full_) {
    *state_ = std::move(*full_);
    return;
  }
  if (!rest_) return;
  auto items = std::move(state_->thread.items);
  auto plans = std::move(state_->thread.plans);
  const std::size_t count = std::min(items.size(), item_count_);
  items.resize(count);
  for (auto& [position, item] : items_) {
    if (position < count) items[position] = std::move(item);
  }
  *state_ = std::move(*rest_);
  state_->thread.items = std::move(items);
  state_->thread.plans = std::move(plans);
}

BatchValidation BatchValidation::for_events(const domain::ChatEngineEvents& events) {
  BatchValidation scope;
  for (const ChatEngineEvent& event : events) {
    if (ends_turn(event)) return BatchValidation{.whole = true, .item_ids = {}};
    if (const std::string* id = named_item(event)) scope.item_ids.push_back(*id);
  }
  return scope;
}

std::expected<void, domain::ChatApplicationError> BatchValidation::validate(const ActiveChatRunState& state) const {
  const domain::ChatThread& thread = state.thread;
  auto checked = [](std::expected<void, domain::AppError> result) -> std::expected<void, domain::ChatApplicationError> {
    if (!result) return std::unexpected(chat_error(std::move(result.error())));
    return {};
  };
  if (whole) return checked(thread.validate_scoped());
  std::vector<std::size_t> positions;
  positions.reserve(item_ids.size());
  for (const std::string& id : item_ids) {
    const auto found = state.item_index ? state.item_index->find(id) : ChatItemIndex::const_iterator{};
    if (!state.item_index || found == state.item_index->end() || found->second >= thread.items.size() ||
        thread.items[found->second].id != id) {
      return checked(thread.validate_scoped());
    }
    positions.push_back(found->second);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return checked(thread.validate_scoped(std::span<const std::size_t>(positions)));
}

}  // namespace vz::chat
