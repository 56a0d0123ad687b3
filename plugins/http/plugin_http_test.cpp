// The plugin transport against a TLS service on this machine, reached as a
// public host name: a fake resolver answers the name, the test route sends
// the connection to 127.0.0.1 with the test's authority trusted, and the
// socket check sees the address it truly connects to.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/http/plugin_http.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::plugins {
namespace {

using platform::HttpMethod;
using platform::IpAddress;
using testing::FakeHostedService;

constexpr const char* kHost = "plugin.example.com";

// Answers chosen addresses for chosen names; fails every other name.
class ChosenAddresses final : public platform::NameResolver {
 public:
  // Lookups run on blocking-pool threads while a test may change the answers, hence the lock. A
  // name stored with an empty list is a successful lookup without addresses, unlike an unknown
  // name, which fails.
  std::expected<std::vector<IpAddress>, platform::ResolveError> resolve(const std::string& host) const override {
    std::lock_guard lock(mutex_);
    auto found = answers_.find(host);
    if (found == answers_.end()) return std::unexpected(platform::ResolveError::Failed);
    return found->second;
  }
  // Replaces an earlier answer, which lets a test re-point a name between two requests.
  void answer(std::string host, std::vector<IpAddress> addresses) {
    std::lock_guard lock(mutex_);
    answers_[std::move(host)] = std::move(addresses);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<IpAddress>> answers_;
};

// Dereferences the parse result unchecked, so the texts must be valid addresses.
std::vector<IpAddress> addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* text : texts) out.push_back(*IpAddress::parse(text));
  return out;
}

class PluginHttpTest : public ::testing::Test {
 protected:
  // Gives the host a public address up front, so tests that are not about resolution pass the
  // address check.
  PluginHttpTest() { resolver_->answer(kHost, addresses({"8.8.8.8"})); }

  // Returns null on failure, so tests assert on it before use. A local_port of 0 leaves the local
  // URL at port 8000.
  std::unique_ptr<PluginHttp> transport(bool admit_test_service = true, std::uint16_t local_port = 0) {
    auto made = PluginHttp::create_for_tests(runtime_.blocking(), clock_,
                                             {.resolver = resolver_,
                                              .tls_port = service_.port(),
                                              .local_port = local_port,
                                              .extra_trust_pem = authority_.authority_pem,
                                              .admit_test_service = admit_test_service});
    return made ? std::move(*made) : nullptr;
  }

  // Sends a POST when there is a body and a GET otherwise, and blocks until the answer is in. A
  // URL refused by the parser comes back the same way as one refused by the transport, so tests
  // need not care which of them said no.
  std::expected<HttpResponse, PluginError> send(const PluginHttp& http, std::string_view url,
                                                std::optional<std::string_view> body = std::nullopt,
                                                Local local = Local::Refused) {
    auto parsed = parse_plugin_url(url);
    if (!parsed) return std::unexpected(parsed.error());
    PluginHeaders headers;
    headers.insert("accept", "application/json, text/event-stream");
    const HttpMethod method = body ? HttpMethod::Post : HttpMethod::Get;
    // Waiting right here keeps `parsed` and `headers` alive for as long as the request reads them.
    return testing::start_future(runtime_.executor(), http.request(method, *parsed, headers, body, local)).get();
  }

  std::string url(std::string_view path = "/mcp") const { return std::string("https://") + kHost + std::string(path); }

