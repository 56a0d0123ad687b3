#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/commands/run_control_commands.hpp"
#include "domain/chat/runs/chat_live_run.hpp"
#include "libs/core/json/json.hpp"

namespace vz::chat_commands {
namespace {

// The live runs go to the window as text written member by member; it must
// be the text the runs' description writes, byte for byte.
TEST(LiveChatRunsReply, IsWhatTheDescriptionWrites) {
  domain::LiveChatRun agent_run{.thread_id = *core::Uuid::parse("0b7c2e9a-4d1f-4a6e-8f3b-5c2d1e0a9b84"),
                                .profile_id = core::Uuid::parse("3e5d9c1b-7a2f-4c8e-9b6d-1f0a2e4c6d88"),
                                .workspace_id = core::Uuid::parse("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01"),
                                .provider = domain::AgentEngine::Codex,
                                .title = "Fix the \"lint\" errors\t\\ \xc3\xa9 \xf0\x9f\x98\x80",
                                .needs_you = true,
                                .started_at_unix_ms = 1'700'000'123'456,
                                .line = "You: please fix \x01 the lint errors"};
  domain::LiveChatRun general_run{.thread_id = *core::Uuid::parse("00000000-0000-4000-8000-000000000001"),
                                  .profile_id = std::nullopt,
                                  .workspace_id = std::nullopt,
                                  .provider = domain::AgentEngine::ClaudeCode,
                                  .title = "New chat",
                                  .needs_you = false,
                                  .started_at_unix_ms = -5,
                                  .line = std::nullopt};
  domain::LiveChatRun stray_byte = general_run;
  stray_byte.title = "half \xe2\x82 a character";
  const std::vector<std::vector<domain::LiveChatRun>> lists = {{}, {agent_run}, {general_run, agent_run, stray_byte}};
  for (const auto& runs : lists) {
    core::Json described = core::Json::array();
    for (const domain::LiveChatRun& run : runs) described.push_back(domain::to_json(run));
    EXPECT_EQ(live_chat_runs_json(runs), core::write_json(described));
  }
}

}  // namespace
}  // namespace vz::chat_commands
