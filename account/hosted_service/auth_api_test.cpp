/*
 * Tests the sign-in client's answer rules at two levels. Origin parsing, status and error code
 * mapping and secret text checks are called directly, while the answer finisher is fed by a
 * scripted transport that replays a head and body pieces from memory. The fixture further down
 * repeats the important cases over TLS against a fake service, where certificates, time-outs and
 * broken connections are real. Coroutines are run to completion on a local io_context, so each
 * test reads as plain sequential code.
 */
#include "account/hosted_service/auth_api.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <mutex>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"

namespace vz::account {
namespace {

using namespace std::chrono_literals;
using platform::HttpExchangeFailure;
using platform::HttpHeaderLine;
using vz::testing::error_of;
using vz::testing::FakeHostedService;

// ---------------------------------------------------------------------------
// Origins.

TEST(ParseOrigin, OnlyABareHttpsOriginIsAService) {
  // The refused rows differ from a bare https origin in one respect each: a path, a query, a
  // fragment, user information, another scheme or no scheme. A missing final slash and an explicit
  // port are both allowed.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"https://api.velmora.example/", true},
      {"https://api.velmora.example", true},
      {"https://api.velmora.example:8443/", true},
      {"https://api.velmora.example/v1", false},
      {"https://api.velmora.example/?x=1", false},
      {"https://api.velmora.example/#top", false},
      {"https://me@api.velmora.example/", false},
      {"https://me:pw@api.velmora.example/", false},
      {"http://api.velmora.example/", false},
      {"ftp://api.velmora.example/", false},
      {"api.velmora.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_origin(c.text).has_value(), c.accepted) << c.text;
  // A refused origin reports Rejected, which keeps a bad address apart from a service that could
  // not be reached.
  EXPECT_EQ(error_of(parse_origin("http://api.velmora.example/")), AuthApiFailure::Rejected);
  // The scheme's own port is the same origin as none.
  EXPECT_EQ(parse_origin("https://API.velmora.example:443")->serialized, "https://api.velmora.example/");
}

// ---------------------------------------------------------------------------
// Finishing answers, with the transport scripted.

struct Scripted {
  std::uint16_t status = 200;
  std::vector<HttpHeaderLine> headers;
  // Each element becomes one on_body call, so a test decides where the body is cut.
  std::vector<std::string> pieces;
  bool breaks = false;  // the connection fails after the pieces
};

// Plays a script into the sink in the order a connection would: head, pieces, end. When the sink
// returns false the exchange ends with Stopped, which leaves it to the finisher to report why it
// refused.
class ScriptedTransport final : public platform::HttpTransport {
 public:
  explicit ScriptedTransport(Scripted script) : script_(std::move(script)) {}
  // Mutable because exchange is const. A piece is counted before it is offered, so a refused piece
  // is included and 0 means the head alone was refused.
  mutable std::size_t pieces_taken = 0;

  boost::asio::awaitable<std::expected<void, HttpExchangeFailure>> exchange(
      platform::HttpRequest, platform::HttpResponseSink& sink) const override {
    if (!sink.on_head(script_.status, script_.headers)) co_return std::unexpected(HttpExchangeFailure::Stopped);
    for (const std::string& piece : script_.pieces) {
      ++pieces_taken;
      if (!sink.on_body(piece)) co_return std::unexpected(HttpExchangeFailure::Stopped);
    }
    // Reached only when the sink took every piece, so a scripted break never hides a refusal by
    // the sink.
    if (script_.breaks) co_return std::unexpected(HttpExchangeFailure::BodyBroken);
    co_return std::expected<void, HttpExchangeFailure>{};
  }

 private:
  Scripted script_;
};

// Borrows the transport and blocks until the coroutine ends, so the caller can read pieces_taken
// afterwards.
std::expected<FinishedResponse, ResponseFailure> finish(const ScriptedTransport& transport) {
  boost::asio::io_context io;
  return vz::testing::run_to_completion(io, finish_response(transport, platform::HttpRequest{}));
}

// Builds filler of exactly `bytes` bytes, with the remainder in the last piece: 262'145 gives four
// pieces of 65'536 and one of a single byte, while 16'385 fits in one piece. Zero bytes give no
// pieces.
std::vector<std::string> pieces_of(std::size_t bytes, std::size_t piece = 65'536) {
  std::vector<std::string> out;
  for (std::size_t done = 0; done < bytes; done += piece) out.emplace_back(std::min(piece, bytes - done), 'x');
  return out;
}

// The limits are inclusive and depend on the status: 262'144 bytes pass for a 200 and 16'384 for a
// 404, and one byte more is refused. The declared rows reach the same verdict from the
// content-length header.
TEST(FinishResponse, BodiesAreBoundedByTheirStatus) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::size_t bytes;
    bool declared;
    bool accepted;
  } cases[] = {
      {"success at its limit", 200, 262'144, false, true},
      {"success one byte over", 200, 262'145, false, false},
      {"success declared at its limit", 200, 262'144, true, true},
      {"success declared over", 200, 262'145, true, false},
      {"error at its limit", 404, 16'384, false, true},
      {"error one byte over", 404, 16'385, false, false},
  };
  for (const Case& c : cases) {
    Scripted script{c.status, {{"content-type", "application/json"}}, pieces_of(c.bytes), false};
    // The declared length is the true one, so the declared row that is over its limit can be
    // refused on the head, before any piece is taken.
    if (c.declared) script.headers.push_back({"content-length", std::to_string(c.bytes)});
    // The script is copied in, not moved, because its pieces are counted again below.
    ScriptedTransport transport(script);
    auto finished = finish(transport);
    EXPECT_EQ(finished.has_value(), c.accepted) << c.name;
    if (finished) {
      EXPECT_EQ(finished->body.size(), c.bytes) << c.name;
    }
    if (!c.accepted) {
      EXPECT_EQ(error_of(finished).kind, FinishFailure::Invalid) << c.name;
      // The status survives the refusal, since request_failure needs it to choose the failure
      // class.
      EXPECT_EQ(error_of(finished).status, c.status) << c.name;
      // Refused as soon as it would pass the limit: nothing more is read.
      EXPECT_LE(transport.pieces_taken, c.declared ? 0u : script.pieces.size()) << c.name;
    }
  }
}

// A repeated header is refused even when both values agree, and an empty value is not treated as
// an absent header. The length past 64 bits is 2^64, one more than the largest value that fits.
// The encoding name is compared without regard to case.
TEST(FinishResponse, LengthAndEncodingHeadersAreReadStrictly) {
  struct Case {
    std::string name;
    std::vector<HttpHeaderLine> headers;
    bool accepted;
  } cases[] = {
      {"no length", {}, true},
      {"the length", {{"content-length", "2"}}, true},
      {"a plus sign", {{"content-length", "+2"}}, false},
      {"a list", {{"content-length", "2, 2"}}, false},
      {"empty", {{"content-length", ""}}, false},
      {"two lengths", {{"content-length", "2"}, {"content-length", "2"}}, false},
      {"past 64 bits", {{"content-length", "18446744073709551616"}}, false},
      {"identity", {{"content-encoding", "IdEnTiTy"}}, true},
      {"gzip", {{"content-encoding", "gzip"}}, false},
      {"two encodings", {{"content-encoding", "identity"}, {"content-encoding", "identity"}}, false},
      {"an empty encoding", {{"content-encoding", ""}}, false},
  };
  for (const Case& c : cases) {
    // The body is two bytes long, so "2" is its true length and rows such as "+2" and "2, 2" fail
    // on their form, not on a mismatch.
    ScriptedTransport transport({200, c.headers, {"{}"}, false});
    auto finished = finish(transport);
    EXPECT_EQ(finished.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(error_of(finished).kind, FinishFailure::Invalid) << c.name;
    }
  }
}

// Case and parameters after the semicolon do not matter, but the media type must match whole:
// "application/jsonx" is not taken for JSON by its prefix. A missing or repeated header falls to
// Other instead of failing the answer.
TEST(FinishResponse, ContentTypesAreClassifiedByTheirMediaType) {
  struct Case {
    std::vector<HttpHeaderLine> headers;
    ContentClass expected;
  } cases[] = {
      {{{"content-type", "Application/JSON; charset=utf-8"}}, ContentClass::Json},
      {{{"content-type", "application/problem+json"}}, ContentClass::ProblemJson},
      {{{"content-type", "application/jsonx"}}, ContentClass::Other},
      {{{"content-type", "application/json"}, {"content-type", "application/json"}}, ContentClass::Other},
      {{{"content-type", "text/html"}}, ContentClass::Other},
      {{}, ContentClass::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_content_type(c.headers), c.expected);
}

// The same break gives different failures by status: a 200 cut short becomes Unavailable, while a
// 404 cut short keeps the class of its status, InvalidResponse.
TEST(FinishResponse, ABrokenBodyIsAReadFailureWithItsStatus) {
  ScriptedTransport transport({200, {}, {"{\"par"}, true});
  auto finished = finish(transport);
  // ReadFailed and not Invalid, because the transport broke off and no answer rule was violated.
  EXPECT_EQ(error_of(finished).kind, FinishFailure::ReadFailed);
  EXPECT_EQ(request_failure(error_of(finished)), AuthApiFailure::Unavailable);
  ScriptedTransport failing_error({404, {}, {"{\"par"}, true});
  EXPECT_EQ(request_failure(error_of(finish(failing_error))), AuthApiFailure::InvalidResponse);
}

// The rows sit at the edges of the ranges: 299 is still a success and 301 is not, 599 is still
// transient and 600 is not. Among the 4xx rows, only 401, 408, 425 and 429 differ from
// InvalidResponse.
TEST(StatusFailure, EveryStatusOutsideSuccessHasItsClass) {
  struct Case {
    std::uint16_t status;
    std::optional<AuthApiFailure> expected;
  } cases[] = {
      {200, std::nullopt},
      {299, std::nullopt},
      {301, AuthApiFailure::InvalidResponse},
      {400, AuthApiFailure::InvalidResponse},
      {401, AuthApiFailure::Unauthorized},
      {403, AuthApiFailure::InvalidResponse},
      {408, AuthApiFailure::Unavailable},
      {425, AuthApiFailure::Unavailable},
      {429, AuthApiFailure::Unavailable},
      {500, AuthApiFailure::Unavailable},
      {599, AuthApiFailure::Unavailable},
      {600, AuthApiFailure::InvalidResponse},
  };
  for (const Case& c : cases) EXPECT_EQ(status_failure(c.status), c.expected) << c.status;
  // Without a status no head arrived to judge by, so the failure counts as Unavailable.
  EXPECT_EQ(request_failure({std::nullopt, FinishFailure::ReadFailed}), AuthApiFailure::Unavailable);
  EXPECT_EQ(request_failure({200, FinishFailure::Invalid}), AuthApiFailure::InvalidResponse);
  // The status outranks the refusal: a 503 with an invalid body is still Unavailable, whereas the
  // 200 above has no failure class of its own and becomes InvalidResponse.
  EXPECT_EQ(request_failure({503, FinishFailure::Invalid}), AuthApiFailure::Unavailable);
}

// The code must be a string member of a top-level object and match in exact case; other members
// are ignored. White space after the object is accepted, a second value is not. The same text
// typed as Other yields nothing, so the content class is a gate before the body counts.
TEST(ErrorCode, OnlyRecognisedCodesOfJsonBodiesAreRead) {
  struct Case {
    ContentClass content;
    std::string body;
    std::optional<ServiceErrorCode> expected;
  } cases[] = {
      {ContentClass::ProblemJson, R"({"title":"x","code":"AUTH_REFRESH_REVOKED","n":1})",
       ServiceErrorCode::AuthRefreshRevoked},
      {ContentClass::Json, R"({"code":"AUTH_REFRESH_REVOKED"})", ServiceErrorCode::AuthRefreshRevoked},
      {ContentClass::Json, R"({"code":"VAL_VALIDATION_ERROR"}  )", ServiceErrorCode::ValValidationError},
      {ContentClass::Other, R"({"code":"AUTH_REFRESH_REVOKED"})", std::nullopt},
      {ContentClass::Json, R"({"code":"auth_refresh_revoked"})", std::nullopt},
      {ContentClass::Json, R"({"code":"SOMETHING_ELSE"})", std::nullopt},
      {ContentClass::Json, R"({"code":null})", std::nullopt},
      {ContentClass::Json, R"({"code":7})", std::nullopt},
      {ContentClass::Json, R"(["AUTH_REFRESH_REVOKED"])", std::nullopt},
      {ContentClass::Json, R"({"code":"AUTH_REFRESH_REVOKED"} {})", std::nullopt},
      {ContentClass::Json, "not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(error_code({400, c.content, c.body}), c.expected) << c.body;
}

// The size limit is inclusive. U+0085 is a control character outside ASCII, encoded in UTF-8 as
// two bytes above 0x7f, so a check for low bytes alone would miss it.
TEST(ValidSecretText, TokensAreTrimmedBoundedAndFreeOfControls) {
  EXPECT_TRUE(valid_secret_text(std::string(16'384, 't'), 16'384));
  EXPECT_FALSE(valid_secret_text(std::string(16'385, 't'), 16'384));
  EXPECT_FALSE(valid_secret_text("", 16'384));
  EXPECT_FALSE(valid_secret_text("token ", 16'384));
  EXPECT_FALSE(valid_secret_text("tok\nen", 16'384));
  EXPECT_FALSE(valid_secret_text("tok\u0085en", 16'384));
}

// ---------------------------------------------------------------------------
// The real client against the fake hosted service over TLS.

class HostedClientTest : public ::testing::Test {
 protected:
  // An empty `extra_trust` leaves the test authority unknown to the client, which is how a test
  // provokes a refused certificate.
  HostedClient client(std::string extra_trust, std::chrono::milliseconds total = 20s) {
    auto built = build_client({.app_version = "0.3.4", .total_timeout = total, .extra_trust_pem = std::move(extra_trust)},
                              pool_);
    EXPECT_TRUE(built);
    return std::move(*built);
  }
  // The fake's address passes through parse_origin like a configured one. Origin, client and path
  // need only outlive this call, because the coroutine is finished before it returns.
  std::expected<FinishedResponse, ResponseFailure> get(const HostedClient& client, std::string_view path) {
    auto origin = parse_origin(service_.origin());
    EXPECT_TRUE(origin);
    return vz::testing::run_to_completion(io_, client.fetch(client.request(platform::HttpMethod::Get, *origin, path)));
  }

  // The declaration order matters: the service is built from the authority, so the authority must
  // come first. Destruction runs in reverse, so the context and the pool go before the service.
  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  FakeHostedService service_{authority_};
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
};

TEST_F(HostedClientTest, ARoundTripOverTlsWithTheTestAuthority) {
  service_.answer("GET", "/auth/me", {.body = R"({"success":true})"});
  auto answer = get(client(authority_.authority_pem), "/auth/me");
  ASSERT_TRUE(answer) << "status " << (answer ? 0 : answer.error().status.value_or(0));
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->content_class, ContentClass::Json);
  EXPECT_EQ(answer->body, R"({"success":true})");
  // An ASSERT, because the next line indexes the first request.
  ASSERT_EQ(service_.requests().size(), 1u);
  const auto headers = service_.requests()[0].headers;
  EXPECT_EQ(headers.at("accept"), "application/json");
  EXPECT_EQ(headers.at("accept-encoding"), "identity");
  EXPECT_EQ(headers.at("x-app-name"), "velmora-zenth");
  EXPECT_EQ(headers.at("x-app-version"), "0.3.4");
  // The version handed to build_client must appear both here and in x-app-version.
  EXPECT_EQ(headers.at("user-agent"), "VelmoraZenth/0.3.4 (Linux)");
}

// Checks the refusal twice: on the bare transport for its raw failure and log line, then through
// the client for the failure callers see.
TEST_F(HostedClientTest, WithoutTheAuthorityTheCertificateIsRefused) {
  service_.answer("GET", "/auth/me", {});
  auto transport = platform::make_native_http_transport({.user_agent = "test"}, pool_);
  ASSERT_TRUE(transport);
  // Accepts everything, so a failure of the exchange can only come from the transport.
  struct Ignore final : platform::HttpResponseSink {
    bool on_head(std::uint16_t, const std::vector<HttpHeaderLine>&) override { return true; }
    bool on_body(std::string_view) override { return true; }
  } sink;
  platform::HttpRequest request;
  request.url = service_.origin() + "auth/me";
  // The lock lets the sink be called from another thread, such as one of the pool's.
  std::mutex logged_mutex;
  std::vector<std::string> logged;
  core::set_log_sink([&](std::string_view line) {
    const std::scoped_lock lock(logged_mutex);
    logged.emplace_back(line);
  });
  auto exchanged = vz::testing::run_to_completion(io_, (*transport)->exchange(std::move(request), sink));
  // The sink captures locals by reference, so it is removed before an ASSERT below can return and
  // leave it dangling.
  core::set_log_sink({});
  EXPECT_EQ(error_of(exchanged), HttpExchangeFailure::Untrusted);
  // The refusal is no silent outage: the log names the host and the cause.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("WARN"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("http.certificate_refused"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("127.0.0.1:" + std::to_string(service_.port())), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("certificate_not_trusted"), std::string::npos) << logged[0];
  // The request path must stay out of the log line.
  EXPECT_EQ(logged[0].find("auth/me"), std::string::npos) << logged[0];
  EXPECT_EQ(request_failure(error_of(get(client(""), "/auth/me"))), AuthApiFailure::Untrusted);
  EXPECT_TRUE(service_.requests().empty()) << "nothing reaches an unchecked service";
}

TEST_F(HostedClientTest, UnusableAnswersOfTheServiceAreRefused) {
  // One byte over the limit of a 200; sent undeclared below, it can only be caught while the body
  // is read.
  const std::string big(262'145, 'x');
  struct Case {
    std::string name;
    FakeHostedService::Answer answer;
    AuthApiFailure expected;
  } cases[] = {
      {"two lengths",
       {.headers = {{"content-type", "application/json"}, {"content-length", "2"}, {"content-length", "2"}},
        .declare_length = false},
       AuthApiFailure::InvalidResponse},
      {"gzip", {.headers = {{"content-encoding", "gzip"}}}, AuthApiFailure::InvalidResponse},
      {"too large, undeclared", {.body = big, .declare_length = false}, AuthApiFailure::InvalidResponse},
      {"broken mid-read", {.body = std::string(4'096, 'x'), .break_after = 1'000}, AuthApiFailure::Unavailable},
      {"a busy service", {.status = 503}, AuthApiFailure::Unavailable},
      {"a refused token", {.status = 401}, AuthApiFailure::Unauthorized},
      {"a redirect is not followed", {.status = 302, .headers = {{"location", "/elsewhere"}}},
       AuthApiFailure::InvalidResponse},
  };
  // One client serves all rows, so a refused or broken answer must not spoil the request after it.
  HostedClient trusted = client(authority_.authority_pem);
  for (const Case& c : cases) {
    service_.answer("GET", "/case", c.answer);
    auto answer = get(trusted, "/case");
    // A case can fail in two places: no finished answer, or a finished one whose status is a
    // failure. An answer accepted as a success leaves this empty and matches no row.
    std::optional<AuthApiFailure> failure;
    if (!answer) failure = request_failure(answer.error());
    else failure = status_failure(answer->status);
    EXPECT_EQ(failure, c.expected) << c.name;
  }
}

TEST_F(HostedClientTest, AHungAnswerEndsAtTheTotalTimeOut) {
  service_.answer("GET", "/auth/me", {.hang = true});
  // Long enough for the connection and the request to be made on a loaded
  // machine; the answer never comes.
  auto answer = get(client(authority_.authority_pem, 2s), "/auth/me");
  EXPECT_EQ(request_failure(error_of(answer)), AuthApiFailure::Unavailable);
  // The request did arrive, so the time ran out waiting for the answer, and it was not sent again.
  EXPECT_EQ(service_.requests().size(), 1u);
}

}  // namespace
}  // namespace vz::account
