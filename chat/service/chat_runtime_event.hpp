#pragma once

// One change of a live run as the window follows it, and the bounded log a
// run keeps of them.
//
// An event is a JSON object whose first member "kind" names it and whose
// second member "sequence" numbers it within its run:
//   "upsert"            item (ChatItemView)          an item added or replaced whole
//   "delta"             itemId, text                  text appended to an item
//   "status"            status                        the thread's status changed
//   "usage"             usage                         new token and cost totals
//   "approvalOpened"    approval                      a tool approval waits
//   "approvalResolved"  requestId                     it no longer waits
//   "finished"          ok, stoppedByBuilder          the turn ended
//
// The log holds at least 2,048 events and 1 MiB of their JSON, and more as
// the run's reply grows (room for a quarter of the JSON pushed so far, up
// to 16 MiB and 32,768 events), so a reader that falls a moment behind a
// big reply still finds what it missed; it drops its oldest first and
// always keeps the newest. Each event's size is counted once, when it is
// pushed, by the same writer that writes replies. It also remembers, for
// each item, the number of the last event that changed it, so a reader
// that did fall behind can be given just the items it is missing. The log
// is not synchronised: its run's state lock guards it.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "chat/service/views/chat_thread_view.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_item.hpp"
#include "domain/chat/runs/tool_approval.hpp"

namespace vz::core {
class JsonSink;
}

namespace vz::chat {

using core::JsonSink;
class RunUpdateSignal;

struct ChatRuntimeEventView {
  struct Upsert {
    ChatItemView item;
  };
  struct Delta {
    std::string item_id;  // presentation id
    std::string text;
  };
  struct Status {
    domain::ChatThreadStatus status = domain::ChatThreadStatus::Idle;
  };
  struct Usage {
    domain::ChatUsage usage;
  };
  struct ApprovalOpened {
    domain::PendingToolApproval approval;
  };
  struct ApprovalResolved {
    std::string request_id;
  };
  struct Finished {
    bool ok = false;
    bool stopped_by_builder = false;
  };
  using Body = std::variant<Upsert, Delta, Status, Usage, ApprovalOpened, ApprovalResolved, Finished>;

  std::uint64_t sequence = 0;  // given by the log
  Body body;
};

bool write_chat_runtime_event(const ChatRuntimeEventView& event, JsonSink& sink);
std::string chat_runtime_event_json(const ChatRuntimeEventView& event);

inline constexpr std::uint64_t kRunLogMaxEntries = 2'048;
inline constexpr std::uint64_t kRunLogMaxBytes = 1'048'576;
// The room a long run's log grows to: sixteen times the above.
inline constexpr std::uint64_t kRunLogGrowth = 16;
inline constexpr std::uint64_t kRunUpdateReplyBudget = 983'040;

class BoundedEventLog {
 public:
  using Shared = std::shared_ptr<const ChatRuntimeEventView>;

  // Wakes `signal` on every push.
  explicit BoundedEventLog(std::shared_ptr<RunUpdateSignal> signal);

  // Numbers the event, measures it, drops old events to make room and keeps
  // it. Fails (internal error, log unchanged but for a used number) when the
  // numbers are exhausted or the event alone passes 1 MiB.
  std::expected<void, domain::AppError> push(ChatRuntimeEventView::Body body);
  // The held events numbered above `after`, oldest first, while their sizes
  // together stay within the reply budget.
  std::vector<Shared> events_after(std::uint64_t after) const;
  // The same, and whether the reader must resynchronise instead: an event
  // above `after` is held but is too large for any reply (between the reply
  // budget and 1 MiB), so reading on from `after` would never move.
  struct Slice {
    std::vector<Shared> events;
    bool needs_resync = false;
  };
  Slice read_after(std::uint64_t after) const;
  // Drops every held event and skips one number, so that every follower's
  // next read is a resynchronisation; wakes the followers. Fails when the
  // numbers are exhausted (the log is emptied all the same, nobody woken).
  std::expected<void, domain::AppError> invalidate();
  // An item an event added or changed, and the number of its last event.
  struct ItemChange {
    std::string id;
    std::uint64_t sequence = 0;
    friend bool operator==(const ItemChange&, const ItemChange&) = default;
  };
  // The presentation ids of the items that an event numbered above `after`
  // added or changed, the one changed longest ago first, or none when the
  // log cannot tell (`after` is from before the last invalidation): a
  // reader that holds the run as of `after` has every other item as it is
  // now.
  std::optional<std::vector<ItemChange>> items_changed_after(std::uint64_t after) const;
  // The most the log holds now, in bytes of JSON and in events.
  std::uint64_t byte_room() const;
  std::uint64_t entry_room() const;

  std::uint64_t next_sequence() const { return next_sequence_; }
  // The number of the oldest held event; the next number when none is held.
  std::uint64_t oldest_sequence() const { return entries_.empty() ? next_sequence_ : entries_.front().event->sequence; }
  std::uint64_t retained_bytes() const { return retained_bytes_; }
  std::size_t size() const { return entries_.size(); }
  // The number of the first "delta" ever pushed (the turn's first text),
  // held or not; none before it.
  std::optional<std::uint64_t> first_delta_sequence() const { return first_delta_sequence_; }

 private:
  struct Entry {
    std::uint64_t size;
    Shared event;
  };
  std::deque<Entry> entries_;
  std::uint64_t retained_bytes_ = 0;
  std::uint64_t pushed_bytes_ = 0;
  // Presentation id to the number of the last event that changed the item,
  // for the events since `changes_known_after_`.
  std::unordered_map<std::string, std::uint64_t> item_changes_;
  std::uint64_t changes_known_after_ = 0;
  std::uint64_t next_sequence_ = 1;
  std::optional<std::uint64_t> first_delta_sequence_;
  std::shared_ptr<RunUpdateSignal> signal_;
};

}  // namespace vz::chat
