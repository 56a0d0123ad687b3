/*
 * Drives the draft client over real HTTP exchanges against a FakeHostedService in the same
 * process, and checks both what was sent and how each answer is reported. The fixture owns the
 * certificate authority, the fake, the thread pool and the client, and captures log lines while a
 * test runs. Tests script an answer first, then call create or remove, which block until the
 * coroutine has finished, and last look at the result or the recorded requests. The production
 * factory has a test of its own without the fixture.
 */
#include "account/hosted_service/velmora_agent_draft_api.hpp"

#include <mutex>
#include <ostream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "account/hosted_service/bearer_token_source.hpp"
#include "account/hosted_service/hosted_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::account::draft_api_test {
namespace {

using namespace std::chrono_literals;
using vz::testing::FakeHostedService;
using Answer = FakeHostedService::Answer;
using Header = std::pair<std::string, std::string>;

// Both this and the refreshed token begin with "tok-", the text the log test searches for.
constexpr std::string_view kToken = "tok-SECRET-0123456789";
const std::string kAnswer =
    R"({"success":true,"data":{"draft":{"name":"Scout","description":"d","systemPrompt":"p"},"agent":null}})";

// The sign-in service's side: a token, and another after a refusal.
class FakeTokenSource final : public BearerTokenSource {
 public:
  boost::asio::awaitable<std::optional<core::SecretText>> token() override {
    co_return core::SecretText(std::string_view(kToken));
  }
  boost::asio::awaitable<std::optional<core::SecretText>> token_after_unauthorized() override {
    ++refreshes;
    co_return core::SecretText(std::string_view("tok-REFRESHED"));
  }
  int refreshes = 0;
};

// Gives each test its own fake service, client and log, so recorded requests and lines do not
// carry over between tests.
class DraftApiTest : public ::testing::Test {
 protected:
  // The sink captures `this` and is set in the constructor body, when mutex_ and log_ already
  // exist although they are declared last.
  DraftApiTest() {
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    });
  }
  // Detaches the sink before any member is destroyed; otherwise a line logged during teardown
  // could reach a log_ that is gone.
  ~DraftApiTest() override { core::set_log_sink({}); }

  // Trusts the fake's own authority through the extra PEM. The time-out is a parameter so that a
  // test can run into it without waiting the full 150 s.
  std::shared_ptr<const VelmoraAgentDraftApi> make_api(std::chrono::milliseconds total = kDraftRequestTimeout) {
    auto transport = make_draft_transport("0.3.4", authority_.authority_pem, pool_, total);
    EXPECT_TRUE(transport);
    return std::make_shared<const VelmoraAgentDraftApi>(std::move(*transport), *parse_origin(service_.origin()),
                                                        "0.3.4");
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    // The operation comes in as a parameter, not a capture: parameters are moved into the
    // coroutine frame, while captures would stay in the lambda object. The optional added here is
    // taken off again below.
    auto held = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return std::move(*vz::testing::run_to_completion(io_, held(std::move(operation))));
  }
  std::expected<std::string, HostedDraftError> create(std::string_view seed = "a scout",
                                                      std::string_view token = kToken) {
    const core::SecretText secret(token);
    return run(api_->create(secret, std::string(seed)));
  }
  std::expected<void, HostedDraftError> remove(std::string_view row, std::string_view token = kToken) {
    const core::SecretText secret(token);
    return run(api_->delete_row(secret, std::string(row)));
  }
  // Hands out a copy made under the lock, so a test can walk the lines while more are being
  // logged.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // Declaration order matters from here to api_: make_api reads authority_, pool_ and service_, so
  // those three must be built before it runs.
  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  FakeHostedService service_{authority_};
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::shared_ptr<const VelmoraAgentDraftApi> api_ = make_api();
  std::mutex mutex_;
  std::vector<std::string> log_;
};

