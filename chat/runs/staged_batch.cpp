#include "chat/runs/staged_batch.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "chat/runs/engine_event_reduction.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/views/sensitive_markers.hpp"

namespace vz::chat {
namespace {

using domain::ChatEngineEvent;

bool ends_the_turn(const ChatEngineEvent& event) {
  return event.is<ChatEngineEvent::Failed>() || event.is<ChatEngineEvent::Completed>();
}

const std::string* named_item(const ChatEngineEvent& event) {
  if (const auto* item = event.get_if<ChatEngineEvent::Item>()) return &item->item.id;
  if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) return &delta->item_id;
  return nullptr;
}

// The position of an existing item of the transcript, when the index has one.
std::optional<std::size_t> position_of(const ActiveChatRunState& state, const std::string& id) {
  if (!state.item_index) return std::nullopt;
  const auto found = state.item_index->find(id);
  if (found == state.item_index->end() || found->second >= state.thread.items.size()) return std::nullopt;
  return found->second;
}

// Whether the fold of deltas adding `added` to an item can do more than
// append to its text. Only a plain text item's deltas are appended as they
// come, and only while no marker turns up where the fold looks for one (the
// last bytes of the text before and what comes): read more widely here, so
// that a text the fold may replace is always copied.
bool only_appended(const domain::ChatItem& item, std::string_view added) {
  using domain::ChatItemKind;
  const ChatItemKind kind = item.kind;
  if (item.tool_name || (kind != ChatItemKind::User && kind != ChatItemKind::Assistant &&
                         kind != ChatItemKind::Reasoning && kind != ChatItemKind::Note)) {
    return false;
  }
  const std::string_view text = item.text;
  std::string seen(text.substr(text.size() > kDeltaLookBackBytes ? text.size() - kDeltaLookBackBytes : 0));
  seen.append(added);
  return !scan_sensitive_markers(seen, 0);
}

}  // namespace

StagedBatch StagedBatch::begin(ActiveChatRunState& state, const domain::ChatEngineEvents& events,
                               const core::Uuid& run_id) {
  StagedBatch batch(state);
  const auto& items = state.thread.items;
  // What the batch's deltas add to each existing item they alone name.
  std::map<std::size_t, std::string> added;
  std::set<std::size_t> replaced;
  for (const ChatEngineEvent& event : events) {
    const std::string* id = named_item(event);
    if (id == nullptr) continue;
    const auto position = position_of(state, *id);
    if (!position) continue;
    if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) {
      added[*position].append(delta->delta_text);
    } else {
      replaced.insert(*position);
    }
  }
  if (std::any_of(events.begin(), events.end(), ends_the_turn)) {
    // The end of a turn replaces its failure item or stop note where one
    // stands, closes the items still streaming and settles the plans; it
    // changes no other item, so no other item's text is copied.
    for (const std::string& id : {failure_item_id(run_id), stop_note_id(run_id)}) {
      if (auto position = position_of(state, id)) replaced.insert(*position);
    }
    batch.plans_ = state.thread.plans;
    for (std::size_t at = 0; at < items.size(); ++at) {
      if (items[at].streaming) batch.streaming_.push_back(at);
    }
  }
  for (const auto& [position, text] : added) {
    if (!replaced.contains(position) && only_appended(items[position], text)) {
      batch.appended_.emplace_back(position, items[position].text.size());
    } else {
      replaced.insert(position);
    }
  }
  batch.items_.reserve(replaced.size());
  for (std::size_t position : replaced) batch.items_.emplace_back(position, items[position]);
  batch.item_count_ = items.size();

  // The rest of the state, copied while the items, the plans and the item
  // index are moved out. The index stays the state's alone, so the fold
  // adds a new item's id to it in place instead of copying it whole.
  auto moved_items = std::move(state.thread.items);
  auto moved_plans = std::move(state.thread.plans);
  auto moved_index = std::move(state.item_index);
  state.thread.items.clear();
  state.thread.plans.clear();
  batch.rest_.emplace(state);
  state.thread.items = std::move(moved_items);
  state.thread.plans = std::move(moved_plans);
  state.item_index = std::move(moved_index);
  return batch;
}

StagedBatch::StagedBatch(StagedBatch&& other) noexcept
    : state_(other.state_),
      committed_(other.committed_),
      rest_(std::move(other.rest_)),
      item_count_(other.item_count_),
      items_(std::move(other.items_)),
      appended_(std::move(other.appended_)),
      plans_(std::move(other.plans_)),
      streaming_(std::move(other.streaming_)) {
  other.committed_ = true;
}

StagedBatch::~StagedBatch() {
  if (!committed_) restore();
}

void StagedBatch::restore() {
  if (!rest_) return;
  auto items = std::move(state_->thread.items);
  auto plans = std::move(state_->thread.plans);
  auto index = std::move(state_->item_index);
  const std::size_t count = std::min(items.size(), item_count_);
  // The index changes only by the ids of the items the batch appended; they
  // go with the items.
  if (index && items.size() > count) {
    ChatItemIndex& writable = writable_item_index(index);
    for (std::size_t position = count; position < items.size(); ++position) {
      const auto found = writable.find(items[position].id);
      if (found != writable.end() && found->second == position) writable.erase(found);
    }
  }
  items.resize(count);
  for (std::size_t position : streaming_) {
    if (position < count) items[position].streaming = true;
  }
  for (auto& [position, item] : items_) {
    if (position < count) items[position] = std::move(item);
  }
  for (const auto& [position, length] : appended_) {
    if (position < count && items[position].text.size() >= length) items[position].text.resize(length);
  }
  if (plans_) plans = std::move(*plans_);
  *state_ = std::move(*rest_);
  state_->thread.items = std::move(items);
  state_->thread.plans = std::move(plans);
  state_->item_index = std::move(index);
}

BatchValidation BatchValidation::for_events(const domain::ChatEngineEvents& events) {
  BatchValidation scope;
  for (const ChatEngineEvent& event : events) {
    if (ends_the_turn(event)) return BatchValidation{.whole = true, .item_ids = {}};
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
