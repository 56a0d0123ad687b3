// The persona's commands through the program's dispatcher: the live voice
// session, work resolution and the persona prompt against the fake hosted
// service over loopback TLS, with the real sign-in service as token source
// and a real workspace of the main database for the prompt's root.

#include <thread>

#include "app/hosted/hosted_commands_test_fixture.hpp"
#include "hosted/voice_requests.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

const std::string kTicket = "Zz09_-" + std::string(37, 'q');
const std::string kPrivateKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
    "-----END OPENSSH PRIVATE KEY-----";

class VoiceCommands : public HostedCommandsTest {
 protected:
  core::Json talk_sign_in() const { return error("auth_required", "Sign in to talk to Tavren."); }
  core::Json unreadable() const { return error("invalid_request", "The request could not be read."); }
  std::size_t sent(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : hosted_.requests()) count += request.target == path;
    return count;
  }
};

TEST_F(VoiceCommands, ALiveSessionAnswersTicketModelAndSocket) {
  hosted_.answer("POST", "/voice/live/session",
                 {.body = R"({"model":"gpt-live-1","value":")" + kTicket + R"(","other":null})"});
  const auto answered = call("voice_live_session", request(core::Json::object()));
  ASSERT_TRUE(answered.has_value()) << answered.error().dump();
  EXPECT_EQ(core::write_json(*answered), R"({"value":")" + kTicket +
                                             R"(","model":"gpt-live-1","websocketUrl":"wss://)" +
                                             "127.0.0.1:" + std::to_string(hosted_.port()) + R"(/voice/live/ws"})");
  EXPECT_EQ(call("voice_live_session", request(core::Json{{"extra", 1}})), std::unexpected(unreadable()));
  EXPECT_EQ(call("voice_live_session", request(core::Json::object()), "settings"),
            std::unexpected(error("invalid_request", "This request is not allowed from this surface.")));
  EXPECT_EQ(sent("/voice/live/session"), 1u) << "neither refusal sent anything";

  const struct {
    Answer answer;
    core::Json error;
  } cases[] = {
      {{.status = 402}, error("insufficient_credits", "Add credits to talk to Tavren.")},
      {{.status = 429}, error("voice_rate_limited", "Too many voice sessions. Try again in a minute.")},
      {{.status = 400, .body = R"({"code":"VAL_VALIDATION_ERROR"})"},
       error("voice_not_configured", "Voice is not available right now.")},
      {{.status = 502}, error("voice_unavailable", "Velmora could not be reached. Try again.")},
      {{.body = R"({"value":"short","model":"gpt-live-1"})"},
       error("voice_response_invalid", "Velmora returned an invalid voice response.")},
      {{.status = 401}, talk_sign_in()},
  };
  for (const auto& c : cases) {
    hosted_.answer("POST", "/voice/live/session", c.answer);
    EXPECT_EQ(call("voice_live_session", request(core::Json::object())), std::unexpected(c.error)) << c.error.dump();
  }
  EXPECT_EQ(sent("/voice/live/session"), 8u) << "the second 401 ended the refresh-and-retry";
  EXPECT_EQ(fake_api_->refresh_calls(), 1);
}

core::Json work_request(std::size_t candidates = 4) {
  core::Json list = core::Json::array();
  const char* ids[] = {"a", "b", "c", "d"};
  for (std::size_t i = 0; i < candidates; ++i) {
    const std::string id = i < 4 ? ids[i] : "id-" + std::to_string(i);
    list.push_back({{"id", id}, {"description", "work " + id}});
  }
  return core::Json{{"schema_version", 1},      {"operation_id", "op-1"}, {"snapshot_id", "snap-1"},
                    {"query", "the login bug"}, {"candidates", list},     {"truncated", true}};
}