// The seed has outer blanks and a CR LF pair, which would show any trimming or newline conversion.
// In the expected body the raw string holds backslash escapes, the JSON spelling of those two
// characters.
TEST_F(DraftApiTest, CreateSendsTheSeedUnchangedWithTheBearerAndDefaultHeaders) {
  service_.answer("POST", "/agents/ai", {.body = kAnswer});
  EXPECT_EQ(create(" a scout\r\nfor leads "), kAnswer);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/agents/ai");
  EXPECT_EQ(sent.body, R"({"prompt":" a scout\r\nfor leads ","commit":true})");
  const std::vector<Header> expected{{"authorization", "Bearer " + std::string(kToken)},
                                     {"content-type", "application/json"},
                                     {"accept", "application/json"},
                                     {"accept-encoding", "identity"},
                                     {"x-app-name", "velmora-zenth"},
                                     {"x-app-version", "0.3.4"}};
  for (const auto& [name, value] : expected) {
    // Looks before calling at, so a missing header is reported as "(none)" under its name instead
    // of throwing and hiding the remaining ones.
    EXPECT_EQ(sent.headers.contains(name) ? sent.headers.at(name) : "(none)", value) << name;
  }
  EXPECT_TRUE(sent.headers.at("user-agent").starts_with("VelmoraZenth/0.3.4")) << sent.headers.at("user-agent");
}

// One scripted answer with the outcome create must report for it; the name also becomes part of
// the test's name.
struct AnswerCase {
  std::string name;
  Answer answer;
  std::optional<HostedDraftError> failure;  // none: the body comes back
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

// Replaces the answer's headers with the given list. Cases that bring their own content-length, or
// want none, pass false for `declare`.
Answer with_headers(std::vector<Header> headers, std::string body = kAnswer, bool declare = true) {
  return {.headers = std::move(headers), .body = std::move(body), .declare_length = declare};
}

// Covers the status, the head, the size cap, the encoding and a broken read in turn. The capped
// body is 65,536 letters and not JSON, yet it is accepted, because create checks UTF-8 and leaves
// parsing to others. One letter more without a declared length is caught in on_body, whereas a
// declared 65537 is refused from the head though the body is short. In the not_utf8 case 0xC3
// opens a two-byte sequence that 0x28 cannot continue.
std::vector<AnswerCase> answer_cases() {
  const Header json{"content-type", "application/json"};
  const std::string cap(kDraftAnswerBodyLimit, 'x');
  return {
      {"status_200", {.body = kAnswer}, std::nullopt},
      {"status_201", {.status = 201, .body = kAnswer}, std::nullopt},
      {"status_202", {.status = 202, .body = kAnswer}, HostedDraftError::Invalid},
      {"status_401", {.status = 401}, HostedDraftError::Unauthorized},
      {"status_404", {.status = 404}, HostedDraftError::Invalid},
      {"status_429", {.status = 429}, HostedDraftError::RateLimited},
      {"status_503", {.status = 503}, HostedDraftError::ServerError},
      {"charset_parameter", with_headers({{"content-type", "application/json; charset=utf-8"}}), std::nullopt},
      {"media_type_in_capitals", with_headers({{"content-type", "Application/JSON"}}), HostedDraftError::Invalid},
      {"other_media_type", with_headers({{"content-type", "text/plain"}}), HostedDraftError::Invalid},
      {"no_media_type", with_headers({}), HostedDraftError::Invalid},
      {"two_lengths", with_headers({json, {"content-length", "105"}, {"content-length", "105"}}, kAnswer, false),
       HostedDraftError::Invalid},
      {"declared_65537", with_headers({json, {"content-length", "65537"}}, kAnswer, false),
       HostedDraftError::Invalid},
      {"undeclared_at_the_cap", with_headers({json}, cap, false), std::nullopt},
      {"undeclared_past_the_cap", with_headers({json}, cap + "x", false), HostedDraftError::Invalid},
      {"gzip", with_headers({json, {"content-encoding", "gzip"}}), HostedDraftError::Invalid},
      {"not_utf8", with_headers({json}, "{\"a\":\"\xC3\x28\"}"), HostedDraftError::Invalid},
      {"breaks_mid_read", {.body = kAnswer, .break_after = 20}, HostedDraftError::Transport},
  };
}

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class DraftAnswerTest : public DraftApiTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DraftAnswerTest, CreateHoldsTheStatusAndHeadRules) {
  const AnswerCase& c = GetParam();
  service_.answer("POST", "/agents/ai", c.answer);
  const auto result = create();
  if (c.failure) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.failure);
  } else {
    // The streamed error() is evaluated only when the assertion fails, which is the one time an
    // error exists to read.
    ASSERT_TRUE(result.has_value()) << static_cast<int>(result.error());
    EXPECT_EQ(*result, c.answer.body);
  }
}

