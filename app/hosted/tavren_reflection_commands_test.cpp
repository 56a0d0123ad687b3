// The call review commands through the program's dispatcher: the caller
// check, the request reading, the one failure string, and a sign-out's
// request interruption ending a review that the hosted service holds.

#include "app/hosted/hosted_commands_test_fixture.hpp"
#include "hosted/voice_requests.hpp"
#include "voice/persona/persona_module.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

const core::Json kFailed = "Tavren could not review that call. Nothing else was changed.";
const std::string kCall = "0b3c2a6e-4f1d-4c3e-9a51-2f6b1c7d8e90";

class ReflectionDispatch : public HostedCommandsTest {
 protected:
  core::Json start_request() const {
    return request(core::Json{
        {"callId", kCall},
        {"turns", core::Json::array({{{"speaker", "builder"}, {"text", "I ship the desktop build every Friday"}}})}});
  }
};

TEST_F(ReflectionDispatch, OnlyTheMainWindowIsServedAndFailuresAreTheOneString) {
  EXPECT_EQ(call("tavren_reflection_get", core::Json::object(), "settings"), std::unexpected(kFailed));
  EXPECT_EQ(call("tavren_reflection_start", start_request(), "settings"), std::unexpected(kFailed));
  const auto view = call("tavren_reflection_get", core::Json::object());
  ASSERT_TRUE(view.has_value()) << view.error().dump();
  EXPECT_EQ(*view, (core::Json{{"enabled", false},
                               {"pendingId", nullptr},
                               {"items", core::Json::array()},
                               {"applied", 0},
                               {"problem", nullptr}}));
  EXPECT_EQ(call("tavren_reflection_configure", request(core::Json{{"enabled", true}, {"extra", 1}})),
            std::unexpected(error("invalid_request", "The request could not be read.")));
  const auto configured = call("tavren_reflection_configure", request(core::Json::array({true})));
  ASSERT_TRUE(configured.has_value()) << configured.error().dump();
  EXPECT_EQ((*configured)["enabled"], true);
  EXPECT_EQ(call("tavren_reflection_decide", request(core::Json{{"pendingId", kCall}, {"keep", core::Json::array()}})),
            std::unexpected(kFailed));
  EXPECT_EQ(call("tavren_reflection_cancel", core::Json::object()), core::Json(nullptr));
  EXPECT_TRUE(hosted_.requests().empty());
}

TEST_F(ReflectionDispatch, ASignOutsRequestInterruptionEndsARunningReview) {
  auto memory = services_->persona->memory;
  auto persona = memory->persona().persona;
  persona.memory_enabled = true;
  ASSERT_TRUE(memory->update_persona(persona).has_value());
  ASSERT_TRUE(call("tavren_reflection_configure", request(core::Json{{"enabled", true}})).has_value());
  hosted_.answer("POST", "/voice/chat", {.hang = true});
  auto waiting = send("tavren_reflection_start", start_request());
  ASSERT_TRUE(hosted_.wait_for_requests(1, std::chrono::seconds(10)));
  run(services_->persona->account_stage(platform::AccountStage::InterruptRequests));
  run(services_->hosted->account_stage(platform::AccountStage::InterruptRequests));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::unexpected(kFailed));
  const auto view = call("tavren_reflection_get", core::Json::object());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)["pendingId"], nullptr);
  EXPECT_EQ((*view)["problem"], nullptr) << "the cancellation moved the generation first";
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
