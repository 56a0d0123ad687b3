/*
 * Turns the changes of a run into JSON events and keeps the recent ones in a log for readers that
 * follow the run. push numbers an event, measures it, drops old events until it fits, and then
 * wakes the followers. A reader comes back with the last number it saw and gets the events after
 * it, or the ids of the items changed since. invalidate breaks that chain on purpose, so that
 * readers load the whole thread again.
 */
#include "chat/service/chat_runtime_event.hpp"

#include <algorithm>
#include <limits>

#include "chat/service/run_update_signal.hpp"
#include "chat/service/views/chat_payload_json.hpp"

namespace vz::chat {
namespace {

using Event = ChatRuntimeEventView;

struct BodyWriter {
  JsonObjectWriter& out;

  void operator()(const Event::Upsert& upsert) const {
    out.value("item", [&](JsonSink& s) { return write_chat_item_view(upsert.item, s); });
  }
  void operator()(const Event::Delta& delta) const { out.text("itemId", delta.item_id).text("text", delta.text); }
  void operator()(const Event::Status& status) const { out.json("status", to_json(status.status)); }
  void operator()(const Event::Usage& usage) const { out.json("usage", to_json(usage.usage)); }
  void operator()(const Event::ApprovalOpened& opened) const { out.json("approval", to_json(opened.approval)); }
  void operator()(const Event::ApprovalResolved& resolved) const { out.text("requestId", resolved.request_id); }
  void operator()(const Event::Finished& finished) const {
    out.boolean("ok", finished.ok).boolean("stoppedByBuilder", finished.stopped_by_builder);
  }
};

// The names stand in the order of the alternatives of Body, whose index picks one: a Delta has
// index 1 and gives "delta". A new alternative needs its name at the same position.
std::string_view kind_name(const Event::Body& body) {
  constexpr std::string_view kKinds[] = {"upsert",           "delta",   "status", "usage", "approvalOpened",
                                         "approvalResolved", "finished"};
  return kKinds[body.index()];
}

// Stops at the largest value instead of wrapping. The test subtracts b from the maximum, which
// cannot itself overflow.
std::uint64_t log_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool write_chat_runtime_event(const ChatRuntimeEventView& event, JsonSink& sink) {
  JsonObjectWriter out(sink);
  out.text("kind", kind_name(event.body)).unsigned_integer("sequence", event.sequence);
  std::visit(BodyWriter{out}, event.body);
  return out.close();
}

std::string chat_runtime_event_json(const ChatRuntimeEventView& event) {
  std::string out;
  StringSink sink(out);
  write_chat_runtime_event(event, sink);
  return out;
}

BoundedEventLog::BoundedEventLog(std::shared_ptr<RunUpdateSignal> signal) : signal_(std::move(signal)) {}

std::expected<void, domain::AppError> BoundedEventLog::push(ChatRuntimeEventView::Body body) {
  if (next_sequence_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(domain::AppError::internal());
  // The number is part of the JSON, so it must be given before the event is measured; that is why
  // a refused event uses one up.
  auto event = std::make_shared<ChatRuntimeEventView>(ChatRuntimeEventView{next_sequence_++, std::move(body)});
  CountingWriter counter(kRunLogMaxBytes);
  if (!write_chat_runtime_event(*event, counter)) return std::unexpected(domain::AppError::internal());
  const std::uint64_t size = counter.count();
  pushed_bytes_ = log_saturating_add(pushed_bytes_, size);
  const std::uint64_t bytes = byte_room();
  const std::uint64_t room = entry_room();
  // Makes a free place: with 2,048 events held and room for 2,048, one goes first. An event is at
  // most 1 MiB and the room at least that, so the new one fits at the latest when the log is
  // empty.
  while (!entries_.empty() && (entries_.size() >= room || log_saturating_add(retained_bytes_, size) > bytes)) {
    retained_bytes_ -= std::min(retained_bytes_, entries_.front().size);
    entries_.pop_front();
  }
  if (!first_delta_sequence_ && std::holds_alternative<ChatRuntimeEventView::Delta>(event->body)) {
    first_delta_sequence_ = event->sequence;
  }
  // Dropping an event from the log leaves its item's entry here, so items_changed_after can still
  // answer for events no longer held.
  if (const auto* delta = std::get_if<ChatRuntimeEventView::Delta>(&event->body)) {
    item_changes_[delta->item_id] = event->sequence;
  } else if (const auto* upsert = std::get_if<ChatRuntimeEventView::Upsert>(&event->body)) {
    item_changes_[upsert->item.id] = event->sequence;
  }
  entries_.push_back(Entry{size, std::move(event)});
  retained_bytes_ = log_saturating_add(retained_bytes_, size);
  if (signal_) signal_->notify_all();
  return {};
}

std::vector<BoundedEventLog::Shared> BoundedEventLog::events_after(std::uint64_t after) const {
  return read_after(after).events;
}

BoundedEventLog::Slice BoundedEventLog::read_after(std::uint64_t after) const {
  const auto first = std::partition_point(entries_.begin(), entries_.end(),
                                          [after](const Entry& entry) { return entry.event->sequence <= after; });
  Slice slice;
  std::uint64_t budget_used = 0;
  for (auto entry = first; entry != entries_.end(); ++entry) {
    const std::uint64_t total = log_saturating_add(budget_used, entry->size);
    // Two events of 600,000 bytes make 1,200,000, over the budget of 983,040, so the first goes
    // out alone and the reader asks again. A single one of 1,000,000 leaves the slice empty and
    // asks for a resynchronisation.
    if (total > kRunUpdateReplyBudget) {
      // Too large even alone: no reply can carry it.
      slice.needs_resync = slice.events.empty();
      break;
    }
    budget_used = total;
    slice.events.push_back(entry->event);
  }
  return slice;
}

// The total pushed does not fall, not even on invalidation, so the room does not shrink. After 2
// MiB a quarter is 512 KiB and the lower bound of 1 MiB applies; after 40 MiB the room is 10 MiB.
std::uint64_t BoundedEventLog::byte_room() const {
  return std::clamp(pushed_bytes_ / 4, kRunLogMaxBytes, kRunLogMaxBytes * kRunLogGrowth);
}

// The division drops the fraction, so the room for events grows in steps: 1.9 MiB still gives
// 2,048, and 2 MiB gives 4,096.
std::uint64_t BoundedEventLog::entry_room() const { return kRunLogMaxEntries * (byte_room() / kRunLogMaxBytes); }

std::optional<std::vector<BoundedEventLog::ItemChange>> BoundedEventLog::items_changed_after(
    std::uint64_t after) const {
  if (after < changes_known_after_) return std::nullopt;
  std::vector<ItemChange> changed;
  for (const auto& [id, sequence] : item_changes_) {
    if (sequence > after) changed.push_back({.id = id, .sequence = sequence});
  }
  std::ranges::sort(changed, {}, &ItemChange::sequence);
  return changed;
}

std::expected<void, domain::AppError> BoundedEventLog::invalidate() {
  entries_.clear();
  retained_bytes_ = 0;
  // What changed before now is no longer told item by item: a reader from
  // before this point reloads the whole thread.
  item_changes_.clear();
  // Takes the number about to be skipped, so it must come before the increment. If the next event
  // would have been 5, a reader at 4 is told nothing, a reader at 5 is answered, and the next
  // event is 6.
  changes_known_after_ = next_sequence_;
  if (next_sequence_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(domain::AppError::internal());
  ++next_sequence_;
  if (signal_) signal_->notify_all();
  return {};
}

}  // namespace vz::chat
