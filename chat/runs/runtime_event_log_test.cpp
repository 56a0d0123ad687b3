/*
 * Checks how the bounded event log numbers, returns and refuses events, and which engines get a
 * provider event parser. The log tests push events and then read by sequence number, where
 * read_after(n) gives what follows n or asks the reader to resync.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chat/runs/provider_event_parser.hpp"
#include "chat/service/chat_runtime_event.hpp"
#include "chat/service/run_update_signal.hpp"

namespace vz::chat {
namespace {

using Event = ChatRuntimeEventView;

TEST(RuntimeEventLog, AnEventNoReplyCanCarrySendsReadersToResync) {
  auto signal = std::make_shared<RunUpdateSignal>();
  BoundedEventLog log(signal);
  ASSERT_TRUE(log.push(Event::Status{domain::ChatThreadStatus::Running}));
  // Fits the log's 1 MiB but not a reply's 983,040 bytes.
  ASSERT_TRUE(log.push(Event::Delta{"item-x", std::string(1'000'000, 'a')}));
  ASSERT_TRUE(log.push(Event::Status{domain::ChatThreadStatus::Idle}));

  // The pushes took numbers 1, 2 and 3. Reading after 0 stops short of the large delta at 2 and
  // returns event 1 alone; reading after 1 meets that delta first, so nothing can be returned and
  // a resync is the only way on.
  const auto first = log.read_after(0);
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_FALSE(first.needs_resync) << "what fits is delivered first";
  const auto stuck = log.read_after(1);
  EXPECT_TRUE(stuck.events.empty());
  EXPECT_TRUE(stuck.needs_resync) << "reading on from 1 would never move";
  const auto past = log.read_after(2);
  ASSERT_EQ(past.events.size(), 1u);
  EXPECT_FALSE(past.needs_resync);
  EXPECT_FALSE(log.read_after(3).needs_resync) << "up to date";
}

TEST(RuntimeEventLog, EventsPastOneMebibyteAreRefused) {
  BoundedEventLog log(nullptr);
  ASSERT_TRUE(log.push(Event::Status{domain::ChatThreadStatus::Running}));
  EXPECT_FALSE(log.push(Event::Delta{"item-x", std::string(kRunLogMaxBytes, 'a')}).has_value());
  EXPECT_EQ(log.size(), 1u);
  // The status took 1 and the refused delta took 2, so the next is 3 while the log holds one
  // event.
  EXPECT_EQ(log.next_sequence(), 3u) << "a refused push still used its number";
}

TEST(ProviderEventParsers, OnlyCommandLineEnginesHaveOne) {
  const core::Uuid run = core::Uuid::v4();
  for (auto engine : {domain::AgentEngine::OpenCode, domain::AgentEngine::Cursor, domain::AgentEngine::Grok,
                      domain::AgentEngine::Gemini}) {
    EXPECT_FALSE(ProviderEventParser::create(engine, run).has_value());
  }
  for (auto engine : {domain::AgentEngine::ClaudeCode, domain::AgentEngine::Codex}) {
    auto parser = ProviderEventParser::create(engine, run);
    ASSERT_TRUE(parser.has_value());
    // No output was fed to the parser, yet finishing it must still end the events with Completed.
    const auto events = parser->finish(std::int64_t{1} << 40, "");
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().is<domain::ChatEngineEvent::Completed>());
  }
}

}  // namespace
}  // namespace vz::chat
