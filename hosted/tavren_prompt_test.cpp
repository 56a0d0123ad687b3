// The persona prompt: the request's bounds, what is redacted and sent, and
// how the service's prompt and notes are cleaned and cut, over loopback TLS.

#include "hosted/tavren_prompt.hpp"

#include <gtest/gtest.h>

#include "hosted/hosted_test_fixture.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::hosted::testing {
namespace {

const std::string kPrivateKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
    "-----END OPENSSH PRIVATE KEY-----";
const std::string kVendorToken = "sk-" + std::string(24, 'a');

VoiceTavrenPromptRequest full_request() {
  return {.context = std::nullopt,
          .request = "Fix the flaky login test",
          .agent = "claude",
          .workspace = {.name = "shop", .path = "/home/me/shop", .branch = "main"},
          .pane = VoiceTavrenPromptPane{.title = "npm test", .cwd = "/home/me/shop", .recent_output = "1 failing\n"},
          .panes = std::vector<VoiceTavrenPromptPaneSummary>{
              {.ref = 1, .agent = "claude", .title = "t", .activity = "busy"}}};
}

VoiceContext good_context() {
  return {.schema_version = 1,
          .context_version = "v1",
          .workspace_id = "w",
          .target_id = "t",
          .runtime_id = std::nullopt,
          .operation_id = "op",
          .mode = "code",
          .evidence = {{.id = "e1", .path = "src/a.ts", .excerpt = "line 1\nline 2"}},
          .truncated = false};
}

TEST(TavrenPromptRequest, HoldsEveryBoundInBytes) {
  auto with = [](auto change) {
    VoiceTavrenPromptRequest request = full_request();
    change(request);
    return request;
  };
  using Summaries = std::vector<VoiceTavrenPromptPaneSummary>;
  const struct {
    std::string name;
    VoiceTavrenPromptRequest request;
    bool valid;
  } cases[] = {
      {"the full request", full_request(), true},
      {"4,000 bytes of request", with([](auto& r) { r.request = std::string(4'000, 'r'); }), true},
      {"4,001 bytes of request", with([](auto& r) { r.request = std::string(4'001, 'r'); }), false},
      {"a blank request", with([](auto& r) { r.request = " \t"; }), false},
      {"a blank agent", with([](auto& r) { r.agent = ""; }), false},
      {"a branch with a line feed", with([](auto& r) { r.workspace.branch = "a\nb"; }), true},
      {"a branch with a bell", with([](auto& r) { r.workspace.branch = "a\x07"; }), false},
      {"a branch with U+0085", with([](auto& r) { r.workspace.branch = "a\xc2\x85"; }), false},
      {"a carriage return", with([](auto& r) { r.request = "a\r\nb"; }), false},
      {"6,000 bytes of output", with([](auto& r) { r.pane->recent_output = std::string(6'000, 'o'); }), true},
      {"6,001 bytes of output", with([](auto& r) { r.pane->recent_output = std::string(6'001, 'o'); }), false},
      {"a 4,097-byte cwd", with([](auto& r) { r.pane->cwd = std::string(4'097, 'c'); }), false},
      {"12 summaries", with([](auto& r) { r.panes = Summaries(12, {.ref = 2}); }), true},
      {"13 summaries", with([](auto& r) { r.panes = Summaries(13, {.ref = 2}); }), false},
      {"a summary of ref 0", with([](auto& r) { r.panes = Summaries{{.ref = 0}}; }), false},
      {"a 32-byte activity", with([](auto& r) { r.panes->at(0).activity = std::string(32, 'a'); }), true},
      {"a 33-byte activity", with([](auto& r) { r.panes->at(0).activity = std::string(33, 'a'); }), false},
      {"a 201-byte name", with([](auto& r) { r.workspace.name = std::string(201, 'n'); }), false},
      {"a context", with([](auto& r) { r.context = good_context(); }), true},
      {"a context of mode voice", with([](auto& r) {
         r.context = good_context();
         r.context->mode = "voice";
       }),
       false},
      {"a context of nine evidence", with([](auto& r) {
         r.context = good_context();
         r.context->evidence.resize(9, r.context->evidence[0]);
       }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.validate(), c.valid) << c.name;
}

TEST(TavrenPromptRequest, TheBodyLeavesOutWhatIsAbsentAndNeverTheContext) {
  VoiceTavrenPromptRequest request = full_request();
  request.context = good_context();
  EXPECT_EQ(tavren_prompt_body(request),
            R"({"request":"Fix the flaky login test","agent":"claude","workspace":{"name":"shop",)"
            R"("path":"/home/me/shop","branch":"main"},"pane":{"title":"npm test","cwd":"/home/me/shop",)"
            R"("recent_output":"1 failing\n"},"panes":[{"ref":1,"agent":"claude","title":"t","activity":"busy"}]})");
  request.workspace.branch.reset();
  request.pane = VoiceTavrenPromptPane{};
  request.panes = std::vector<VoiceTavrenPromptPaneSummary>{};
  EXPECT_EQ(tavren_prompt_body(request),
            R"({"request":"Fix the flaky login test","agent":"claude","workspace":{"name":"shop",)"
            R"("path":"/home/me/shop"},"pane":{},"panes":[]})");
  request.pane.reset();
  request.panes.reset();
  EXPECT_EQ(tavren_prompt_body(request), R"({"request":"Fix the flaky login test","agent":"claude",)"
                                         R"("workspace":{"name":"shop","path":"/home/me/shop"}})");
}

TEST(TavrenPromptRequest, EveryTextTheWindowWroteLosesItsCredentials) {
  VoiceTavrenPromptRequest request = full_request();
  request.request = "deploy with " + kVendorToken;
  request.agent = kVendorToken;
  request.workspace.name = "shop " + kVendorToken;
  request.workspace.branch = kVendorToken;
  request.pane->title = "curl -H 'x: " + kVendorToken + "'";
  request.pane->cwd = kVendorToken;
  request.pane->recent_output = "before\n" + kPrivateKey + "\nafter";
  request.panes->at(0) = {.ref = 3, .agent = kVendorToken, .title = "ssh " + kVendorToken, .activity = kVendorToken};
  const std::string body{tavren_prompt_body(redacted(request)).reveal()};
  EXPECT_EQ(body.find("sk-aaaa"), std::string::npos) << body;
  EXPECT_EQ(body.find("b3BlbnNzaC1rZXk"), std::string::npos) << body;
  EXPECT_NE(body.find("before\\n[credential omitted]"), std::string::npos) << body;
  EXPECT_NE(body.find("\"path\":\"/home/me/shop\""), std::string::npos) << "the registry's path stays";
}

class TavrenPromptTest : public HostedFixture {
 protected:
  std::expected<VoiceTavrenPromptResponse, VoiceApiError> prompt(
      const VoiceTavrenPromptRequest& request = full_request()) {
    return run(bearer_api_->voice_tavren_prompt(core::SecretText("access-1"), request));
  }
};

struct PromptCase {
  std::string name;
  Answer answer;
  std::expected<VoiceTavrenPromptResponse, VoiceApiError> expected;
};
void PrintTo(const PromptCase& c, std::ostream* out) { *out << c.name; }

std::vector<PromptCase> prompt_cases() {
  using enum VoiceApiError;
  auto answer = [](core::Json body) { return Answer{.body = core::write_json(body)}; };
  auto fail = [](VoiceApiError error) { return std::unexpected(error); };
  // 15,999 bytes, then a three-byte character that crosses the bound.
  const std::string crossing = std::string(15'999, 'p') + "\xe2\x82\xac";
  std::vector<PromptCase> cases = {
      {"a prompt and notes", answer({{"prompt", "Do it"}, {"notes", "n"}, {"extra", 1}}),
       VoiceTavrenPromptResponse{"Do it", "n"}},
      {"controls dropped", answer({{"prompt", "a\x01\r\tb\n"}, {"notes", nullptr}}),
       VoiceTavrenPromptResponse{"a\tb\n", std::nullopt}},
      {"cut on a character", answer({{"prompt", crossing}}),
       VoiceTavrenPromptResponse{std::string(15'999, 'p'), std::nullopt}},
      {"blank notes are none", answer({{"prompt", "p"}, {"notes", "   "}}),
       VoiceTavrenPromptResponse{"p", std::nullopt}},
      {"long notes are cut", answer({{"prompt", "p"}, {"notes", std::string(2'001, 'n')}}),
       VoiceTavrenPromptResponse{"p", std::string(2'000, 'n')}},
      {"a blank prompt", answer({{"prompt", " \x01\x02\n "}}), fail(InvalidResponse)},
      {"no prompt", answer({{"notes", "n"}}), fail(InvalidResponse)},
      {"notes as a number", answer({{"prompt", "p"}, {"notes", 3}}), fail(InvalidResponse)},
      {"the prompt twice", {.body = R"({"prompt":"a","prompt":"b"})"}, fail(InvalidResponse)},
      {"problem JSON",
       {.headers = {{"content-type", "application/problem+json"}}, .body = R"({"prompt":"a"})"},
       fail(InvalidResponse)},
      {"402", {.status = 402}, fail(InsufficientCredits)},
      {"429", {.status = 429}, fail(RateLimited)},
      {"503", {.status = 503}, fail(NotConfigured)},
      {"400 validation", {.status = 400, .body = R"({"code":"VAL_VALIDATION_ERROR"})"}, fail(NotConfigured)},
      {"500", {.status = 500}, fail(Unavailable)},
  };
  return cases;
}

class PromptAnswers : public TavrenPromptTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptAnswers, AreCleanedAndCut) {
  hosted_.answer("POST", "/voice/tavren/prompt", GetParam().answer);
  EXPECT_EQ(prompt(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Prompt, PromptAnswers, ::testing::ValuesIn(prompt_cases()));

TEST_F(TavrenPromptTest, ARequestThatBreaksARuleNeverLeaves) {
  VoiceTavrenPromptRequest request = full_request();
  request.request = std::string(4'001, 'r');
  EXPECT_EQ(prompt(request), std::unexpected(VoiceApiError::InvalidResponse));
  EXPECT_EQ(run(bearer_api_->voice_tavren_prompt(core::SecretText(), full_request())),
            std::unexpected(VoiceApiError::InvalidResponse));
  EXPECT_TRUE(hosted_.requests().empty());
}

}  // namespace
}  // namespace vz::hosted::testing
