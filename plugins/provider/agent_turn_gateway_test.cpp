// An Agent's chat turns through the real launch path with a real gateway
// session: the fake Claude Code reads its configuration from the private
// pipe and, with the official MCP client, lists its tools and writes its
// memory through the gateway, over a real database and a real Agent home.

#include "chat/runs/launch/agent_turn_start.hpp"
#include "chat/runs/launch/task_turn_start.hpp"
#include "chat/service/chat_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "plugins/provider/provider_test_support.hpp"

namespace vz::plugins {
namespace {

namespace fs = std::filesystem;
using core::Json;

class AgentTurnGatewayTest : public testing::GatewayChatFixture {
 protected:
  void make_chat() { GatewayChatFixture::make_chat("", replay_line("claude_stream/whole_messages.jsonl")); }
  // One turn of the Agent in `thread` (a new chat when none); its thread.
  core::Uuid turn(std::optional<core::Uuid> thread, const Json& steps) {
    write_steps(steps);
    chat::ChatThreadView view;
    if (thread) {
      auto loaded = vz::testing::run_to_completion(io_, chat_->load_agent_thread(testing::kGatewayAgent, *thread));
      EXPECT_TRUE(loaded.has_value());
      view = *loaded;
    } else {
      auto made = vz::testing::run_to_completion(io_, chat_->create_agent_chat(testing::kGatewayAgent));
      EXPECT_TRUE(made.has_value());
      view = *made;
    }
    auto started = vz::testing::run_to_completion(
        io_, chat::start_agent_turn_with_attachments(chat_, testing::kGatewayAgent, view.id, view.revision, "Note it.",
                                                     std::nullopt, std::nullopt));
    EXPECT_TRUE(started.has_value());
    if (!started) return view.id;
    EXPECT_TRUE(vz::testing::pump_until(io_, [&] { return finished(view.id, started->run_id); }));
    return view.id;
  }
  bool finished(core::Uuid thread, core::Uuid run) {
    auto found = vz::testing::run_to_completion(io_, chat_->run_for_pair(thread, run));
    if (!found) return true;
    return vz::testing::run_to_completion(io_, [&]() -> boost::asio::awaitable<bool> {
      auto state = co_await (*found)->state.lock();
      co_return state->finished;
    }());
  }
  static Json add(std::string text) { return Json{{"name", "memory_add"}, {"arguments", Json{{"text", text}}}}; }
};

TEST_F(AgentTurnGatewayTest, AnAgentsTurnsWriteItsMemoryThroughTheGatewayOncePerCall) {
  make_chat();
  const core::Uuid thread = turn(std::nullopt, Json::array({add("Fridays are for notes.")}));
  std::vector<Json> lines = report_lines();
  ASSERT_EQ(lines.size(), 3u) << Json(lines).dump();
  EXPECT_TRUE(lines[0]["info"]["fifo"].get<bool>());
  EXPECT_EQ(lines[1]["names"].size(), 11u) << lines[1];
  EXPECT_EQ(Json::parse(testing::result_text(lines[2])),
            (Json{{"ok", true}, {"schemaVersion", 1}, {"target", "memory"}, {"tool", "memory_add"}}))
      << lines[2];
  EXPECT_EQ(memory_file(), "Fridays are for notes.");

  // The next turn's program numbers its requests afresh: its call has the
  // same JSON-RPC id as the first turn's, and still writes.
  (void)turn(thread, Json::array({add("Mondays are for mail.")}));
  lines = report_lines();
  ASSERT_EQ(lines.size(), 6u) << Json(lines).dump();
  EXPECT_FALSE(lines[5]["result"].value("isError", false)) << lines[5];
  const std::string memory = memory_file();
  EXPECT_NE(memory.find("Fridays are for notes."), std::string::npos) << memory;
  EXPECT_NE(memory.find("Mondays are for mail."), std::string::npos) << memory;
  // Each session ended with its program.
  EXPECT_TRUE(
      vz::testing::pump_until(io_, [&] { return plugins_->session_permits()->available() == kGatewaySessionPermits; }));
}

TEST_F(AgentTurnGatewayTest, ATaskTurnsAgentListsItsToolsThroughTheGateway) {
  make_chat();
  fs::create_directories(dir_ / "work");
  auto enrolled = vz::testing::run_to_completion(
      io_, persistence::add_workspace(*persistence_, fs::canonical(dir_ / "work"), dir_.path()));
  ASSERT_TRUE(enrolled.has_value());
  const core::Uuid thread = core::Uuid::v4();
  const core::Uuid run = core::Uuid::v4();
  write_steps(Json::array());
  ASSERT_TRUE(vz::testing::run_to_completion(
      io_, chat::prepare_task_thread(*chat_, thread, testing::kGatewayAgent, enrolled->summary.id, "Task", false)));
  auto started = vz::testing::run_to_completion(
      io_, chat::start_task_turn(chat_, thread, testing::kGatewayAgent, run, "Do the task."));
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return finished(thread, run); }));
  const std::vector<Json> lines = report_lines();
  ASSERT_EQ(lines.size(), 2u) << Json(lines).dump();
  EXPECT_TRUE(lines[0]["info"]["fifo"].get<bool>());
  const Json& names = lines[1]["names"];
  EXPECT_NE(std::ranges::find(names, Json("memory_add")), names.end()) << names;
  EXPECT_NE(std::ranges::find(names, Json("schedule")), names.end()) << names;
}

}  // namespace
}  // namespace vz::plugins
