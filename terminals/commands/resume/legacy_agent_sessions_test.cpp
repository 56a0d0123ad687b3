// The resume list's merge of this application's continuity records with the
// panes carried over from the older Mac application.

#include "terminals/commands/resume/legacy_agent_sessions.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace vz::terminals::legacy_agent_sessions_test {
namespace {

using domain::AgentEngine;

// Spreads `n` over the last two bytes, high byte first, so ids stay distinct past 255: pane(256)
// ends in 1, 0 and does not repeat pane(0).
core::Uuid pane(int n) {
  core::Uuid::ByteArray bytes{};
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n & 0xFF);
  return core::Uuid(bytes);
}

// Records are built as Codex and carried panes as Claude Code, so the engine of a listed entry
// tells which of the two lists it came from.
persistence::AgentPaneContinuity record(bool saved, std::int64_t at, std::optional<std::string> title = {}) {
  persistence::AgentPaneContinuity stored;
  stored.engine = AgentEngine::Codex;
  stored.saved = saved;
  stored.updated_at_unix_ms = at;
  stored.title = std::move(title);
  return stored;
}

persistence::LegacyAgentPane carried(std::int64_t at, std::optional<std::string> title = {}) {
  persistence::LegacyAgentPane stored;
  stored.engine = AgentEngine::ClaudeCode;
  stored.updated_at_unix_ms = at;
  stored.title = std::move(title);
  return stored;
}

// Pane 1 shows its own record at time 10 although its carried twin is newer at 90. Pane 3's record
// is not kept and still hides the carried pane at 80. Panes 4 and 5 tie at 20 and are passed in as
// 5, 4, so their order in the result comes from the id.
TEST(MergedSessionsView, ARecordWinsOverTheCarriedPaneAndOnlyKeptRecordsShow) {
  const ContinuityRecords continuity = {
      {pane(1), record(true, 10, "Own")}, {pane(2), record(false, 30)}, {pane(3), record(false, 40)}};
  const CarriedPanes panes = {{pane(1), carried(90, "Carried twin")},
                              {pane(3), carried(80)},
                              {pane(5), carried(20, "Carried")},
                              {pane(4), carried(20)}};
  const LegacyAgentSessionsView view = merged_sessions_view(continuity, panes);
  EXPECT_EQ(view.schema_version, 1);
  const std::vector<ResumeListEntry> expected = {{pane(4), AgentEngine::ClaudeCode, std::nullopt, 20},
                                                 {pane(5), AgentEngine::ClaudeCode, "Carried", 20},
                                                 {pane(1), AgentEngine::Codex, "Own", 10}};
  EXPECT_EQ(view.sessions, expected);
}

TEST(MergedSessionsView, KeepsTheTwoHundredNewest) {
  CarriedPanes panes;
  ContinuityRecords continuity;
  // `i` is both pane id and time, with even values carried and odd ones recorded. That gives 125
  // entries a list, so neither reaches the cap alone and only the merged 250 are cut, leaving
  // times 249 down to 50.
  for (int i = 0; i < 250; ++i) {
    if (i % 2 == 0) {
      panes.emplace_back(pane(i), carried(i));
    } else {
      continuity.emplace_back(pane(i), record(true, i));
    }
  }
  const LegacyAgentSessionsView view = merged_sessions_view(continuity, panes);
  ASSERT_EQ(view.sessions.size(), kMaxResumeListEntries);
  EXPECT_EQ(view.sessions.front().updated_at_unix_ms, 249);
  EXPECT_EQ(view.sessions.back().updated_at_unix_ms, 50);
  EXPECT_TRUE(std::is_sorted(view.sessions.begin(), view.sessions.end(),
                             [](const auto& a, const auto& b) { return a.updated_at_unix_ms > b.updated_at_unix_ms; }));
}

}  // namespace
}  // namespace vz::terminals::legacy_agent_sessions_test
