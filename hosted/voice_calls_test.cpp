// The persona's hosted calls over loopback TLS: the live session and its
// socket's upgrade request, the call review and the shared status rules,
// with the single refresh-and-retry after a refused token.

#include <gtest/gtest.h>

#include "hosted/bearer_retry.hpp"
#include "hosted/call_review_request.hpp"
#include "hosted/hosted_test_fixture.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::hosted::testing {
namespace {

// Six characters and 37 more make the exact length of 43. The first six cover each class the
// alphabet allows: upper case, lower case, digit, "_" and "-".
const std::string kTicket = "Zz09_-" + std::string(37, 'q');

std::string session_answer(std::string_view value, std::string_view model = kLiveModel) {
  return core::write_json(core::Json{{"value", value}, {"model", model}});
}
Answer voice_json(std::string text) { return {.body = std::move(text)}; }
// The default body is valid JSON with a code that has no rule of its own, so a plain 400 is
// InvalidResponse and the other statuses are judged by their number alone.
Answer voice_status(unsigned code, std::string body = R"({"code":"SOMETHING_ELSE"})") {
  return {.status = code, .body = std::move(body)};
}

class VoiceCallsTest : public HostedFixture {
 protected:
  // Goes through run_authorized, so a 401 leads to a token refresh and a second request. The
  // lambda takes the token by value because each attempt consumes one.
  std::expected<VoiceLiveSession, VoiceApiError> live_session() {
    auto call = [this](core::SecretText token) { return bearer_api_->voice_live_session(std::move(token)); };
    return run(run_authorized<VoiceLiveSession, VoiceApiError>(*service, call));
  }
  // Calls the client directly with a fixed token, without the retry, so a 401 comes back after a
  // single request.
  std::expected<std::string, VoiceApiError> review(std::string input) {
    return run(bearer_api_->tavren_reflection(core::SecretText("access-1"), input));
  }
  // Put together by hand from the loopback port, not with live_websocket_url, so that the expected
  // address does not depend on the function under test.
  std::string socket_url() const { return "wss://127.0.0.1:" + std::to_string(hosted_.port()) + "/voice/live/ws"; }
};

TEST_F(VoiceCallsTest, ALiveSessionIsAskedForWithAnEmptyBodyAndComesBackWithItsSocket) {
  // The additional member "extra" must be ignored, not refused.
  hosted_.answer("POST", "/voice/live/session",
                 voice_json(R"({"extra":1,"value":")" + kTicket + R"(","model":"gpt-live-1"})"));
  auto session = live_session();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(*session, (VoiceLiveSession{kTicket, "gpt-live-1", socket_url()}));
  const auto sent = hosted_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(authorizations(), std::vector<std::string>{"Bearer access-1"});
  // Writes the session through its own description, which pins the member name "websocketUrl" and
  // the order of the members as the window gets them.
  EXPECT_EQ(core::write_json(*describe(std::type_identity<VoiceLiveSession>{}).write(*session)),
            R"({"value":")" + kTicket + R"(","model":"gpt-live-1","websocketUrl":")" + socket_url() + R"("})");
  EXPECT_FALSE(logged(kTicket)) << "the ticket stays out of the log";
}

struct VoiceCase {
  std::string name;
  Answer answer;
  std::optional<VoiceApiError> error;  // none: accepted
};
// Found by GoogleTest through argument-dependent lookup, so a failing parameter is reported by its
// case name instead of its raw bytes.
void PrintTo(const VoiceCase& c, std::ostream* out) { *out << c.name; }

// The status rules every persona call shares, over a good body `good`.
std::vector<VoiceCase> status_cases(const std::string& good) {
  using enum VoiceApiError;
  // `good` must be a body the call under test accepts. Otherwise the cases of the wrong content
  // type, the trailing text and the broken-off body could fail for another reason than the one
  // they name. Each case here expects an error, which SessionAnswers relies on.
  return {
      {"400 with the validation code", voice_status(400, R"({"code":"VAL_VALIDATION_ERROR"})"), NotConfigured},
      {"400 with another code", voice_status(400), InvalidResponse},
      {"400 typed as text",
       {.status = 400, .headers = {{"content-type", "text/plain"}}, .body = "VAL_VALIDATION_ERROR"},
       InvalidResponse},
      {"401", voice_status(401), Unauthorized},
      {"402", voice_status(402), InsufficientCredits},
      {"404", voice_status(404), InvalidResponse},
      {"429", voice_status(429), RateLimited},
      {"500", voice_status(500), Unavailable},
      {"502", voice_status(502), Unavailable},
      {"503", voice_status(503), NotConfigured},
      {"problem JSON on 200",
       {.headers = {{"content-type", "application/problem+json"}}, .body = good},
       InvalidResponse},
      {"an empty body", voice_json(""), InvalidResponse},
      {"text after the document", voice_json(good + " x"), InvalidResponse},
      {"a 200 that breaks off", {.body = good, .break_after = 5}, Unavailable},
  };
}

std::vector<VoiceCase> session_cases() {
  using enum VoiceApiError;
  // Each answer departs from a good one in a single point. `kTicket.substr(1)` has 42 characters,
  // so putting "+", "/" or "=" on it restores 43 and leaves the alphabet as the only reason to
  // refuse. In the repeated member the second ticket is valid, so a reader that kept the last
  // value would wrongly accept it.
  std::vector<VoiceCase> cases = {
      {"the model in other case", voice_json(session_answer(kTicket, "GPT-LIVE-1")), InvalidResponse},
      {"another model", voice_json(session_answer(kTicket, "gpt-live-2")), InvalidResponse},
      {"a 42-character ticket", voice_json(session_answer(kTicket.substr(1))), InvalidResponse},
      {"a 44-character ticket", voice_json(session_answer(kTicket + "a")), InvalidResponse},
      {"a ticket with +", voice_json(session_answer("+" + kTicket.substr(1))), InvalidResponse},
      {"a ticket with /", voice_json(session_answer("/" + kTicket.substr(1))), InvalidResponse},
      {"a padded ticket", voice_json(session_answer(kTicket.substr(1) + "=")), InvalidResponse},
      {"no model", voice_json(R"({"value":")" + kTicket + R"("})"), InvalidResponse},
      {"the ticket twice", voice_json(R"({"value":"x","value":")" + kTicket + R"(","model":"gpt-live-1"})"),
       InvalidResponse},
      {"a ticket that is a number", voice_json(R"({"value":43,"model":"gpt-live-1"})"), InvalidResponse},
  };
  for (auto& c : status_cases(session_answer(kTicket))) cases.push_back(std::move(c));
  return cases;
}

class SessionAnswers : public VoiceCallsTest, public ::testing::WithParamInterface<VoiceCase> {};

// `error` is dereferenced without a test because no entry of session_cases leaves it empty; an
// accepted case would need a branch like the one in ReviewAnswers.
TEST_P(SessionAnswers, AreMappedToTheirKind) {
  hosted_.answer("POST", "/voice/live/session", GetParam().answer);
  auto session = live_session();
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), *GetParam().error);
  // The fake service gives the same answer to each request, so the refreshed token is refused as
  // well: two requests for a 401, one for any other case.
  const std::size_t expected = GetParam().error == VoiceApiError::Unauthorized ? 2u : 1u;
  EXPECT_EQ(hosted_.requests().size(), expected) << "only a refused token is tried again, once";
}

