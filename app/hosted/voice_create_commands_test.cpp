// The voice-create commands as the window calls them, through the
// program's dispatcher over the services it builds (the person's own
// session, no hosted service): the checks in their order and the answers
// that need no microphone.

#include <filesystem>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/test_services.hpp"
#include "libs/core/uuid.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;

class VoiceCreateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    auto database = persistence::PersistenceService::open(fs::canonical(dir_ / "data") / "velmora-zenth.sqlite3",
                                                          state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_) << "the program starts";
  }
  shell::CommandReply call(std::string command, const core::Json& request, std::string label = "main") {
    return testing::call_command(dispatcher_, std::move(command), core::Json{{"request", request}}.dump(),
                                 std::move(label));
  }
  static shell::CommandReply failure(std::string_view code, std::string_view message) {
    return std::unexpected(core::Json{{"code", code}, {"message", message}});
  }
  static core::Json with_id(const std::string& id, std::uint16_t schema = 1) {
    return {{"supportedSchemaVersion", schema}, {"requestId", id}};
  }

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

TEST_F(VoiceCreateCommands, EachCommandRefusesInItsOrderThroughTheDispatcher) {
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const std::string id = core::Uuid::v4().to_string();
  const auto surface = failure("invalid_request", "This request is not allowed from this surface.");
  const auto newer = failure("unsupported_schema", "This state was written by a newer Velmora build.");
  const auto invalid = failure("invalid_request", "The voice-create request is invalid.");
  const auto stale = failure("stale_request", "Voice creation was cancelled.");
  core::Json start = with_id(id);
  start["desiredEngine"] = "codex";
  core::Json gemini = start;
  gemini["desiredEngine"] = "gemini";
  core::Json nil_start = start;
  nil_start["requestId"] = nil;
  core::Json newer_gemini = gemini;
  newer_gemini["supportedSchemaVersion"] = 2;

  for (const char* command : {"read_agent_voice_input_availability", "request_agent_voice_input_permission",
                              "start_agent_voice_create", "read_agent_voice_create", "stop_agent_voice_create",
                              "cancel_agent_voice_create"}) {
    EXPECT_EQ(call(command, with_id(nil, 2), "secondary"), surface) << command;
  }
  EXPECT_EQ(call("read_agent_voice_input_availability", {{"supportedSchemaVersion", 2}}), newer);
  EXPECT_EQ(call("start_agent_voice_create", newer_gemini), newer);
  EXPECT_EQ(call("start_agent_voice_create", nil_start), invalid);
  EXPECT_EQ(call("start_agent_voice_create", gemini), invalid);
  EXPECT_EQ(call("request_agent_voice_input_permission", with_id(nil)),
            failure("invalid_request", "Microphone permission requires a builder action."));
  for (const char* command : {"read_agent_voice_create", "stop_agent_voice_create", "cancel_agent_voice_create"}) {
    EXPECT_EQ(call(command, with_id(nil, 2)), newer) << command;
    EXPECT_EQ(call(command, with_id(nil)), invalid) << command;
    EXPECT_EQ(call(command, with_id(id)), stale) << command << ": no such request";
  }
  core::Json extra = with_id(id);
  extra["extra"] = true;
  EXPECT_FALSE(call("read_agent_voice_create", extra).has_value()) << "an unknown key is refused";
}

TEST_F(VoiceCreateCommands, AStartAnswersItsViewAndACancelLeavesItIdle) {
  const std::string id = core::Uuid::v4().to_string();
  core::Json start = with_id(id);
  start["desiredEngine"] = "open-code";
  const auto started = call("start_agent_voice_create", start);
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["requestId"], id);
  EXPECT_EQ((*started)["schemaVersion"], 1);
  EXPECT_EQ(call("cancel_agent_voice_create", with_id(id)), shell::CommandReply(core::Json(nullptr)));
  const auto read = call("read_agent_voice_create", with_id(id));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->dump(), R"({"schemaVersion":1,"requestId":")" + id +
                              R"(","phase":"idle","level":0.0,"transcript":"","error":null,"draft":null})");
  const auto availability = call("read_agent_voice_input_availability", {{"supportedSchemaVersion", 1}});
  ASSERT_TRUE(availability.has_value());
  EXPECT_EQ(availability->size(), 5u);
  EXPECT_EQ((*availability)["schemaVersion"], 1);
}

}  // namespace
}  // namespace vz::app
