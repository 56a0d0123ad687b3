/*
 * Checks the JSON of the runtime events and the bounds of the log that holds them. The log tests
 * push events and then read back its counts, sequence numbers and room, which follow from the
 * sizes of the pushed JSON. Where no follower takes part, the log is built with a null signal,
 * which it accepts.
 */
#include "chat/service/chat_runtime_event.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/run_update_signal.hpp"

namespace vz::chat {
namespace {

using Event = ChatRuntimeEventView;

// Whole strings are compared, so the order of the members and the nulls written for unset fields
// are fixed here too, for all seven kinds.
TEST(RuntimeEvent, EachKindIsWrittenWithKindAndSequenceFirst) {
  domain::PendingToolApproval approval{.id = "req-1",
                                       .tool_name = "Bash",
                                       .title = "Run ls",
                                       .detail = std::nullopt,
                                       .risk = domain::RemoteApprovalRisk::Command,
                                       .impact = "Lists files"};
  ChatItemView item;
  item.id = "item-0";
  item.kind = domain::ChatItemKind::Assistant;
  item.text = "hi";
  const std::pair<Event::Body, std::string> rows[] = {
      {Event::Upsert{item},
       R"({"kind":"upsert","sequence":7,"item":{"id":"item-0","kind":"assistant","text":"hi","title":null,"detail":null,"status":null,"streaming":false,"exitCode":null,"createdAtUnixMs":0,"attachments":[]}})"},
      {Event::Delta{"item-0", "more"}, R"({"kind":"delta","sequence":7,"itemId":"item-0","text":"more"})"},
      {Event::Status{domain::ChatThreadStatus::Waiting}, R"({"kind":"status","sequence":7,"status":"waiting"})"},
      {Event::Usage{{.input_tokens = 1, .output_tokens = 2, .cost_usd = 0.5}},
       R"({"kind":"usage","sequence":7,"usage":{"inputTokens":1,"outputTokens":2,"costUsd":0.5}})"},
      {Event::ApprovalOpened{approval},
       R"({"kind":"approvalOpened","sequence":7,"approval":{"id":"req-1","toolName":"Bash","title":"Run ls","detail":null,"risk":"command","impact":"Lists files"}})"},
      {Event::ApprovalResolved{"req-1"}, R"({"kind":"approvalResolved","sequence":7,"requestId":"req-1"})"},
      {Event::Finished{true, false}, R"({"kind":"finished","sequence":7,"ok":true,"stoppedByBuilder":false})"},
  };
  for (const auto& [body, json] : rows) EXPECT_EQ(chat_runtime_event_json(Event{7, body}), json);
}

TEST(EventLog, KeepsTheNewestWithinItsBounds) {
  auto signal = std::make_shared<RunUpdateSignal>();
  BoundedEventLog log(signal);
  // The events get the numbers 1 to 2,049. The last push finds 2,048 held and drops number 1, so
  // the oldest left is 2 and the next number is 2,050.
  for (int i = 0; i < 2'049; ++i) ASSERT_TRUE(log.push(Event::ApprovalResolved{"r"}).has_value());
  EXPECT_EQ(log.size(), 2'048u);
  EXPECT_EQ(log.next_sequence(), 2'050u);
  EXPECT_EQ(log.events_after(0).front()->sequence, 2u);  // the first was dropped
  EXPECT_TRUE(log.events_after(2'049).empty());

  // An event that carries the bytes past 1 MiB drops old ones, never itself.
  ASSERT_TRUE(log.push(Event::Delta{"item", std::string(1'000'000, 'x')}).has_value());
  // The small events take well under 200,000 bytes together, yet with the million of the new one
  // they pass 1,048,576. Only as many of the oldest go as are needed to fit it.
  EXPECT_LE(log.retained_bytes(), kRunLogMaxBytes);
  EXPECT_GT(log.retained_bytes(), 1'000'000u);
  EXPECT_LT(log.size(), 2'048u);
  // Alone past 1 MiB: refused, the log unchanged but for the used number.
  const std::size_t held = log.size();
  // The text alone fills the whole limit, so the JSON around it carries the event past it.
  EXPECT_FALSE(log.push(Event::Delta{"item", std::string(kRunLogMaxBytes, 'x')}).has_value());
  EXPECT_EQ(log.size(), held);
  // The large event took 2,050 and the refused one 2,051.
  EXPECT_EQ(log.next_sequence(), 2'052u);
}

// A long reply widens the log to a quarter of what it pushed, up to
// sixteen times the first bounds, so a reader a moment behind finds it all.
TEST(EventLog, GrowsWithTheReplyUpToItsCap) {
  BoundedEventLog log(nullptr);
  // Half a mebibyte, so push_mib pushes two of these for each mebibyte asked for.
  const std::string chunk(512 * 1024, 'x');
  const auto push_mib = [&](int mebibytes) {
    for (int i = 0; i < mebibytes * 2; ++i) ASSERT_TRUE(log.push(Event::Delta{"item", chunk}).has_value());
  };
  push_mib(2);
  EXPECT_EQ(log.byte_room(), kRunLogMaxBytes) << "a short reply keeps the first bounds";
  EXPECT_EQ(log.entry_room(), kRunLogMaxEntries);
  // 40 MiB have now been pushed in all, and a quarter is 10 MiB. The bounds of 9 and 11 leave
  // space for the JSON around each text.
  push_mib(38);
  EXPECT_GT(log.byte_room(), 9 * kRunLogMaxBytes);
  EXPECT_LT(log.byte_room(), 11 * kRunLogMaxBytes);
  // Dropping stops as soon as the new event fits, so a full log lies less than one event below its
  // room; the 1,024 bytes allow for the JSON around the text.
  EXPECT_GT(log.retained_bytes(), log.byte_room() - chunk.size() - 1'024);
  EXPECT_LE(log.retained_bytes(), log.byte_room());
  // A quarter of the 100 MiB pushed by now would be 25 MiB, so the cap of 16 applies.
  push_mib(60);
  EXPECT_EQ(log.byte_room(), kRunLogGrowth * kRunLogMaxBytes);
  EXPECT_EQ(log.entry_room(), kRunLogGrowth * kRunLogMaxEntries);
  EXPECT_LE(log.retained_bytes(), kRunLogGrowth * kRunLogMaxBytes);
}

TEST(EventLog, TellsWhichItemsChangedAfterASequenceUntilAnInvalidation) {
  BoundedEventLog log(nullptr);
  ChatItemView item;
  item.id = "item-a";
  ASSERT_TRUE(log.push(Event::Upsert{item}).has_value());                               // 1
  ASSERT_TRUE(log.push(Event::Delta{"item-b", "b"}).has_value());                       // 2
  ASSERT_TRUE(log.push(Event::Delta{"item-a", "a"}).has_value());                       // 3
  ASSERT_TRUE(log.push(Event::Status{domain::ChatThreadStatus::Running}).has_value());  // 4
  const auto changed = [&](std::uint64_t after) { return log.items_changed_after(after); };
  using Changes = std::optional<std::vector<BoundedEventLog::ItemChange>>;
  // The one changed longest ago first, each with its last change.
  EXPECT_EQ(changed(0), (Changes{{{"item-b", 2}, {"item-a", 3}}}));
  EXPECT_EQ(changed(2), (Changes{{{"item-a", 3}}}));
  // The status event, number 4, touches no item. A reader at 4 gets an empty list, which means
  // nothing changed and differs from the null answer after an invalidation.
  EXPECT_EQ(changed(4), (Changes{std::vector<BoundedEventLog::ItemChange>{}}));

  ASSERT_TRUE(log.invalidate().has_value());  // skips 5
  EXPECT_EQ(changed(4), std::nullopt) << "from before the invalidation nothing is known";
  EXPECT_EQ(changed(5), (Changes{std::vector<BoundedEventLog::ItemChange>{}}));
  ASSERT_TRUE(log.push(Event::Delta{"item-c", "c"}).has_value());  // 6
  EXPECT_EQ(changed(5), (Changes{{{"item-c", 6}}}));
}

TEST(EventLog, InvalidationEmptiesTheLogSkipsANumberAndWakesFollowers) {
  auto signal = std::make_shared<RunUpdateSignal>();
  BoundedEventLog log(signal);
  ASSERT_TRUE(log.push(Event::Status{domain::ChatThreadStatus::Running}).has_value());
  // Read after the push, which wakes the signal as well, so that a difference later can come only
  // from the invalidation.
  const std::uint64_t seen = signal->version();
  ASSERT_TRUE(log.invalidate().has_value());
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.retained_bytes(), 0u);
  // The push took 1 and the invalidation skipped 2.
  EXPECT_EQ(log.next_sequence(), 3u);
  EXPECT_NE(signal->version(), seen);
}

}  // namespace
}  // namespace vz::chat