INSTANTIATE_TEST_SUITE_P(Voice, SessionAnswers, ::testing::ValuesIn(session_cases()));

TEST_F(VoiceCallsTest, ARefusedTokenIsRefreshedOnceAndNothingGoesWithoutOne) {
  // Only the refreshed token is accepted: "access-1" gets a 401, the refresh supplies "access-2",
  // and the second request succeeds.
  hosted_.on("POST", "/voice/live/session", [](const vz::testing::FakeHostedService::Request& request) {
    if (request.headers.at("authorization") == "Bearer access-2") return voice_json(session_answer(kTicket));
    return voice_status(401);
  });
  EXPECT_TRUE(live_session().has_value());
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer access-1", "Bearer access-2"}));
  EXPECT_EQ(api->refresh_calls(), 1);
  // Bypasses the retry to hand over an empty token. The request count stays at the two from the
  // call above, which shows that the refusal happens before sending.
  EXPECT_EQ(run(bearer_api_->voice_live_session(core::SecretText())), std::unexpected(VoiceApiError::InvalidResponse));
  EXPECT_EQ(hosted_.requests().size(), 2u) << "no token, nothing sent";
  hosted_.answer("POST", "/voice/chat", voice_json(R"({"content":"ok"})"));
  EXPECT_EQ(review(""), "ok") << "an empty review input is sent";
}

