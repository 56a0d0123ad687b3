// An Auto turn: the request's rules, the body on the wire, and every
// outcome of the call against the fake service over loopback TLS.

#include "hosted/autopilot_request.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "hosted/bearer_retry.hpp"
#include "hosted/hosted_test_fixture.hpp"

namespace vz::hosted::testing {
namespace {

// A request that passes every rule, so that a test which changes one thing knows what caused a
// refusal. Its transcript holds a tab and line feeds, the two control characters allowed, and its
// mode requires the empty task.
AutopilotNextRequest good_turn() {
  return {.supported_schema_version = 1,
          .task = "",
          .mode = AutopilotMode::Review,
          .engine = domain::AgentEngine::Gemini,
          .transcript = "$ make\n\tok\n",
          .turns_completed = 3,
          .previous_prompts = {"Run the tests"},
          .objective = std::nullopt,
          .objectives_completed = 0,
          .completed_objectives = {}};
}

TEST(AutopilotNextRequestRules, EachRuleRefusesTheWholeRequest) {
  using Edit = std::function<void(AutopilotNextRequest&)>;
  // Several limits are tried at their last allowed value and one past it, such as 16,000 and
  // 16,001 bytes. The blank task holds a line feed, which is allowed, so it is refused for being
  // blank; the C1 control is one character, U+0085, in two bytes.
  const struct {
    std::string name;
    Edit edit;
    bool valid;
  } cases[] = {
      {"as sent", [](auto&) {}, true},
      {"a transcript of 16,000 bytes", [](auto& r) { r.transcript = std::string(16'000, 'x'); }, true},
      {"a transcript of 16,001 bytes", [](auto& r) { r.transcript = std::string(16'001, 'x'); }, false},
      {"a carriage return", [](auto& r) { r.transcript = "a\r\nb"; }, false},
      {"an escape in a previous prompt", [](auto& r) { r.previous_prompts = {"\x1b[A"}; }, false},
      {"a C1 control in the objective", [](auto& r) { r.objective = "a\xc2\x85"; }, false},
      {"240 turns in dream", [](auto& r) { r.mode = AutopilotMode::Dream, r.turns_completed = 240; }, true},
      {"241 turns in dream", [](auto& r) { r.mode = AutopilotMode::Dream, r.turns_completed = 241; }, false},
      {"240 turns in harden", [](auto& r) { r.mode = AutopilotMode::Harden, r.turns_completed = 240; }, false},
      {"60 turns in review", [](auto& r) { r.turns_completed = 60; }, true},
      {"the plain terminal", [](auto& r) { r.engine = domain::AgentEngine::Terminal; }, false},
      {"a task outside task mode", [](auto& r) { r.task = "x"; }, false},
      {"a blank task in task mode", [](auto& r) { r.mode = AutopilotMode::Task, r.task = " \n "; }, false},
      {"a task of 4,000 bytes", [](auto& r) { r.mode = AutopilotMode::Task, r.task = std::string(4'000, 't'); },
       true},
      {"a task of 4,001 bytes", [](auto& r) { r.mode = AutopilotMode::Task, r.task = std::string(4'001, 't'); },
       false},
      {"six previous prompts", [](auto& r) { r.previous_prompts.assign(6, "p"); }, false},
      {"a previous prompt of 1,001 bytes", [](auto& r) { r.previous_prompts = {std::string(1'001, 'p')}; }, false},
      {"an objective of 401 bytes", [](auto& r) { r.objective = std::string(401, 'o'); }, false},
      {"13 objectives done", [](auto& r) { r.objectives_completed = 13; }, false},
      {"13 completed objectives", [](auto& r) { r.completed_objectives.assign(13, "o"); }, false},
      {"schema 2", [](auto& r) { r.supported_schema_version = 2; }, false},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so that no edit carries over into the next.
    AutopilotNextRequest request = good_turn();
    c.edit(request);
    EXPECT_EQ(request.validate(), c.valid) << c.name;
  }
}

TEST(AutopilotNextRequestRules, TheRequestIsReadStrictlyAndSentInItsOrder) {
  const auto& reader = describe(std::type_identity<AutopilotNextRequest>{});
  core::Json sent = *reader.write(good_turn());
  EXPECT_EQ(reader.read(sent, "$"), good_turn());
  sent["extra"] = 1;
  EXPECT_FALSE(reader.read(sent, "$").has_value()) << "unknown members are refused";
  // Taken out again, or the reads below would be refused because of it and not for what they test.
  sent.erase("extra");
  sent.erase("objective");
  EXPECT_EQ(reader.read(sent, "$"), good_turn()) << "the objective may be absent";
  // A string of the right type but not an engine's name; the reader refuses it before `validate`
  // is ever asked.
  sent["engine"] = "not-a-program";
  EXPECT_FALSE(reader.read(sent, "$").has_value());

  // Compared as text, because key order and compactness are part of what is promised. In the raw
  // string \n and \t are the two-character JSON escapes, not the control characters themselves.
  EXPECT_EQ(autopilot_request_body(good_turn()).reveal(),
            R"({"task":"","mode":"review","engine":"gemini","transcript":"$ make\n\tok\n","turnsCompleted":3,)"
            R"("previousPrompts":["Run the tests"],"objective":null,"objectivesCompleted":0,"completedObjectives":[],)"
            R"("os":"linux"})");
}

TEST(AutopilotNextRequestRules, CredentialShapedTextNeverLeaves) {
  AutopilotNextRequest request = good_turn();
  // A prefix and 36 letters, 40 bytes in the shape of a GitHub token.
  const std::string token = "ghp_" + std::string(36, 'a');
  // The token stands here twice, once as a variable's value and once on its own, so replacing only
  // one of them leaves a match for the search below.
  request.transcript = "export GITHUB_TOKEN=" + token + "\nnext " + token + "\n";
  request.previous_prompts = {"use " + token};
  request.objective = "with " + token;
  const AutopilotNextRequest sent = redacted(request);
  for (const std::string& text : {sent.transcript, sent.previous_prompts[0], *sent.objective}) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    // The first check alone would also pass if the whole text had been dropped; this one requires
    // that the replacement stands in it.
    EXPECT_NE(text.find("[credential omitted]"), std::string::npos) << text;
  }
  // The redacted request has to satisfy the same rules, since it is the one that is sent.
  EXPECT_TRUE(sent.validate());
}

TEST(AutopilotNextRequestRules, SanitizedTextDropsControlsAndNeverSplitsACharacter) {
  // The carriage return and the escape go, the tab and the line feed stay. The limit of 100 plays
  // no part here.
  EXPECT_EQ(sanitized_autopilot_text("a\rb\tc\nd\x1b", 100), "ab\tc\nd");
  // After "ab" two bytes are taken; é would make four, more than three, so the loop ends, although
  // "z" alone would have fitted.
  EXPECT_EQ(sanitized_autopilot_text("ab\xc3\xa9z", 3), "ab") << "the two-byte é does not fit, nor what follows";
  // A text of exactly the limit is kept whole: 2 + 1 is not more than 3.
  EXPECT_EQ(sanitized_autopilot_text("abc", 3), "abc");
}

class AutopilotNextTest : public HostedFixture {
 protected:
  // Sends a turn the whole way: `run_authorized` supplies the token and may run the call a second
  // time with a new one. The request is therefore only referred to, never moved from; `run` waits
  // for the end, so the default argument lives long enough.
  std::expected<AutopilotDecision, AutopilotApiError> next(const AutopilotNextRequest& request = good_turn()) {
    auto call = [this, &request](core::SecretText token) {
      return bearer_api_->autopilot_next(std::move(token), request);
    };
    return run(run_authorized<AutopilotDecision, AutopilotApiError>(*service, call));
  }
  // Both arguments are pasted in as raw JSON, which lets a test send malformed or unusual data.
  // The added "meta" member shows that unknown members of the envelope are ignored.
  static Answer decision(std::string data, std::string success = "true") {
    return {.body = R"({"success":)" + success + R"(,"data":)" + data + R"(,"meta":1})"};
  }
};

TEST_F(AutopilotNextTest, TheTurnGoesOutWithTheBearerAndTheDecisionComesBack) {
  hosted_.answer("POST", "/autopilot/next",
                 decision(R"({"action":"prompt","prompt":"Fix the test","reason":"red","objective":"green",)"
                          R"("model":"m","turnsRemaining":7,"objectivesRemaining":2,"unknown":true})"));
  EXPECT_EQ(next(), (AutopilotDecision{AutopilotAction::Prompt, "Fix the test", "red", "green", "m", 7, 2}));
  const auto requests = hosted_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The bytes received equal what the body writer gives for the same request; nothing is added on
  // the way.
  EXPECT_EQ(requests[0].body, autopilot_request_body(good_turn()).reveal());
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(authorizations(), std::vector<std::string>{"Bearer access-1"});
  EXPECT_FALSE(logged("access-1"));
  // Only the action is required.
  hosted_.answer("POST", "/autopilot/next", decision(R"({"action":"wait"})"));
  // The members not named here keep their defaults, so this also checks that absent texts come
  // back empty and absent counts as 0.
  EXPECT_EQ(next(), (AutopilotDecision{.action = AutopilotAction::Wait}));
}

// One answer of the service and what must become of it. The mode belongs to the case because the
// same answer can be right in one mode and wrong in another, as "advance" is in "dream" and
// "task".
struct AutoCase {
  std::string name;
  Answer answer;
  AutopilotMode mode;
  std::optional<AutopilotApiError> error;  // none: a decision
};
// GoogleTest finds this by argument type and prints the name where it would otherwise dump the
// bytes of the struct.
void PrintTo(const AutoCase& c, std::ostream* out) { *out << c.name; }

Answer auto_decision(std::string data, std::string success = "true") {
  return {.body = R"({"success":)" + success + R"(,"data":)" + data + "}"};
}
// The body is valid JSON but no decision, so an error other than InvalidResponse can only come
// from the status.
Answer auto_status(unsigned code) { return {.status = code, .body = "{}"}; }

std::vector<AutoCase> auto_cases() {
  constexpr auto kInvalid = AutopilotApiError::InvalidResponse;
  constexpr auto kReview = AutopilotMode::Review;
  // The reason's \r is a JSON escape in a raw string, so the carriage return appears only once the
  // answer is parsed. The body that breaks off after 5 bytes has a good status and would have been
  // a valid decision, which is why it counts as an outage and not as a bad answer.
  return {
      {"advance in dream", auto_decision(R"({"action":"advance","prompt":"Next"})"), AutopilotMode::Dream,
       std::nullopt},
      {"advance in task", auto_decision(R"({"action":"advance","prompt":"Next"})"), AutopilotMode::Task, kInvalid},
      {"a prompt action without a prompt", auto_decision(R"({"action":"prompt","prompt":"  "})"), kReview, kInvalid},
      {"wait with a prompt", auto_decision(R"({"action":"wait","prompt":"x"})"), kReview, kInvalid},
      {"a prompt of 2,000 bytes", auto_decision(R"({"action":"prompt","prompt":")" + std::string(2'000, 'p') + "\"}"),
       kReview, std::nullopt},
      {"a prompt of 2,001 bytes", auto_decision(R"({"action":"prompt","prompt":")" + std::string(2'001, 'p') + "\"}"),
       kReview, kInvalid},
      {"a reason with a carriage return", auto_decision(R"({"action":"stuck","reason":"a\rb"})"), kReview, kInvalid},
      {"13 objectives remaining", auto_decision(R"({"action":"complete","objectivesRemaining":13})"), kReview,
       kInvalid},
      {"an unknown action", auto_decision(R"({"action":"jump"})"), kReview, kInvalid},
      {"success false", auto_decision(R"({"action":"wait"})", "false"), kReview, kInvalid},
      {"no data", {.body = R"({"success":true})"}, kReview, kInvalid},
      {"plain text", {.headers = {{"content-type", "text/plain"}}, .body = "{}"}, kReview, kInvalid},
      {"an empty body", {.body = ""}, kReview, kInvalid},
      {"402", auto_status(402), kReview, AutopilotApiError::InsufficientCredits},
      {"429", auto_status(429), kReview, AutopilotApiError::Unavailable},
      {"503", auto_status(503), kReview, AutopilotApiError::Unavailable},
      {"404", auto_status(404), kReview, kInvalid},
      {"408", auto_status(408), kReview, kInvalid},
      {"a body that breaks off", {.body = R"({"success":true,"data":{"action":"wait"}})", .break_after = 5}, kReview,
       AutopilotApiError::Unavailable},
  };
}

class AutopilotAnswers : public AutopilotNextTest, public ::testing::WithParamInterface<AutoCase> {};

TEST_P(AutopilotAnswers, AreRefusedNeverRepaired) {
  hosted_.answer("POST", "/autopilot/next", GetParam().answer);
  AutopilotNextRequest request = good_turn();
  request.mode = GetParam().mode;
  // Mode "task" needs a task. Without one the request itself would be refused, also with
  // InvalidResponse, and the case would pass without the answer having been looked at.
  if (request.mode == AutopilotMode::Task) request.task = "Ship it";
  auto answered = next(request);
  if (GetParam().error) {
    // Must end the test on failure, as `error()` may not be read while a decision is held.
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), *GetParam().error);
  } else {
    EXPECT_TRUE(answered.has_value());
  }
}

// Without a name generator the cases are numbered by position, so a case inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Auto, AutopilotAnswers, ::testing::ValuesIn(auto_cases()));

TEST_F(AutopilotNextTest, ARefusedTokenIsRetriedOnceAndBadRequestsNeverLeave) {
  // Answers by token: the first is refused and its successor accepted, so one call makes two
  // requests.
  hosted_.on("POST", "/autopilot/next", [](const vz::testing::FakeHostedService::Request& request) {
    if (request.headers.at("authorization") == "Bearer access-2") return auto_decision(R"({"action":"wait"})");
    return auto_status(401);
  });
  EXPECT_TRUE(next().has_value());
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer access-1", "Bearer access-2"}));
  hosted_.answer("POST", "/autopilot/next", auto_status(401));
  // Gives the next refresh a token to return. The service now refuses every token, so the second
  // call also makes two requests and then gives up: 2 + 2 = 4.
  api->script_refresh(account::testing::ScriptedTokens{"user-1", "access-3", "refresh-3"});
  EXPECT_EQ(next(), std::unexpected(AutopilotApiError::Unauthorized));
  EXPECT_EQ(hosted_.requests().size(), 4u) << "one refresh per call, never a second";

  AutopilotNextRequest invalid = good_turn();
  invalid.transcript = "a\rb";
  // A request that breaks a rule gets the same error as a bad answer; only the unchanged number of
  // requests shows that it was stopped before sending.
  EXPECT_EQ(next(invalid), std::unexpected(AutopilotApiError::InvalidResponse));
  // Calls the API directly, since `run_authorized` would supply a token of its own.
  EXPECT_EQ(run(bearer_api_->autopilot_next(core::SecretText(), good_turn())),
            std::unexpected(AutopilotApiError::InvalidResponse));
  EXPECT_EQ(hosted_.requests().size(), 4u) << "nothing more was sent";
}

// A service whose certificate this client does not trust is told apart from
// an outage by every bearer call, and nothing reaches it.
TEST_F(AutopilotNextTest, ACertificateNotTrustedIsNotAnOutage) {
  const auto stranger = vz::testing::TestAuthority::create();
  // This client trusts only the new authority, which did not issue the fake service's certificate,
  // so the TLS handshake fails.
  const auto untrusting = make_api(stranger.authority_pem);
  EXPECT_EQ(run(untrusting->credit_balance(core::SecretText("access-1"))),
            std::unexpected(CreditBalanceError::Untrusted));
  EXPECT_EQ(run(untrusting->autopilot_next(core::SecretText("access-1"), good_turn())),
            std::unexpected(AutopilotApiError::Untrusted));
  EXPECT_EQ(run(untrusting->voice_live_session(core::SecretText("access-1"))),
            std::unexpected(VoiceApiError::Untrusted));
  // The handshake comes before any HTTP, so the token was not sent either.
  EXPECT_TRUE(hosted_.requests().empty());
}

}  // namespace
}  // namespace vz::hosted::testing
