/*
 * Pins the exact JSON of runtime events and the numbering and limits of the event log that holds
 * them. The first test compares whole strings, so a renamed key, a changed key order or a dropped
 * null fails it. The log tests push events and then read back size, retained bytes and next
 * sequence, because numbers keep rising even when events are dropped, refused or cleared. Each log
 * is built on a shared signal, whose version the last test uses to see that a change was
 * announced.
 */
#include "chat/runs/chat_runtime_event.hpp"

#include <gtest/gtest.h>

#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/run_update_signal.hpp"

namespace vz::chat {
namespace {

using Event = ChatRuntimeEventView;

TEST(RuntimeEvent, EachKindIsWrittenWithKindAndSequenceFirst) {
  domain::PendingToolApproval approval{.id = "req-1",
                                       .tool_name = "Bash",
                                       .title = "Run ls",
                                       .detail = std::nullopt,
                                       .risk = domain::RemoteApprovalRisk::Command,
                                       .impact = "Lists files"};
  // Fields left unset here still appear in the expected JSON, as null, false, 0 or an empty array.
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
  // Numbers start at 1, so these pushes take 1 to 2049 and the one past the cap pushes out number
  // 1.
  for (int i = 0; i < 2'049; ++i) ASSERT_TRUE(log.push(Event::ApprovalResolved{"r"}).has_value());
  EXPECT_EQ(log.size(), 2'048u);
  EXPECT_EQ(log.next_sequence(), 2'050u);
  EXPECT_EQ(log.events_after(0).front()->sequence, 2u);  // the first was dropped
  // The argument is exclusive: asking for events after the newest number, 2049, yields nothing.
  EXPECT_TRUE(log.events_after(2'049).empty());

  // An event that carries the bytes past 1 MiB drops old ones, never itself.
  ASSERT_TRUE(log.push(Event::Delta{"item", std::string(1'000'000, 'x')}).has_value());
  EXPECT_LE(log.retained_bytes(), kRunLogMaxBytes);
  EXPECT_GT(log.retained_bytes(), 1'000'000u);
  // The count cap alone would leave exactly 2048, so a smaller size shows that the byte limit
  // evicted more.
  EXPECT_LT(log.size(), 2'048u);
  // Alone past 1 MiB: refused, the log unchanged but for the used number.
  const std::size_t held = log.size();
  EXPECT_FALSE(log.push(Event::Delta{"item", std::string(kRunLogMaxBytes, 'x')}).has_value());
  EXPECT_EQ(log.size(), held);
  // The large delta took 2050 and the refused one used up 2051.
  EXPECT_EQ(log.next_sequence(), 2'052u);
}

TEST(EventLog, InvalidationEmptiesTheLogSkipsANumberAndWakesFollowers) {
  auto signal = std::make_shared<RunUpdateSignal>();
  BoundedEventLog log(signal);
  ASSERT_TRUE(log.push(Event::Status{domain::ChatThreadStatus::Running}).has_value());
  // Read after the push, so that only the invalidation can account for a later difference.
  const std::uint64_t seen = signal->version();
  ASSERT_TRUE(log.invalidate().has_value());
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.retained_bytes(), 0u);
  // The push took 1 and the invalidation skipped 2, which leaves a gap in the numbering.
  EXPECT_EQ(log.next_sequence(), 3u);
  EXPECT_NE(signal->version(), seen);
}

}  // namespace
}  // namespace vz::chat