TEST_F(VoiceCallsTest, TheUpgradeRequestCarriesTokenAndTicketOnlyInItsSensitiveHeaders) {
  auto upgrade = bearer_api_->voice_live_upgrade_request("access-1", kTicket);
  ASSERT_TRUE(upgrade.has_value());
  EXPECT_EQ(upgrade->url, socket_url());
  std::vector<std::string> names;
  for (const auto& header : upgrade->headers) names.push_back(header.name);
  // Compares the whole list, so an added, missing or reordered header fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "connection", "upgrade", "sec-websocket-version",
                                             "sec-websocket-key", "authorization", "sec-websocket-protocol",
                                             "user-agent", "x-app-name", "x-app-version"}));
  EXPECT_EQ(upgrade->header("authorization")->value, "Bearer access-1");
  EXPECT_TRUE(upgrade->header("authorization")->sensitive);
  EXPECT_EQ(upgrade->header("sec-websocket-protocol")->value, "tavren-live, tavren-live-ticket." + kTicket);
  EXPECT_TRUE(upgrade->header("sec-websocket-protocol")->sensitive);
  EXPECT_FALSE(upgrade->header("x-app-name")->sensitive);
  EXPECT_EQ(upgrade->header("x-app-version")->value, "0.3.4");
  EXPECT_EQ(upgrade->header("sec-websocket-key")->value.size(), 24u) << "16 random bytes in base64";
  // The same token and ticket must still give another key, since each handshake draws its own
  // random bytes.
  auto again = bearer_api_->voice_live_upgrade_request("access-1", kTicket);
  EXPECT_NE(again->header("sec-websocket-key")->value.reveal(), upgrade->header("sec-websocket-key")->value.reveal());

  // One fault in each row: no token, a ticket of the right length ending in a space, a ticket of
  // 42 characters, and a token with CR LF, which would end the header line early.
  for (auto [token, ticket] :
       std::initializer_list<std::pair<std::string, std::string>>{{"", kTicket},
                                                                  {"access-1", kTicket.substr(0, 42) + " "},
                                                                  {"access-1", kTicket.substr(1)},
                                                                  {"access\r\n-1", kTicket}}) {
    EXPECT_EQ(bearer_api_->voice_live_upgrade_request(token, ticket), std::unexpected(VoiceApiError::InvalidResponse))
        << "[" << ticket << "]";
  }
  EXPECT_TRUE(hosted_.requests().empty()) << "building the request sends nothing";
}

TEST(VoiceLiveSocket, TheSocketAddressReplacesThePathAndSwitchesTheScheme) {
  // The parsed origin is dereferenced at once, so each address here must parse, the "ftp" one
  // included; its refusal comes from live_websocket_url, not from the parser.
  const auto url = [](std::string_view origin) { return live_websocket_url(*core::parse_web_url(origin)); };
  EXPECT_EQ(url("https://api.velmora.example/"), "wss://api.velmora.example/voice/live/ws");
  EXPECT_EQ(url("https://api.velmora.example:8443/base/path?q=1"), "wss://api.velmora.example:8443/voice/live/ws");
  EXPECT_EQ(url("http://127.0.0.1:9/"), "ws://127.0.0.1:9/voice/live/ws");
  EXPECT_EQ(url("ftp://api.velmora.example/"), std::unexpected(VoiceApiError::InvalidResponse));
}

