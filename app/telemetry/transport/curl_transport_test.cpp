/*
 * Runs the curl transport against a real HTTP server on this machine and checks what arrives
 * there, what is dropped and how long calls may take. Each test sends events and then calls flush,
 * which returns once the worker is idle, so the server's request list can be read without
 * sleeping. Back-off periods run on a manual clock that the test moves by hand, while the limits
 * on flush and close are measured in real time.
 */
#include "app/telemetry/transport/curl_transport.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/telemetry/transport/fake_ingest_server.hpp"
#include "libs/core/clock.hpp"

namespace vz::app::telemetry {
namespace {

using namespace std::chrono_literals;
using vz::testing::FakeIngestServer;

// Bounds for waiting on a real local server; they are never reached when the
// code works.
constexpr auto kPatience = 10s;

class CurlTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<CurlTransport> start() {
    auto endpoint = parse_endpoint(server_.endpoint());
    EXPECT_TRUE(endpoint.has_value());
    // ASSERT macros work only in functions returning void, so a failed parse is recorded above and
    // an empty endpoint keeps this line from reading a missing value.
    return start(endpoint.value_or(Endpoint{}), 30);
  }
  std::shared_ptr<CurlTransport> start(Endpoint endpoint, std::size_t queue_capacity) {
    return CurlTransport::start(CurlTransportOptions{
        .endpoint = std::move(endpoint),
        .client_name = "velmora-zenth.native/0.3.4",
        .queue_capacity = queue_capacity,
        .connect_timeout = 5s,
        .request_timeout = 15s,
        .clock = clock_,
        .debug = false,
    });
  }
  // The tag value ends up in the posted body, where a test can use it to tell which event arrived.
  static Event event_with_tag(const std::string& value) {
    Event event;
    event.event_id = core::Uuid::v4();
    event.tags["failure_code"] = value;
    return event;
  }

  FakeIngestServer server_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
};

TEST_F(CurlTransportTest, PostsOneEnvelopePerEvent) {
  auto transport = start();
  Event event = event_with_tag("database_failed");
  transport->send(event);
  ASSERT_TRUE(transport->flush(kPatience));
  ASSERT_EQ(server_.requests().size(), 1u);

  const auto request = server_.requests()[0];
  EXPECT_EQ(request.target, "/api/42/envelope/");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(request.headers.at("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
            "sentry_client=velmora-zenth.native/0.3.4");
  // Header line, item header line, the event.
  std::vector<std::string> lines;
  // A line counts only if it ends in a newline, so the three lines expected below also prove that
  // the event itself is terminated by one.
  for (std::size_t start = 0, end; (end = request.body.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(request.body.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 3u);
  auto header = core::parse_json(lines[0]);
  auto item = core::parse_json(lines[1]);
  auto payload = core::parse_json(lines[2]);
  ASSERT_TRUE(header && item && payload);
  EXPECT_EQ((*header)["event_id"], (*payload)["event_id"]);
  EXPECT_EQ((*header)["sent_at"], "2023-11-14T22:13:20.000Z");  // the manual clock's start
  EXPECT_EQ((*item)["type"], "event");
  // The length is the event's size in bytes without its closing newline.
  EXPECT_EQ((*item)["length"], lines[2].size());
  EXPECT_EQ((*payload)["tags"]["failure_code"], "database_failed");
  transport->close(kPatience);
}

// The 429 sets the end of the back-off to now plus 30 seconds. Event "b" is sent with the clock
// unmoved and dropped; after 31 seconds "c" goes through. The first flush matters: the worker
// stores the back-off before it turns idle, so "b" cannot slip in ahead of it.
TEST_F(CurlTransportTest, RateLimitAnswerSilencesForItsPeriod) {
  server_.answer_with(429, {{"Retry-After", "30"}});
  auto transport = start();
  transport->send(event_with_tag("a"));
  ASSERT_TRUE(transport->flush(kPatience));
  server_.answer_with(200);
  transport->send(event_with_tag("b"));  // dropped: still inside the period
  ASSERT_TRUE(transport->flush(kPatience));
  EXPECT_EQ(server_.requests().size(), 1u);
  clock_->advance(31s);
  transport->send(event_with_tag("c"));
  ASSERT_TRUE(transport->flush(kPatience));
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_NE(server_.requests()[1].body.find("\"c\""), std::string::npos);
}

// On Linux this directory has one entry for each thread of the process.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST_F(CurlTransportTest, HungServiceBoundsFlushAndClose) {
  server_.hold_requests();
  // Counted before start, so that the worker is what start adds to the number.
  const std::size_t threads_before = thread_count();
  auto transport = start();
  transport->send(event_with_tag("a"));
  // Makes sure the request has reached the server; otherwise close might end the worker before it
  // had anything to abort.
  ASSERT_TRUE(server_.wait_for_requests(1, kPatience));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(transport->flush(50ms));
  transport->close(50ms);
  // The two waits take about 100 ms together. A close that waited for the request itself could
  // take up to the 15 second request timeout, so 5 seconds tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The worker was inside the request; close ended and joined it.
  EXPECT_EQ(thread_count(), threads_before);
  // Closed: later events are dropped without a request.
  transport->send(event_with_tag("b"));
  // True even with no time to wait, because a closed transport has nothing left to send.
  EXPECT_TRUE(transport->flush(0ms));
}

// Plain HTTP goes only to a loopback host. "0x7f000001" names this machine
// too, but is no loopback address in a URL's own terms: libcurl must refuse
// to send in the clear rather than reach the server.
TEST_F(CurlTransportTest, PlainHttpOnlyToALoopbackHost) {
  auto endpoint = parse_endpoint(server_.endpoint());
  ASSERT_TRUE(endpoint.has_value());
  // Replaced after parsing, so the check in parse_endpoint is passed by and the transport's own
  // choice of protocol is tested. The host is read as a name other than "localhost", so only https
  // is allowed for it.
  endpoint->store_url = "http://0x7f000001:" + std::to_string(server_.port()) + "/api/42/envelope/";
  auto transport = start(*endpoint, 1);
  transport->send(event_with_tag("a"));
  ASSERT_TRUE(transport->flush(kPatience));
  EXPECT_TRUE(server_.requests().empty());
  transport->close(kPatience);
}

TEST_F(CurlTransportTest, UnreachableServiceDropsTheEvent) {
  // Nothing is expected to listen on port 1, so the connection is refused. flush still succeeds,
  // since a failed event is dropped and not queued again.
  auto endpoint = parse_endpoint("http://0123456789abcdef0123456789abcdef@127.0.0.1:1/42");
  ASSERT_TRUE(endpoint.has_value());
  auto transport = start(*endpoint, 1);
  transport->send(event_with_tag("a"));
  EXPECT_TRUE(transport->flush(kPatience));
}

}  // namespace
}  // namespace vz::app::telemetry