  // The order of members matters: service_ is built from authority_, and runtime_ comes last so
  // that it is destroyed first, before the clock, resolver and service its requests use.
  testing::TestAuthority authority_ = testing::TestAuthority::create({kHost, "two.example.com", "three.example.com"});
  FakeHostedService service_{authority_};
  std::shared_ptr<ChosenAddresses> resolver_ = std::make_shared<ChosenAddresses>();
  core::SystemClock clock_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(PluginHttpTest, ReachesAPinnedPublicNameWithoutProxyOrRedirect) {
  // A proxy in the environment would swallow the request if it were used.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  service_.answer("POST", "/mcp", {.body = R"({"ok":true})"});
  service_.answer("GET", "/moved", {.status = 301, .headers = {{"location", "/mcp"}}, .body = ""});
  auto http = transport();
  ASSERT_NE(http, nullptr);

  // Sent with a body but without a content type, for the header check further down.
  auto answer = send(*http, url(), R"({"jsonrpc":"2.0","id":1})");
  auto moved = send(*http, url("/moved"));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");

  // Asserted only after the variables are cleared: a failing ASSERT_ leaves the test at once and
  // would pass the proxy settings on to later tests.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 301);
  const auto requests = service_.requests();
  // A followed redirect would have added a third request, for /mcp.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "VelmoraZenth/Plugins");
  // The Host header carries the public name although the socket goes to 127.0.0.1.
  EXPECT_EQ(requests[0].headers.at("host"), kHost);
  // The transport adds no content type of its own.
  EXPECT_EQ(requests[0].headers.count("content-type"), 0u);
  EXPECT_EQ(requests[1].target, "/moved");
}

// A body_bytes of 0 means a GET without a body.
struct Refusal {
  std::string_view name;
  std::vector<IpAddress> resolved;  // what the test host resolves to
  std::string url;
  std::size_t body_bytes;
  PluginError error;
};

TEST_F(PluginHttpTest, RefusesEachClassBeforeAnythingReachesTheService) {
  std::vector<IpAddress> many(32, *IpAddress::parse("8.8.8.8"));
  // Index 31 is the 32nd address, the last one inside kPinnedAddressLimit, so it is still checked.
  many[31] = *IpAddress::parse("10.0.0.5");
  const std::string name = std::string("https://") + kHost;
  // InvalidRequest marks a request refused by the rules, Unreachable a name that could not be
  // resolved. In the "unknown name" row the empty list belongs to kHost; the name asked for has no
  // entry at all.
  const Refusal refusals[] = {
      {"private address", addresses({"10.0.0.5"}), name + "/mcp", 0, PluginError::InvalidRequest},
      {"one private among two", addresses({"8.8.8.8", "10.0.0.5"}), name + "/mcp", 0, PluginError::InvalidRequest},
      {"private as the 32nd", many, name + "/mcp", 0, PluginError::InvalidRequest},
      {"mapped private", addresses({"::ffff:10.0.0.1"}), name + "/mcp", 0, PluginError::InvalidRequest},
      {"no address", {}, name + "/mcp", 0, PluginError::InvalidRequest},
      {"port 8443", addresses({"8.8.8.8"}), name + ":8443/mcp", 0, PluginError::InvalidRequest},
      {"plain http", addresses({"8.8.8.8"}), std::string("http://") + kHost + "/mcp", 0, PluginError::InvalidRequest},
      {"the local url without the allowance", {}, "http://127.0.0.1:8000/mcp", 0, PluginError::InvalidRequest},
      {"unknown name", {}, "https://unknown.example.com/mcp", 0, PluginError::Unreachable},
      {"body over the limit", addresses({"8.8.8.8"}), name + "/mcp", kPluginBodyLimit + 1, PluginError::InvalidRequest},
  };
  auto http = transport();
  ASSERT_NE(http, nullptr);
  for (const Refusal& refusal : refusals) {
    // Set anew for each row, so no row depends on the answer left by the one before.
    resolver_->answer(kHost, refusal.resolved);
    const std::string body(refusal.body_bytes, 'x');
    auto answer = send(*http, refusal.url, refusal.body_bytes ? std::optional<std::string_view>(body) : std::nullopt);
    EXPECT_EQ(testing::error_of(answer), refusal.error) << refusal.name;
  }
  // Checked once after the loop, so it covers all rows: a refusal that came too late would have
  // left a request here.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(PluginHttpTest, ChecksTheServiceCertificateAgainstTheTrustedAuthorities) {
  // Needed for the successful request at the end; both cases before it stop at the certificate.
  service_.answer("GET", "/mcp", {.body = "{}"});
  // The same route, without the test's authority among the trusted ones.
  auto untrusting = PluginHttp::create_for_tests(runtime_.blocking(), clock_,
                                                 {.resolver = resolver_, .tls_port = service_.port()});
  ASSERT_TRUE(untrusting.has_value());
  auto trusting = transport();
  ASSERT_NE(trusting, nullptr);
  // The service's certificate names only kHost.
  resolver_->answer("other.example.com", addresses({"8.8.8.8"}));
  struct Case {
    const char* name;
    const PluginHttp* http;
    std::string url;
    const char* cause;
  };
  // Each row breaks one condition: the first has the right name but lacks the authority, the
  // second trusts the authority but asks for a name the certificate does not list.
  const Case cases[] = {
      {"authority not trusted", untrusting->get(), url(), "certificate_not_trusted"},
      {"another name", trusting.get(), "https://other.example.com/mcp", "name_mismatch"},
  };
  for (const Case& c : cases) {
    // Log lines can come from the thread that runs the exchange, so the list needs a lock.
    std::mutex logged_mutex;
    std::vector<std::string> logged;
    core::set_log_sink([&](std::string_view line) {
      const std::scoped_lock lock(logged_mutex);
      logged.emplace_back(line);
    });
    auto answer = send(*c.http, c.url);
    // The sink refers to locals of this loop turn, so it is removed before they go and before an
    // ASSERT_ can leave the test.
    core::set_log_sink({});
    // Told apart from an outage, and the log says why.
    EXPECT_EQ(testing::error_of(answer), PluginError::CertificateUntrusted) << c.name;
    // Exactly one line: a refusal is neither silent nor logged twice.
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_NE(logged[0].find("http.certificate_refused"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find(c.cause), std::string::npos) << logged[0];
  }
  EXPECT_TRUE(service_.requests().empty());
  // The same service answers once name and authority both fit, so the failures above came from the
  // certificate and not from a service that was down.
  EXPECT_TRUE(send(*trusting, url()).has_value());
}

TEST_F(PluginHttpTest, TheSocketCheckStopsAConnectionToAnAddressItDoesNotAdmit) {
  // The name checks out, but the connection would go to 127.0.0.1.
  auto http = transport(/*admit_test_service=*/false);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(testing::error_of(send(*http, url())), PluginError::Unreachable);
  EXPECT_TRUE(service_.requests().empty());
}

struct SecondLookup {
  std::string_view name;
  std::vector<IpAddress> resolved;  // the name's answer to the second request
  bool answered;
  std::size_t connections;  // opened for both requests
};

TEST_F(PluginHttpTest, AKeptConnectionServesOnlyTheNameAtTheSameCheckedAddresses) {
  service_.keep_alive(true);
  service_.answer_everything({.body = "{}"});
  auto http = transport();
  ASSERT_NE(http, nullptr);
  const SecondLookup cases[] = {
      {"the same address", addresses({"8.8.8.8"}), true, 1},
      {"another public address", addresses({"1.1.1.1"}), true, 2},
      {"re-pointed at a private address", addresses({"10.0.0.5"}), false, 1},
      {"loopback beside the first address", addresses({"8.8.8.8", "127.0.0.1"}), false, 1},
  };
  for (const SecondLookup& second : cases) {
    // The service counts over the whole test, so each row compares with the numbers at its start.
    const std::size_t connections = service_.connections();
    const std::size_t requests = service_.requests().size();
    {
      // Lives just for this block, so the next row starts with no kept connection and no recorded
      // pins.
      auto kept = http->keeping_connections(kKeptPluginConnections);
      resolver_->answer(kHost, addresses({"8.8.8.8"}));
      ASSERT_TRUE(send(*kept, url()).has_value()) << second.name;
      resolver_->answer(kHost, second.resolved);
      auto answer = send(*kept, url("/second"));
      EXPECT_EQ(answer.has_value(), second.answered) << second.name;
      if (!second.answered) {
        EXPECT_EQ(testing::error_of(answer), PluginError::InvalidRequest) << second.name;
      }
    }
    EXPECT_EQ(service_.connections() - connections, second.connections) << second.name;
    // A refused second request must not arrive, even though an open connection to the service is
    // at hand.
    EXPECT_EQ(service_.requests().size() - requests, second.answered ? 2u : 1u) << second.name;
  }
  // Without keeping, every request has a connection of its own.
  resolver_->answer(kHost, addresses({"8.8.8.8"}));
  // Here the plain transport is used, whose requests are not marked for reuse.
  const std::size_t connections = service_.connections();
  ASSERT_TRUE(send(*http, url()).has_value());
  ASSERT_TRUE(send(*http, url()).has_value());
  EXPECT_EQ(service_.connections() - connections, 2u);
}

TEST_F(PluginHttpTest, AKeptConnectionIsNeverOneTheSocketCheckRefused) {
  service_.keep_alive(true);
  service_.answer_everything({.body = "{}"});
  auto refusing = transport(/*admit_test_service=*/false);
  ASSERT_NE(refusing, nullptr);
  auto kept = refusing->keeping_connections(kKeptPluginConnections);
  EXPECT_EQ(testing::error_of(send(*kept, url())), PluginError::Unreachable);
  // The second try matters: if the refused socket had been kept, this request could travel over it
  // without being checked as a new one.
  EXPECT_EQ(testing::error_of(send(*kept, url())), PluginError::Unreachable);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(PluginHttpTest, AKeptConnectionCarriesLaterRequestsUntilTheServiceClosesIt) {
  service_.keep_alive(true);
  service_.answer_everything({.body = "{}"});
  auto http = transport();
  ASSERT_NE(http, nullptr);
  auto kept = http->keeping_connections(kKeptPluginConnections);
  // The five requests have equal pins, so the connection opened by the first one carries the other
  // four.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(*kept, url(), R"({"jsonrpc":"2.0","id":1})").has_value()) << i;
  EXPECT_EQ(service_.connections(), 1u);

  // The closed connection is found out before it is used: the next request
  // goes once, on a fresh connection, and is answered.
  service_.close_idle();
  ASSERT_TRUE(send(*kept, url(), R"({"jsonrpc":"2.0","id":2})").has_value());
  EXPECT_EQ(service_.connections(), 2u);
  // Five requests before the close and one after it: the sixth was not sent a second time.
  EXPECT_EQ(service_.requests().size(), 6u);

  // The kept connections close with the transport that kept them.
  kept.reset();
  // The service notices the close in its own time, so the test waits for it, up to five seconds.
  EXPECT_TRUE(service_.wait_for_connections_ended(1, std::chrono::seconds(5)));
}

// `seen` counts arrivals at the service, so 2 means that the transport repeated the request by
// itself.
struct DroppedRequest {
  std::string_view name;
  std::optional<std::string_view> body;  // none: a GET
  std::size_t seen;                      // times the service read it
};

TEST_F(PluginHttpTest, ARequestThatMayHaveReachedTheServiceIsNeverSentTwice) {
  service_.keep_alive(true);
  service_.answer_everything({.body = "{}"});
  // The service reads such a request and then drops the connection without an answer, so the
  // client cannot know whether it was acted upon.
  service_.answer("POST", "/gone", {.drop = true});
  service_.answer("GET", "/gone", {.drop = true});
  auto http = transport();
  ASSERT_NE(http, nullptr);
  const DroppedRequest cases[] = {
      {"a POST whose body went out", R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", 1},
      // A GET may be repeated: once more, on a fresh connection.
      {"a GET", std::nullopt, 2},
  };
  for (const DroppedRequest& c : cases) {
    auto kept = http->keeping_connections(kKeptPluginConnections);
    // Opens the connection, so that the request to /gone travels on a kept one.
    ASSERT_TRUE(send(*kept, url(), R"({"jsonrpc":"2.0","id":1})").has_value()) << c.name;
    // Taken after the opening request, so the difference below counts /gone alone.
    const std::size_t before = service_.requests().size();
    // The kept connection dies under the request, after the service read it.
    EXPECT_EQ(testing::error_of(send(*kept, url("/gone"), c.body)), PluginError::Unreachable) << c.name;
    EXPECT_EQ(service_.requests().size() - before, c.seen) << c.name;
  }
}

TEST_F(PluginHttpTest, AKeptTransportKeepsAtMostItsBoundOfConnections) {
  service_.keep_alive(true);
  service_.answer_everything({.body = "{}"});
  for (const char* host : {"two.example.com", "three.example.com"}) resolver_->answer(host, addresses({"8.8.8.8"}));
  auto http = transport();
  ASSERT_NE(http, nullptr);
  auto kept = http->keeping_connections(2);
  const auto at = [](std::string_view host) { return "https://" + std::string(host) + "/mcp"; };
  // Three hosts need three connections, one more than the bound of 2.
  for (const char* host : {kHost, "two.example.com", "three.example.com"}) ASSERT_TRUE(send(*kept, at(host))) << host;
  EXPECT_EQ(service_.connections(), 3u);
  // The third one left open closed the one idle longest.
  EXPECT_TRUE(service_.wait_for_connections_ended(1, std::chrono::seconds(5)));
  // This host was used last, so its connection is still open and the count stays at 3.
  ASSERT_TRUE(send(*kept, at("three.example.com")));
  EXPECT_EQ(service_.connections(), 3u);
  // kHost was idle longest and lost its connection, so it needs a fourth.
  ASSERT_TRUE(send(*kept, at(kHost)));
  EXPECT_EQ(service_.connections(), 4u);
}

TEST_F(PluginHttpTest, AnUnreachableOr33rdAddressIsNeverChecked) {
  std::vector<IpAddress> many(32, *IpAddress::parse("8.8.8.8"));
  // The private address is the 33rd, at index 32. The list is cut to 32 entries before the check,
  // so the request goes through, while the same address in 32nd place refuses it.
  many.push_back(*IpAddress::parse("10.0.0.5"));
  resolver_->answer(kHost, many);
  service_.answer("GET", "/mcp", {.body = "{}"});
  auto http = transport();
  ASSERT_NE(http, nullptr);
  EXPECT_TRUE(send(*http, url()).has_value());
}

TEST_F(PluginHttpTest, BoundsBodiesAtTwoMebibytesBothWays) {
  // Exactly the limit, used in both directions to show that the bound itself is allowed.
  const std::string full(kPluginBodyLimit, 'a');
  service_.answer("POST", "/full", {.headers = {{"content-type", "text/plain"}}, .body = full});
  // One byte over and no declared length, so the excess can be noticed only by counting the body
  // as it arrives.
  service_.answer("GET", "/over", {.headers = {}, .body = full + "b", .declare_length = false});
  // Declares 3'000'000 bytes, sends none and stays open. The refusal has to come from the header
  // alone, as there is no body to count.
  service_.answer("GET", "/declared", {.headers = {{"content-length", "3000000"}}, .body = "", .declare_length = false,
                                       .hold_open = true});
  auto http = transport();
  ASSERT_NE(http, nullptr);

  auto accepted = send(*http, url("/full"), full);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->body.size(), kPluginBodyLimit);
  EXPECT_EQ(service_.requests().at(0).body.size(), kPluginBodyLimit);
  EXPECT_EQ(testing::error_of(send(*http, url("/over"))), PluginError::InvalidResponse);
  EXPECT_EQ(testing::error_of(send(*http, url("/declared"))), PluginError::InvalidResponse);
}

// The held stream does not end by itself, so a quick success shows that the client stopped
// reading.
TEST_F(PluginHttpTest, StopsReadingAHeldStreamOnceTheAnswerIsComplete) {
  // The progress notification has no id and must not end the reading; the second message carries
  // the id 7 of the request and does.
  const std::string stream = ": opened\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                             "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n";
  service_.answer("POST", "/mcp", {.headers = {{"content-type", "text/event-stream; charset=utf-8"}}, .body = stream,
                                   .declare_length = false, .hold_open = true});
  // Invalid UTF-8 turns early completion off: the body is read to its end.
  service_.answer("POST", "/broken", {.headers = {{"content-type", "text/event-stream"}},
                                      .body = "data: \xFF\n\n" + stream.substr(10), .declare_length = false});
  auto http = transport();
  ASSERT_NE(http, nullptr);

  auto held = send(*http, url(), R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  ASSERT_TRUE(held.has_value());
  // The whole stream is there because the matching answer is its last event.
  EXPECT_EQ(held->body, stream);
  auto broken = send(*http, url("/broken"), R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
  ASSERT_TRUE(broken.has_value());
  // The bad event has 9 bytes: "data: ", the byte FF and two newlines. It replaces the first 10
  // bytes of `stream`, the ": opened" comment with its two newlines, so the sum shows that nothing
  // after the bad event was cut off.
  EXPECT_EQ(broken->body.size(), 9 + stream.size() - 10);
}

TEST_F(PluginHttpTest, TheLocalUrlGoesInPlainHttpOnlyWhenAllowedAndExact) {
  // Made without an authority, unlike service_, as this one is spoken to in plain HTTP.
  FakeHostedService plain;
  plain.answer("POST", "/mcp", {.body = R"({"local":true})"});
  // Sends the local URL to the port of `plain`, so nothing has to listen on 8000.
  auto http = transport(true, plain.port());
  ASSERT_NE(http, nullptr);
  auto answer = send(*http, "http://127.0.0.1:8000/mcp", "{}", Local::Allowed);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, R"({"local":true})");
  // A trailing slash, another spelling of the host and another port: each differs from
  // kLocalPluginUrl in one detail, and the comparison is exact.
  for (std::string_view other : {"http://127.0.0.1:8000/mcp/", "http://localhost:8000/mcp", "http://127.0.0.1:8001/mcp"}) {
    EXPECT_EQ(testing::error_of(send(*http, other, "{}", Local::Allowed)), PluginError::InvalidRequest)
        << other;
  }
  // Only the exact URL arrived; the three variants were refused before sending.
  EXPECT_EQ(plain.requests().size(), 1u);
}

// Blocks every lookup until released.
class StuckResolver final : public platform::NameResolver {
 public:
  // The predicate makes a release that comes before the wait count too, and keeps a spurious
  // wake-up from ending the block.
  std::expected<std::vector<IpAddress>, platform::ResolveError> resolve(const std::string&) const override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return released; });
    return addresses({"8.8.8.8"});
  }
  void release() {
    std::lock_guard lock(mutex_);
    released = true;
    released_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  bool released = false;
};

TEST(PluginHttpResolution, GivesUpAfterTenSeconds) {
  // Time moves only when the test advances it, so the ten seconds pass without real waiting.
  core::ManualClock clock;
  core::Runtime runtime({.worker_threads = 1, .blocking_threads = 2});
  auto resolver = std::make_shared<StuckResolver>();
  auto http = PluginHttp::create_for_tests(runtime.blocking(), clock, {.resolver = resolver, .tls_port = 1});
  ASSERT_TRUE(http.has_value());
  auto url = parse_plugin_url("https://stuck.example.com/mcp");
  // The request's coroutine keeps a reference to its headers until it ends.
  const PluginHeaders headers;
  auto pending = testing::start_future(runtime.executor(),
                                       (*http)->request(HttpMethod::Get, *url, headers, std::nullopt, Local::Refused));
  while (clock.pending_waits() == 0) std::this_thread::yield();
  // The loop above waits until the request has set its timeout. Advancing earlier would move the
  // clock first, and the ten seconds would then be counted from the later time.
  clock.advance(kResolveTimeout - std::chrono::milliseconds(1));
  // At 9.999 seconds the request must still be pending; the 50 real milliseconds give one that
  // ended too early the chance to show it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The last millisecond makes exactly ten seconds, which is already enough to give up.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(testing::error_of(pending.get()), PluginError::Unreachable);
  // The lookup still holds a blocking-pool thread. Releasing it lets it finish, and its late
  // answer goes into a cell nobody waits on.
  resolver->release();
}

}  // namespace
}  // namespace vz::plugins
