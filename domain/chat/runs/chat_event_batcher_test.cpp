/*
 * Drives the batcher through push, enqueue_delta and take_pending, and compares what is handed
 * over with what stays pending. Batches are reduced to item ids and byte counts, so merged deltas
 * show up as one entry with a larger count. An empty result from push means that the event was
 * held back.
 */
#include "domain/chat/runs/chat_event_batcher.hpp"

#include <gtest/gtest.h>

namespace vz::domain {
namespace {

// The fill character makes the text; by default only its length matters to a test.
ChatEngineEvent delta(std::string id, std::size_t bytes, char fill = 'x') {
  return ChatEngineEvent::Delta{std::move(id), std::string(bytes, fill)};
}

// "X:2" for a delta of item X with two bytes, "C" for a completion.
std::vector<std::string> shape(const ChatEngineEvents& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (const auto* d = event.get_if<ChatEngineEvent::Delta>()) {
      out.push_back(d->item_id + ":" + std::to_string(d->delta_text.size()));
    } else if (event.is<ChatEngineEvent::Completed>()) {
      out.push_back("C");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

TEST(ChatEventBatcher, NonTextEventsFlushInOrder) {
  ChatEventBatcher batcher;
  auto batch = batcher.push(ChatEngineEvent::Completed{true});
  ASSERT_TRUE(batch);
  EXPECT_EQ(shape(*batch), std::vector<std::string>{"C"});

  // The held text has to come out ahead of the failure that flushes it, in the same batch.
  EXPECT_FALSE(batcher.push(delta("a", 3)));
  batch = batcher.push(ChatEngineEvent::Failed{"x"});
  ASSERT_TRUE(batch);
  EXPECT_EQ(shape(*batch), (std::vector<std::string>{"a:3", "other"}));
  EXPECT_TRUE(batcher.pending_events().empty());
  EXPECT_EQ(batcher.pending_bytes(), 0u);
}

TEST(ChatEventBatcher, AdjacentDeltasOfOneItemMerge) {
  ChatEventBatcher batcher;
  // Only the last pending delta can be merged into. The two leading X pieces become one, but the X
  // after Y starts a new delta, since joining it to the first would move its text ahead of Y's.
  for (const char* id : {"X", "X", "Y", "X"}) EXPECT_FALSE(batcher.push(delta(id, 1)));
  EXPECT_EQ(shape(batcher.pending_events()), (std::vector<std::string>{"X:2", "Y:1", "X:1"}));
  EXPECT_EQ(batcher.pending_bytes(), 4u);
  const auto taken = batcher.take_pending();
  EXPECT_EQ(shape(taken), (std::vector<std::string>{"X:2", "Y:1", "X:1"}));
  EXPECT_EQ(batcher.pending_bytes(), 0u);
  EXPECT_TRUE(batcher.take_pending().empty());

  // Merging appends the text in order.
  batcher.push(ChatEngineEvent::Delta{"Z", "ab"});
  batcher.push(ChatEngineEvent::Delta{"Z", "cd"});
  EXPECT_EQ(batcher.take_pending().front(), ChatEngineEvent(ChatEngineEvent::Delta{"Z", "abcd"}));
}

TEST(ChatEventBatcher, OneMebibyteBoundaries) {
  constexpr std::size_t kMax = kChatEventBatchMaxBytes;
  {
    ChatEventBatcher batcher;
    EXPECT_FALSE(batcher.push(delta("a", kMax - 6)));
    // The sum would be four bytes over the bound, so the pending delta is handed over alone and
    // the new ten bytes start the next batch, though both belong to one item.
    const auto batch = batcher.push(delta("a", 10));
    ASSERT_TRUE(batch);
    EXPECT_EQ(shape(*batch), std::vector<std::string>{"a:" + std::to_string(kMax - 6)});
    EXPECT_EQ(shape(batcher.pending_events()), std::vector<std::string>{"a:10"});
    EXPECT_EQ(batcher.pending_bytes(), 10u);
  }
  {
    ChatEventBatcher batcher;  // filling exactly to the bound is held
    EXPECT_FALSE(batcher.push(delta("a", kMax - 1)));
    EXPECT_FALSE(batcher.push(delta("a", 1)));
    EXPECT_EQ(batcher.pending_bytes(), kMax);
    const auto batch = batcher.push(delta("a", 1));
    ASSERT_TRUE(batch);
    EXPECT_EQ(shape(*batch), std::vector<std::string>{"a:" + std::to_string(kMax)});
  }
  {
    ChatEventBatcher batcher;
    // A single delta of exactly the bound is still held; only a larger one is passed straight on.
    EXPECT_FALSE(batcher.push(delta("a", kMax)));
    EXPECT_EQ(batcher.pending_bytes(), kMax);
  }
  {
    ChatEventBatcher batcher;  // an oversized delta goes at once, with what was pending, unmerged
    EXPECT_FALSE(batcher.push(delta("a", 5)));
    const auto batch = batcher.push(delta("a", kMax + 1));
    ASSERT_TRUE(batch);
    EXPECT_EQ(shape(*batch), (std::vector<std::string>{"a:5", "a:" + std::to_string(kMax + 1)}));
    EXPECT_TRUE(batcher.pending_events().empty());
    EXPECT_EQ(batcher.pending_bytes(), 0u);
  }
  {
    ChatEventBatcher batcher;
    // With nothing pending, the batch is just the oversized delta.
    const auto batch = batcher.push(delta("a", kMax + 1));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 1u);
  }
}

TEST(ChatEventBatcher, EnqueueCountsTheGivenLengthSaturating) {
  ChatEventBatcher batcher;
  // The count grows by the length passed in, not by the size of the text: two characters bring it
  // to one below the maximum.
  batcher.enqueue_delta("a", "xy", std::numeric_limits<std::uint64_t>::max() - 1);
  // Adding 5 would wrap round to 3 in plain 64-bit arithmetic; the count stays at the maximum
  // instead. The text is still appended.
  batcher.enqueue_delta("a", "z", 5);
  EXPECT_EQ(batcher.pending_bytes(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(batcher.pending_events().front(), ChatEngineEvent(ChatEngineEvent::Delta{"a", "xyz"}));
  // A full batcher hands the pending batch over before taking more text.
  const auto batch = batcher.push(delta("a", 1));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batcher.pending_bytes(), 1u);
}

}  // namespace
}  // namespace vz::domain
