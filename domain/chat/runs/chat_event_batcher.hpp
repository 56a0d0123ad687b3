#pragma once

// Coalesces streamed text between a parser and the fold into the thread.
//
// A fast engine writes many small text pieces; folding and storing the
// thread once per piece would cost a write per token. The batcher holds text
// deltas and hands them over in batches of at most 1 MiB of delta text; every
// other event flushes what is pending, so the order of events never changes.
// Adjacent deltas of one item are merged into one (the text is appended in
// place).
//
// One batcher per running turn, owned by that turn's driver; not shared and
// not synchronised.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/chat_engine_event.hpp"

namespace vz::domain {

// Bound of one batch, in bytes of delta text (ids and other events do not count).
inline constexpr std::uint64_t kChatEventBatchMaxBytes = 1024u * 1024u;

class ChatEventBatcher {
 public:
  // Feeds one event; returns a batch to fold now, or nothing.
  std::optional<ChatEngineEvents> push(ChatEngineEvent event);

  // Appends text to the last pending delta when it is for the same item,
  // else starts a new pending delta; `pending_bytes` grows by `byte_length`
  // (saturating).
  void enqueue_delta(std::string_view item_id, std::string_view text, std::uint64_t byte_length);

  // Everything pending, leaving the batcher empty; called when the output ends.
  ChatEngineEvents take_pending();

  const ChatEngineEvents& pending_events() const { return pending_events_; }
  std::uint64_t pending_bytes() const { return pending_bytes_; }

 private:
  void enqueue(ChatEngineEvent::Delta&& delta);

  ChatEngineEvents pending_events_;
  std::uint64_t pending_bytes_ = 0;
};

}  // namespace vz::domain
