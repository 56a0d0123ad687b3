// The Create-with-AI commands as the window calls them, through the
// program's dispatcher over the services it builds: this build has no
// hosted sign-in, so drafting asks to sign in and nothing reaches a
// hosted service.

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

// Members are destroyed in reverse order, so the services and the dispatcher go before the state
// they were given, and the temporary directory goes last.
class AgentDraftingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    // canonical needs an existing path, which is why the data directory is created first.
    auto database =
        persistence::PersistenceService::open(fs::canonical(dir_ / "data") / "velmora-zenth.sqlite3",
                                              state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_) << "the program starts";
  }
  // The request is pasted in as raw text, so it must already be valid JSON.
  shell::CommandReply call(std::string command, std::string request, std::string label = "main") {
    return testing::call_command(dispatcher_, std::move(command), R"({"request":)" + request + "}", std::move(label));
  }
  static shell::CommandReply failure(std::string_view code, std::string_view message) {
    return std::unexpected(core::Json{{"code", code}, {"message", message}});
  }

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

// The draft is refused for want of a sign-in, so no request ever becomes active. That is why the
// four follow-up commands answer stale_request, although their ids are well formed.
TEST_F(AgentDraftingCommands, EachCommandAnswersTheWindowAndOnlyTheWindow) {
  const std::string id = core::Uuid::v4().to_string();
  const std::string draft = R"({"supportedSchemaVersion":1,"requestId":")" + id +
                            R"(","seed":"a scout for leads","desiredEngine":"codex"})";
  const std::string one = R"({"supportedSchemaVersion":1,"requestId":")" + id + R"("})";
  const std::string accept = R"({"supportedSchemaVersion":1,"requestId":")" + id + R"(","idempotencyKey":")" +
                             core::Uuid::v4().to_string() + R"(","confirmedByBuilder":true})";
  const auto stale = failure("stale_request", "That Create-with-AI request is no longer active.");
  EXPECT_EQ(call("draft_agent_with_ai", draft), failure("not_signed_in", "Sign in to continue."));
  EXPECT_EQ(call("cancel_agent_draft", one), stale);
  EXPECT_EQ(call("abandon_agent_draft", one), stale);
  EXPECT_EQ(call("retry_agent_draft_cleanup", R"({"supportedSchemaVersion":1})"), stale);
  EXPECT_EQ(call("accept_agent_draft", accept), stale);
  // The same draft text gave not_signed_in from the main window; getting invalid_request here
  // shows that the window label is checked before the sign-in.
  EXPECT_EQ(call("draft_agent_with_ai", draft, "secondary"),
            failure("invalid_request", "This request is not allowed from this surface."));
  // Version 2 is reported as unsupported even though nobody is signed in, so the schema check also
  // comes before the sign-in check. A reordering of these checks would show up here.
  EXPECT_EQ(call("draft_agent_with_ai", R"({"supportedSchemaVersion":2,"requestId":")" + id +
                                            R"(","seed":"a","desiredEngine":"codex"})"),
            failure("unsupported_schema", "This state was written by a newer Velmora build."));
}

}  // namespace
}  // namespace vz::app