TEST_F(VoiceCallsTest, AReviewSendsTheFixedChatAndReturnsTheReplyAsWritten) {
  // The reply has spaces at both ends and JSON inside its text; both must come back untouched,
  // neither trimmed nor parsed.
  hosted_.answer("POST", "/voice/chat", voice_json(R"({"content":"  {\"builder\":[]}  ","usage":{}})"));
  const std::string input = R"({"builder":[],"call":[{"speaker":"builder","text":"say \"hi\""}],"notes":[]})";
  EXPECT_EQ(review(input), "  {\"builder\":[]}  ");
  const auto sent = hosted_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // write_json puts quotes around a string. The literal before the instruction already ends with
  // the opening quote, so `substr(1)` drops the duplicate; the literal before the input ends with
  // the colon, so that text keeps both of its quotes. The input is JSON itself and is sent as an
  // escaped string, not as a nested object.
  EXPECT_EQ(sent[0].body, R"({"max_output_tokens":400,"messages":[{"content":")" +
                              core::write_json(core::Json(kReviewInstruction)).substr(1) +
                              R"(,"role":"system"},{"content":)" + core::write_json(core::Json(input)) +
                              R"(,"role":"user"}]})");
  // The expected body is built from the same constant and would follow any edit of it, so the
  // length is pinned separately.
  EXPECT_EQ(kReviewInstruction.size(), 389u);

  // Exactly the bound is sent; one byte more never leaves.
  EXPECT_TRUE(review(std::string(kMaxReviewInputBytes, 'x')).has_value());
  EXPECT_EQ(review(std::string(kMaxReviewInputBytes + 1, 'x')), std::unexpected(VoiceApiError::InvalidResponse));
  EXPECT_EQ(run(bearer_api_->tavren_reflection(core::SecretText(), "x")),
            std::unexpected(VoiceApiError::InvalidResponse));
  // The two requests are the first review and the one of exactly the maximum size. The input that
  // is too long and the empty token add none.
  EXPECT_EQ(hosted_.requests().size(), 2u);
}

std::vector<VoiceCase> review_cases() {
  using enum VoiceApiError;
  const std::string good = R"({"content":"ok"})";
  auto content = [](core::Json value) {
    return voice_json(core::write_json(core::Json{{"content", std::move(value)}}));
  };
  // The size limit is inclusive: 8,000 bytes pass and 8,001 do not. A reply of white space alone
  // counts as no reply, and a good object wrapped in an array is still refused.
  std::vector<VoiceCase> cases = {
      {"8,000 bytes of reply", content(std::string(kMaxReviewReplyBytes, 'r')), std::nullopt},
      {"8,001 bytes of reply", content(std::string(kMaxReviewReplyBytes + 1, 'r')), InvalidResponse},
      {"spaces and line feeds", content(" \n \n"), InvalidResponse},
      {"a number", content(7), InvalidResponse},
      {"null", content(nullptr), InvalidResponse},
      {"an object", content(core::Json{{"builder", 1}}), InvalidResponse},
      {"no content", voice_json(R"({"text":"ok"})"), InvalidResponse},
      {"an array", voice_json(R"([{"content":"ok"}])"), InvalidResponse},
  };
  for (auto& c : status_cases(good)) cases.push_back(std::move(c));
  return cases;
}

class ReviewAnswers : public VoiceCallsTest, public ::testing::WithParamInterface<VoiceCase> {};

// Accepted and refused answers share this test, so a case without an `error` must yield a reply.
TEST_P(ReviewAnswers, AreCheckedWhole) {
  hosted_.answer("POST", "/voice/chat", GetParam().answer);
  auto reply = review("{}");
  if (GetParam().error) {
    EXPECT_EQ(reply, std::unexpected(*GetParam().error));
  } else {
    EXPECT_TRUE(reply.has_value());
  }
  // Holds for the 401 case too, since `review` does not pass through run_authorized.
  EXPECT_EQ(hosted_.requests().size(), 1u) << "the review itself never retries";
}

INSTANTIATE_TEST_SUITE_P(Voice, ReviewAnswers, ::testing::ValuesIn(review_cases()));

}  // namespace
}  // namespace vz::hosted::testing