// The case names serve as test-name suffixes, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, DraftAnswerTest, ::testing::ValuesIn(answer_cases()),
                         [](const auto& info) { return info.param.name; });

// No head ever arrives, so the sink's status stays empty and create reports Transport once the
// shortened limit of 1 s has passed.
TEST_F(DraftApiTest, AnAnswerThatNeverComesEndsAtTheRequestLimit) {
  api_ = make_api(1s);
  service_.answer("POST", "/agents/ai", {.hang = true});
  EXPECT_EQ(create().error(), HostedDraftError::Transport);
}

// Blanks trim to nothing, 8,193 bytes exceed the seed limit and the escape character is a control.
// An id of 129 characters or one with a path step fails validation. The empty request list at the
// end shows that each refusal came before the transport was used.
TEST_F(DraftApiTest, RefusedInputIsNeverSent) {
  EXPECT_EQ(create("   \t\n ").error(), HostedDraftError::Invalid);
  EXPECT_EQ(create(std::string(8'193, 's')).error(), HostedDraftError::Invalid);
  EXPECT_EQ(create("a\x1b[2Jb").error(), HostedDraftError::Invalid);
  EXPECT_EQ(create("a scout", "").error(), HostedDraftError::Unauthorized);
  EXPECT_EQ(remove(std::string(129, 'r')).error(), HostedDraftError::Invalid);
  EXPECT_EQ(remove("../agents").error(), HostedDraftError::Invalid);
  EXPECT_EQ(remove("row-1", "").error(), HostedDraftError::Unauthorized);
  EXPECT_TRUE(service_.requests().empty());
}

// The body is not JSON on purpose: a delete is judged by its status, so the content must make no
// difference.
TEST_F(DraftApiTest, DeleteTakesAnyTwoHundredAndAMissingRowAsDone) {
  const std::vector<std::pair<unsigned, std::optional<HostedDraftError>>> cases{
      {200, std::nullopt},
      {204, std::nullopt},
      {404, std::nullopt},
      {401, HostedDraftError::Unauthorized},
      {429, HostedDraftError::RateLimited},
      {503, HostedDraftError::ServerError},
      {400, HostedDraftError::Invalid},
  };
  for (const auto& [status, failure] : cases) {
    service_.answer("DELETE", "/agents/row-1", {.status = status, .body = "not json"});
    const auto result = remove("row-1");
    if (failure) {
      // Turns the result into an optional error first, because error() may not be called on a
      // success; an unexpected success then compares unequal and fails the check.
      EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error()), failure) << status;
    } else {
      EXPECT_TRUE(result.has_value()) << status;
    }
  }
  const auto requests = service_.requests();
  // One request per case also shows that the client does not retry a 401, 429 or 503 by itself.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/agents/row-1");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + std::string(kToken));
}

TEST_F(DraftApiTest, AnUnreachableServiceIsATransportFailure) {
  auto transport = make_draft_transport("0.3.4", authority_.authority_pem, pool_);
  ASSERT_TRUE(transport);
  // A port nobody listens on: the fake's own, once it has gone.
  std::uint16_t port = 0;
  {
    // The inner scope destroys the fake before the calls below, which frees its port; the number
    // is copied out while the fake still exists.
    FakeHostedService gone(authority_);
    port = gone.port();
  }
  const VelmoraAgentDraftApi api(std::move(*transport),
                                 *parse_origin("https://127.0.0.1:" + std::to_string(port) + "/"), "0.3.4");
  const core::SecretText token(kToken);
  EXPECT_EQ(run(api.create(token, "seed")).error(), HostedDraftError::Transport);
  EXPECT_EQ(run(api.delete_row(token, "row-1")).error(), HostedDraftError::Transport);
}

TEST_F(DraftApiTest, TheTokenFromTheSourceIsRetriedOnceAndNeverLogged) {
  // Answers 401 to any token but the refreshed one, so the draft can succeed only on its second
  // attempt.
  service_.on("POST", "/agents/ai", [](const FakeHostedService::Request& request) {
    if (request.headers.at("authorization") == "Bearer tok-REFRESHED") return Answer{.body = kAnswer};
    return Answer{.status = 401};
  });
  FakeTokenSource source;
  // As the drafting service calls it: a 401 gets one refreshed token.
  auto draft = [&]() -> boost::asio::awaitable<std::expected<std::string, HostedDraftError>> {
    // The lambda captures by reference, which holds because `draft` and `source` both outlive the
    // run call below. The first create gets a 401, the source hands out the second token and the
    // next create returns the body, so refreshes ends at 1.
    auto first = co_await source.token();
    auto answer = co_await api_->create(*first, "seed");
    if (answer || answer.error() != HostedDraftError::Unauthorized) co_return answer;
    auto second = co_await source.token_after_unauthorized();
    co_return co_await api_->create(*second, "seed");
  };
  EXPECT_EQ(run(draft()), kAnswer);
  EXPECT_EQ(source.refreshes, 1);
  // Adds a refused delete and a read broken after 3 bytes, so the log search below covers failure
  // paths as well as the successful draft.
  service_.answer("DELETE", "/agents/row-1", {.status = 503});
  EXPECT_FALSE(remove("row-1"));
  service_.answer("POST", "/agents/ai", {.body = kAnswer, .break_after = 3});
  EXPECT_FALSE(create());
  for (const std::string& line : log()) {
    EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
  }
}

// Walks the three outcomes of production: a null pointer without a service, a working client, and
// an error when the certificate file cannot be read.
TEST(DraftApiProduction, IsBuiltFromTheHostedServiceSettingOrNotAtAll) {
  core::BlockingPool pool(1);
  const auto none = VelmoraAgentDraftApi::production(nullptr, pool, "0.3.4");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);

  const auto authority = vz::testing::TestAuthority::create();
  FakeHostedService service(authority);
  service.answer("POST", "/agents/ai", {.body = kAnswer});
  vz::testing::TempDir dir;
  // The authority's PEM goes through a file here, so the successful create further down depends on
  // production reading ca_file and passing its text to the transport.
  const HostedServiceSettings settings{.api_origin = service.origin(),
                                       .web_origin = "https://velmora.example/",
                                       .ca_file = dir.write("ca.pem", authority.authority_pem).string()};
  const auto hosted = open_hosted_service(settings, pool, "0.3.4");
  ASSERT_NE(hosted, nullptr);
  const auto api = VelmoraAgentDraftApi::production(hosted, pool, "0.3.4");
  ASSERT_TRUE(api.has_value() && *api != nullptr);
  boost::asio::io_context io;
  const core::SecretText token(kToken);
  auto held = [&]() -> boost::asio::awaitable<std::optional<std::expected<std::string, HostedDraftError>>> {
    co_return co_await (*api)->create(token, "seed");
  };
  // `held` is a named local because its captures live in the lambda object, which has to last
  // until the coroutine completes.
  EXPECT_EQ(*vz::testing::run_to_completion(io, held()), kAnswer);

  // Changes a copy of the opened service, so the missing certificate file is the only difference
  // from the settings that worked above.
  auto unusable = *hosted;
  unusable.settings.ca_file = (dir / "missing.pem").string();
  const auto refused =
      VelmoraAgentDraftApi::production(std::make_shared<const HostedService>(unusable), pool, "0.3.4");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), domain::AgentDraftingErrorKind::Unavailable);
}

}  // namespace
}  // namespace vz::account::draft_api_test