TEST_F(VoiceCommands, WorkResolutionAnswersOnlyADecisionAboutTheRequestSent) {
  hosted_.answer("POST", "/voice/tavren/resolve-work",
                 {.body = R"({"schema_version":1,"operation_id":"op-1","snapshot_id":"snap-1","status":"ambiguous",)"
                          R"("alternatives":["b","a","b","x",7,"c","d"]})"});
  const auto answered = call("voice_resolve_work", request(work_request()));
  ASSERT_TRUE(answered.has_value()) << answered.error().dump();
  EXPECT_EQ(core::write_json(*answered),
            R"({"schema_version":1,"operation_id":"op-1","snapshot_id":"snap-1","status":"ambiguous",)"
            R"("candidate_id":null,"confidence":null,"model":null,"alternatives":["b","a","c"]})");

  const core::Json invalid = error("invalid_request", "The work resolution request is invalid.");
  core::Json unknown_key = work_request();
  unknown_key["candidates"][0]["rank"] = 1;
  core::Json no_truncated = work_request();
  no_truncated.erase("truncated");
  EXPECT_EQ(call("voice_resolve_work", request(work_request(33))), std::unexpected(invalid));
  EXPECT_EQ(call("voice_resolve_work", request(unknown_key)), std::unexpected(unreadable()));
  EXPECT_EQ(call("voice_resolve_work", request(no_truncated)), std::unexpected(unreadable()));
  EXPECT_EQ(sent("/voice/tavren/resolve-work"), 1u);

  hosted_.answer("POST", "/voice/tavren/resolve-work",
                 {.body = R"({"schema_version":1,"operation_id":"op-2","snapshot_id":"snap-1","status":"none"})"});
  EXPECT_EQ(call("voice_resolve_work", request(work_request())),
            std::unexpected(error("work_resolution_invalid", "Velmora returned an invalid work decision.")));
  hosted_.answer("POST", "/voice/tavren/resolve-work", {.status = 401});
  EXPECT_EQ(call("voice_resolve_work", request(work_request())),
            std::unexpected(error("work_resolution_unavailable", "Work lookup is unavailable right now.")));
  EXPECT_EQ(sent("/voice/tavren/resolve-work"), 4u) << "401 twice: two requests, one refresh";
}

