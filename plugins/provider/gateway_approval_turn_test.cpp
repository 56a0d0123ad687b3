// An Agent's chat turn whose plugin call waits for the user's approval,
// through the real launch path, a real gateway session and the native
// approval dialog (scripted): the fake Claude Code announces a call of
// Blender's execute_blender_code through the gateway's call tool, then makes
// it with the official MCP client; the chat shows the call by its name, says
// it waits while the dialog is up, and shows how it ended once answered.

#include <boost/asio/ip/tcp.hpp>

#include "chat/runs/launch/agent_turn_start.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "plugins/provider/provider_test_support.hpp"
#include "tests/support/scripted_dialogs.hpp"

namespace vz::plugins {
namespace {

namespace asio = boost::asio;
using core::Json;

constexpr std::string_view kCall = "Blender · execute_blender_code";

// A loopback port nothing listens on: Blender's add-on is not running.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

class GatewayApprovalTurnTest : public testing::GatewayChatFixture {
 protected:
  void SetUp() override {
    GatewayChatFixture::SetUp();
    connect_blender();
    dialogs_ = &scripted_;
    make_chat("--print '" + vz::testing::fixture_path("fake_engines/claude_gateway_call_asked.jsonl").string() + "'",
              replay_line("fake_engines/claude_gateway_call_answered.jsonl"), plugin_upstream(closed_port()));
  }
  void TearDown() override {
    while (scripted_.press("Deny")) {
    }
    GatewayChatFixture::TearDown();
  }

  // The call's item as the window sees it now, and the texts its updates
  // gave it so far.
  struct Shown {
    std::optional<chat::ChatItemView> item;
    std::vector<std::string> updates;
    bool finished = false;
  };
  Shown shown() {
    Shown seen;
    vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
      auto state = co_await run_->state.lock();
      auto view = state->view();
      EXPECT_TRUE(view);
      for (const chat::ChatItemView& item : view->items) {
        if (item.title == kCall) seen.item = item;
      }
      for (const auto& event : state->updates.events_after(0)) {
        const auto* upsert = std::get_if<chat::ChatRuntimeEventView::Upsert>(&event->body);
        if (upsert && upsert->item.title == kCall &&
            (seen.updates.empty() || seen.updates.back() != upsert->item.text)) {
          seen.updates.push_back(upsert->item.text);
        }
      }
      seen.finished = state->finished;
    }());
    return seen;
  }

  vz::testing::ScriptedDialogs scripted_;
  std::shared_ptr<chat::ActiveChatRun> run_;
};

TEST_F(GatewayApprovalTurnTest, TheCallSaysItWaitsWhileItsApprovalDialogIsOpen) {
  write_steps(Json::array({Json{
      {"name", "plugin_call_tool"},
      {"arguments", Json{{"tool", "blender__execute_blender_code"}, {"arguments", Json{{"code", "print(1)"}}}}}}}));
  auto made = vz::testing::run_to_completion(io_, chat_->create_agent_chat(testing::kGatewayAgent));
  ASSERT_TRUE(made);
  auto started = vz::testing::run_to_completion(
      io_, chat::start_agent_turn_with_attachments(chat_, testing::kGatewayAgent, made->id, made->revision,
                                                   "Run it in Blender.", std::nullopt, std::nullopt));
  ASSERT_TRUE(started);
  auto found = vz::testing::run_to_completion(io_, chat_->run_for_pair(made->id, started->run_id));
  ASSERT_TRUE(found && *found);
  run_ = *found;

  // The dialog is up: the call, by its name, waits for the user.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return scripted_.open() == 1 && shown().item; }));
  EXPECT_TRUE(scripted_.last().text.starts_with("Allow this one Blender action?\n")) << scripted_.last().text;
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return shown().item->waiting_for_approval; }));
  EXPECT_EQ(shown().item->text, "Operation: Blender · execute_blender_code\nStatus: Waiting for your approval");

  // Answered: the call runs on (Blender's add-on does not answer) and the
  // turn ends with the call failed, no longer waiting.
  ASSERT_TRUE(scripted_.press("Allow once"));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return shown().finished; }));
  const Shown end = shown();
  ASSERT_TRUE(end.item);
  EXPECT_FALSE(end.item->waiting_for_approval);
  EXPECT_EQ(end.item->text, "Operation: Blender · execute_blender_code\nStatus: Failed");
  EXPECT_EQ(end.updates, (std::vector<std::string>{
                             "Operation: Blender · execute_blender_code\nStatus: In progress",
                             "Operation: Blender · execute_blender_code\nStatus: Waiting for your approval",
                             "Operation: Blender · execute_blender_code\nStatus: In progress",
                             "Operation: Blender · execute_blender_code\nStatus: Failed",
                         }));
  const std::vector<Json> lines = report_lines();
  ASSERT_EQ(lines.size(), 3u) << Json(lines).dump();
  // The program's call was let through and failed at Blender.
  EXPECT_EQ(lines[2].value("step", ""), "plugin_call_tool") << lines[2];
  EXPECT_FALSE(lines[2].contains("result") && !lines[2]["result"].value("isError", false)) << lines[2];
  EXPECT_EQ(lines[2].value("message", "").find("blocked"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace vz::plugins