TEST_F(VoiceCommands, WorkResolutionGivesUpAtItsDeadlineEvenAcrossTheRetry) {
  // Each answer takes 1.5 s: the retry after the refusal would end at 3 s.
  hosted_.on("POST", "/voice/tavren/resolve-work", [](const HostedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
    return Answer{.status = 401};
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("voice_resolve_work", request(work_request())),
            std::unexpected(error("work_resolution_unavailable", "Work lookup is unavailable right now.")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2'950))
      << "answered at the 2.5-second deadline, not after the second answer";
}

class TavrenPromptCommand : public VoiceCommands {
 protected:
  core::Json prompt_request(core::Json changes = core::Json::object()) const {
    core::Json body{{"context",
                     {{"schema_version", 1},
                      {"context_version", "v"},
                      {"workspace_id", workspace_.to_string()},
                      {"target_id", "t"},
                      {"operation_id", "op"},
                      {"mode", "agent"},
                      {"evidence", core::Json::array()},
                      {"truncated", false}}},
                    {"request", "Fix the login test"},
                    {"agent", "claude"},
                    {"workspace", {{"name", "   "}, {"path", "/somewhere/else"}, {"branch", nullptr}}},
                    {"pane",
                     {{"title", "deploy sk-" + std::string(24, 'z')},
                      {"cwd", nullptr},
                      {"recent_output", "$ cat key\n" + kPrivateKey}}},
                    {"panes", core::Json::array({{{"ref", 4}, {"agent", ""}, {"title", ""}, {"activity", ""}}})}};
    for (auto& [key, value] : changes.items()) body[key] = value;
    return core::Json{{"workspaceId", workspace_.to_string()}, {"request", body}};
  }
  const core::Json invalid_ = error("invalid_request", "The Tavren prompt request is invalid.");
};

TEST_F(TavrenPromptCommand, TheRegistrysWorkspaceGoesWithCredentialsReplaced) {
  hosted_.answer("POST", "/voice/tavren/prompt", {.body = R"({"prompt":"Run the login test first.","notes":" "})"});
  const auto answered = call("voice_tavren_prompt", prompt_request());
  ASSERT_TRUE(answered.has_value()) << answered.error().dump();
  EXPECT_EQ(*answered, (core::Json{{"prompt", "Run the login test first."}, {"notes", nullptr}}));
  const auto requests = hosted_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const core::Json body = *core::parse_json(requests[0].body);
  const std::string root = std::filesystem::canonical(project_).string();
  EXPECT_EQ(body["workspace"], (core::Json{{"name", "project"}, {"path", root}}));
  EXPECT_FALSE(body.contains("context"));
  EXPECT_EQ(body["pane"], (core::Json{{"title", "deploy [credential omitted]"},
                                      {"recent_output", "$ cat key\n[credential omitted]"}}));
  EXPECT_EQ(body["panes"], core::Json::array({{{"ref", 4}, {"agent", ""}, {"title", ""}, {"activity", ""}}}));
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer access-1");
}

TEST_F(TavrenPromptCommand, RequestsThatBreakARuleAreRefusedBeforeAnythingIsSent) {
  core::Json unknown_workspace = prompt_request();
  unknown_workspace["workspaceId"] = core::Uuid::v4().to_string();
  core::Json extra_member = prompt_request();
  extra_member["request"]["pane"]["pid"] = 1;
  core::Json many = prompt_request();
  for (int i = 2; i <= 13; ++i) {
    many["request"]["panes"].push_back({{"ref", i}, {"agent", ""}, {"title", ""}, {"activity", ""}});
  }
  core::Json not_a_uuid = prompt_request();
  not_a_uuid["workspaceId"] = "project";
  const struct {
    std::string name;
    core::Json arguments;
    core::Json error;
  } cases[] = {
      {"4,001 bytes of request", prompt_request({{"request", std::string(4'001, 'r')}}), invalid_},
      {"a request of spaces", prompt_request({{"request", "    "}}), invalid_},
      {"13 summaries", many, invalid_},
      {"a summary of ref 0",
       prompt_request({{"panes", core::Json::array({{{"ref", 0}, {"agent", ""}, {"title", ""}, {"activity", ""}}})}}),
       invalid_},
      {"a 33-byte activity",
       prompt_request(
           {{"panes",
             core::Json::array({{{"ref", 1}, {"agent", ""}, {"title", ""}, {"activity", std::string(33, 'a')}}})}}),
       invalid_},
      {"an output over its bound once redacted",
       prompt_request({{"pane", {{"recent_output", std::string(6'001, 'o')}}}}), invalid_},
      {"an unknown workspace", unknown_workspace, error("invalid_request", "The workspace does not exist.")},
      {"an unknown member", extra_member, unreadable()},
      {"a workspace id that is no UUID", not_a_uuid,
       error("invalid_request", "The workspace identifier could not be read.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("voice_tavren_prompt", c.arguments), std::unexpected(c.error)) << c.name;
  }
  EXPECT_EQ(call("voice_tavren_prompt", prompt_request(), "settings"),
            std::unexpected(error("invalid_request", "This request is not allowed from this surface.")));
  EXPECT_TRUE(hosted_.requests().empty());
}

TEST_F(TavrenPromptCommand, SignOutInterruptsAPromptThatTheServiceHoldsAndRefusalsMapToTheirAnswers) {
  hosted_.answer("POST", "/voice/tavren/prompt", {.hang = true});
  auto waiting = send("voice_tavren_prompt", prompt_request());
  ASSERT_TRUE(hosted_.wait_for_requests(1, std::chrono::seconds(10)));
  run(services_->hosted->account_stage(platform::AccountStage::InterruptRequests));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the effect no longer holds";
  EXPECT_EQ(waiting.get(), std::unexpected(talk_sign_in()));

  hosted_.answer("POST", "/voice/tavren/prompt", {.status = 401});
  EXPECT_EQ(call("voice_tavren_prompt", prompt_request()), std::unexpected(talk_sign_in()));
  EXPECT_EQ(sent("/voice/tavren/prompt"), 3u);
  hosted_.answer("POST", "/voice/tavren/prompt", {.status = 503});
  EXPECT_EQ(call("voice_tavren_prompt", prompt_request()),
            std::unexpected(error("voice_not_configured", "Voice is not available right now.")));
}

TEST_F(VoiceCommands, WithoutAHostedServiceEachSaysSo) {
  services_->hosted->bearer->api.reset();
  const core::Json none = error(domain::kHostedServiceNotConfigured.code, domain::kHostedServiceNotConfigured.message);
  EXPECT_EQ(call("voice_live_session", request(core::Json::object())), std::unexpected(none));
  EXPECT_EQ(call("voice_resolve_work", request(work_request())), std::unexpected(none));
  EXPECT_EQ(
      call("voice_tavren_prompt",
           core::Json{{"workspaceId", workspace_.to_string()},
                      {"request", {{"request", "r"}, {"agent", "a"}, {"workspace", {{"name", "n"}, {"path", "p"}}}}}}),
      std::unexpected(none));
  EXPECT_TRUE(hosted_.requests().empty());
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
